// `crontab check [FILE|-]`: reads a configuration document as the service
// would and tries everything it names, before the document is published or
// after a deployment.
//
// The document:
//   FILE     a YAML document as it is published under the key "content" of
//            the namespace crontab.yaml (one-namespace mode, tag "yaml");
//   -        the same, from standard input;
//   nothing  the configuration the service would load now in the working
//            directory: the settings of agollo.json (the agollo_*
//            environment variables first, as the service reads them), the
//            namespaces fetched from the configuration service by the
//            client's package functions, and, when that fails and
//            enable_local_cache is on, the backup file ".<appId>_<cluster>"
//            as the service would start from it. Nothing is written: the
//            client runs with EnableLocalCache off (that setting alone makes
//            it write the backup file), and the backup file is only read.
//
// Output: one line per item on standard output, in this order, each
// "<status> <item>: <detail>" with the status padded to six columns:
//
//   ok    configuration service 127.0.0.1:8080 (crontab/default): fetched crontab.yaml
//   FAIL  configuration service 127.0.0.1:8080 (crontab/default): <reason>
//   ok    document from the configuration service: decodes
//   ok    document from the backup file .crontab_default: decodes; the service would
//         start from it                                              (one line)
//   ok    document new.yaml: decodes            ("(standard input)" for -)
//   FAIL  document new.yaml: does not decode: <the decoder's reason>  (then exit 2)
//   FAIL  key mysql_log.pasword: not a key of the configuration (the service ignores it)
//   ok    brand brivel: jobs fish-rank-daily, fish-rank-monthly, card-gift, wish-reset
//   FAIL  brand "x": no job table (brivel or zuno): the service would run no job
//   ok    database mysql_log (127.0.0.1:3306/log): connected, ping
//   FAIL  database mysql_log (127.0.0.1:3306/log): <reason>
//   skip  database mysql_ext: not configured
//   ok    redis 127.0.0.1:6379 (db 0): PONG
//   skip  redis: not configured
//   ok    vadi 127.0.0.1:9000 (app 10001): connected; signature accepted (GetProp answered)
//   skip  vadi: not configured (no addr): card gifts cannot be made
//   ok    mail smtp.example.com:587 (STARTTLS, login reports@example.com): connected,
//         STARTTLS, login (AUTH PLAIN); no mail sent                 (one line)
//   skip  mail: not configured (no host)
//   FAIL  mail: not configured (no host), but fish_rank_mail_to names recipients: ...
//
// A reason of several lines (a decoding error lists one mismatch a line) is
// joined into one; control characters show as '?'.
//
// A section is skipped as the service skips it: a database section absent
// or without addr, redis5 absent or without host, vadi without addr, mail
// without host (then a FAIL when fish_rank_mail_to or alert_mail_to name
// recipients: those mails could not be sent). The failure alerts go through
// the same mail section as the report, so the mail line covers both.
// Unknown keys (a key that no field of the configuration answers to, at the
// top level or in a section: a misspelt key leaves its setting empty) fail
// the check although the service ignores them.
//
// No line ever holds a secret (a password, the VADI key): items name hosts,
// ports, database names, the application id and the mail login; reasons are
// the errors of the libraries, which never carry a secret.
//
// How each item is tried, and its time limit (the section's own, else the
// service's default):
//   database  a connection of its own (not the process's registry) with the
//             service's options, then a ping: connect_timeout (default 5 s),
//             then read_timeout and write_timeout (30 s) for the handshake
//             and the ping.
//   redis     a client of its own: connect (5 s), AUTH and SELECT when set,
//             PING (3 s for each command).
//   vadi      an instance of its own (not the process's default): connect
//             to tcp4://addr:port/ (30 s), then one signed call that changes
//             nothing: GetProp of user 0 for data id 258, the read the card
//             gift makes before each gift. Any answer but an error means the
//             service accepted the signature; an error it answers (a bad
//             application id or key gives "sign error") fails the item. The
//             call is bounded by the RPC client's time-out (30 s).
//   mail      libcurl with CURLOPT_CONNECT_ONLY and the mailer's settings
//             (tools::CheckServer): connect (10 s), TLS from the first byte
//             on port 465, else STARTTLS (required with a login), the
//             certificate verified against the system store and
//             CRONTAB_MAIL_CA_FILE, AUTH with the login; then QUIT, no mail.
//             The whole dialogue within 30 s.
//   configuration service: the client's requests (2 s for each namespace,
//             10 s for the first notifications request, which the service
//             answers at once).
// The items run one after the other, so the command ends within the sum of
// these limits whatever its peers do.
//
// Exit status: 0 when no item failed, 1 when one did, 2 when there is no
// document to check: it cannot be read, it does not decode, or (without
// FILE) there is no agollo.json, its settings do not read, or neither the
// configuration service nor the backup file gave a configuration.
//
// Thread-safety: Check is for the main thread of a process that does
// nothing else; it uses the configuration client's package functions.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agollo/value.h"
#include "configs/entity.h"
#include "utils/error.h"

namespace crontab::cmd {

enum class CheckStatus { kOk, kFail, kSkip };

// One line of the output, without its line break: a text of several lines
// is joined into one, other control characters become '?'.
std::string CheckLine(CheckStatus status, std::string_view item, std::string_view detail);

// A document as the service decodes it.
struct Document {
  configs::EntityServer record;
  // Keys that no field answers to, as key paths ("mysql_log.pasword"), in
  // document order.
  std::vector<std::string> unknownKeys;
};

// Decodes the decoder's input (agollo::DecodeSnapshot of the namespaces)
// under `tag`; an error when the service would refuse it.
Result<Document> DecodeInput(const agollo::Value& input, std::string_view tag);

// A YAML document as published under "content" of the namespace
// crontab.yaml, in one-namespace mode, under the tag "yaml".
Result<Document> DecodeYaml(const std::string& text);

// Tries every item of `doc.record` (keys, brand, databases, Redis, VADI,
// mail) and writes one line each to `out`. True when none failed.
bool CheckDocument(const Document& doc, std::FILE* out);

// The command: the document of `file` ("-" for standard input; nothing for
// the configuration the service would load now), its lines on `out`.
// Returns the exit status.
int Check(const std::optional<std::string>& file, std::FILE* out);

// Check as the process runs it: its lines on standard output, and whatever
// a library writes there (a log line, a statement) on standard error.
int CheckCommand(const std::optional<std::string>& file);

}  // namespace crontab::cmd
