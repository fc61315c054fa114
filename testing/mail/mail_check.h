// Test helper: what Python's email package reads in a mail message, through
// testing/peers/smtp_check.py run by Debian's /usr/bin/python3.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/error.h"

namespace crontab::mailcheck {

// The checker's description of the message in `message` (the bytes of a
// whole message).
Result<nlohmann::json> CheckMessage(const std::string& message);

// The checker's description of the one message in `mail_dir` whose envelope
// names `recipient`, with the session record under "envelope".
Result<nlohmann::json> FindMessage(const std::string& mail_dir, const std::string& recipient);

// Bytes from the checker's "hex" member.
std::string FromHex(const std::string& hex);

// What a message that has no attachment yields from Attachment: no CSV or
// other report ever equals it.
inline constexpr char kNoAttachment[] = "<no attachment>";

// The bytes of the first attachment of the checker's description `msg`, its
// file name into `*name` when given; kNoAttachment when there is none.
std::string Attachment(const nlohmann::json& msg, std::string* name = nullptr);

// Log output (one JSON object per line) as parsed objects.
std::vector<nlohmann::json> JsonLines(const std::string& text);

}  // namespace crontab::mailcheck
