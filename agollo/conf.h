// Conf: the client's own settings, from environment variables or a JSON file.
//
// NewConfWithENV reads "agollo_appid", "agollo_cluster", "agollo_namespaces",
// "agollo_ip", "agollo_tagname" and "agollo_onenamespacemode". NewConf reads
// one JSON object whose keys match the fields' keys exactly or, failing
// that, without regard to letter case. With either, the environment
// variables "agollo_secret" and "agollo_refresh_interval_seconds", when set
// and not empty, take the place of the file's "secret" and
// "refreshIntervalSeconds" (so the secret need not be in a file). Neither
// prints a configuration value; the secret appears in no error text.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "agollo/limits.h"
#include "utils/error.h"

namespace crontab::agollo {

struct Conf {
  std::string AppID;                        // "appId"
  std::string Cluster;                      // "cluster"
  std::vector<std::string> NameSpaceNames;  // "namespaceNames"
  // "ip": host or host:port, reached as http://<ip>; an ip that begins with
  // "https://" is reached as it stands, over TLS with a verified certificate.
  std::string IP;
  bool OneNamespaceMode = false;  // "oneNamespaceMode"
  std::string TagName;            // "tagname": "config" when empty
  bool EnableLocalCache = false;  // "enable_local_cache"
  // "secret": the application's access-key secret; when set every request is
  // signed with it (see sign.h). Never printed.
  std::string Secret;
  // "refreshIntervalSeconds" (1 to 86400): every namespace is fetched again
  // at this interval besides long polling.
  std::chrono::milliseconds RefreshInterval{kDefaultRefreshInterval};
  bool operator==(const Conf&) const = default;
};

// For test failure messages: the settings, the secret only as set or unset.
void PrintTo(const Conf& conf, std::ostream* os);

// Settings from the environment. The namespaces are "agollo_namespaces" split
// at every "," without trimming (unset gives one empty name); the one-namespace
// mode is on only for exactly "1" or "yes"; an empty cluster becomes
// "default". Fails with "environment variable not set" when "agollo_appid" or
// "agollo_ip" is empty.
Result<Conf> NewConfWithENV();

// Settings from a JSON file. When the file cannot be opened, writes
// "err: <error>" on standard output and returns the error. No defaults are
// applied; unknown keys are ignored; a key of the wrong kind is an error.
Result<Conf> NewConf(const std::string& file_name);

}  // namespace crontab::agollo
