// Encoding of one log line: JSON text escaping, the caller member and the
// whole line. Pure functions over caller-owned buffers; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace crontab::log {

// Appends s as the inside of a JSON string: quote, backslash and control
// characters escaped (\n, \r, \t, \b, \f or \u00XX), valid UTF-8 kept as it is,
// each byte of an invalid UTF-8 sequence written as \ufffd.
void AppendJSONString(std::string_view s, std::string& out);

// The last directory and the file name of a source path: "/src/api/fish.cpp"
// gives "api/fish.cpp"; a path without a directory is returned whole.
std::string_view TrimmedPath(std::string_view path);

// Appends one whole line, line feed included:
// {"lv":...,"ts":...,"caller":"dir/file:line","msg":...}
void EncodeLine(Level level, std::chrono::system_clock::time_point t, SourceLoc loc,
                std::string_view msg, std::string& out);

}  // namespace crontab::log
