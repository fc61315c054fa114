// The service's levelled JSON-line logger.
//
// One logger serves the whole process. Init builds it (and builds it again on
// every configuration reload); Error, Info and Infof write through it from any
// thread. Before the first successful Init the calls write nothing.
//
// Every line is one JSON object and a line feed, members in this order:
//
//   {"lv":"info","ts":"2024-01-25 08:00:00.0420","caller":"api/fish.cpp:42","msg":"..."}
//
//   lv      debug, info, warn or error
//   ts      local wall-clock time (the process's TZ), four digits of the
//           fraction, cut rather than rounded
//   caller  last directory, file name and line of the code that made the call
//   msg     the message; quote, backslash and control characters are escaped,
//           other UTF-8 (Chinese text included) is written as it is; bytes
//           that are not valid UTF-8 are written as \ufffd
//
// Outputs (chosen by Init's file argument):
//   console (empty file name): standard output, one write per line; the
//     logger's own write failures are reported on standard error. Sampled:
//     within each second, for every distinct pair of level and message, the
//     first 100 lines are written and after that every 100th.
//   file (file name given): appended to the file; a new file is begun when
//     the current one would grow beyond 1024 MiB; the old one is renamed with
//     its rotation time in UTC (name-2006-01-02T15-04-05.000.ext) and gzipped
//     in the background; at most 3 old files are kept and none older than 30
//     days. Not sampled.
//
// Example:
//
//   if (auto err = log::Init("", conf.level); err) { ... }
//   log::Error("fish err:", err);            // fish err:connection refused
//   log::Info("users", 3, 4);                // users3 4
//   log::Infof("vadi init:{}", err);         // vadi init:<err text>
//
// Thread-safety: every function here may be called from any thread at any
// time, Init included. Init replaces the current logger in one atomic step,
// so a concurrent call writes through either the previous or the new logger,
// each of which writes every line out at once. Threads hold on to the
// logger they last used until their next call, so a replaced file output is
// closed once every thread that used it has logged again or ended. The level
// is one atomic value shared by all loggers Init builds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "pkg/log/piece.h"
#include "utils/error.h"

namespace crontab::log {

// Levels in ascending order. Only lines at or above the current level are
// written.
enum class Level : std::int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// The level name written in "lv": "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// Maps a configured level number: 1 warn, 2 info, 4 error, anything else
// (0, 3, 5, negative...) debug.
Level LevelFromID(std::int64_t level_id);

// Sets up logging: the level mapped from level_id and, when file is empty,
// the console output, else the file output named by file (its directory is
// created when missing). The level is set even when building the output
// fails; on failure the error is returned and the current logger stays.
crontab::Error Init(std::string_view file, std::int64_t level_id);

// Appends t as text in the layout of the "ts" member, in the local zone:
// 2024-01-25 08:00:00.0420. Each thread converts a second to local time once
// and reuses the result within that second, so a change of TZ made while
// running shows from the next second on (after tzset()).
void TimeEncoder(std::chrono::system_clock::time_point t, std::string& out);

// Where a call was made from. Filled in by default arguments at the call site.
struct SourceLoc {
  const char* file;
  int line;
};

namespace detail {

// The level below which nothing is written; kOff until the first Init.
inline constexpr int kOff = 127;
inline std::atomic<int> min_level{kOff};

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

// The first value of a call, carrying the caller's location along with it.
struct FirstPiece {
  template <typename T>
  FirstPiece(const T& v, const char* file = __builtin_FILE(),  // NOLINT
             int line = __builtin_LINE())
      : piece(MakePiece(v)), loc{file, line} {}
  Piece piece;
  SourceLoc loc;
};

// A format string checked at compile time, carrying the caller's location.
template <typename... Ts>
struct FormatLoc {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatLoc(const S& s, const char* file = __builtin_FILE(),  // NOLINT
                      int line = __builtin_LINE())
      : format(s), loc{file, line} {}
  fmt::format_string<Ts...> format;
  SourceLoc loc;
};

template <typename T>
struct AsPieceT {
  using type = Piece;
};
template <typename T>
using AsPiece = typename AsPieceT<T>::type;

void Write(Level level, SourceLoc loc, const Piece* pieces, std::size_t n);
void WriteFormatted(Level level, SourceLoc loc, fmt::string_view format, fmt::format_args args);

template <typename... Ts>
void Log(Level level, const FirstPiece& first, const Ts&... rest) {
  if (!Enabled(level)) return;
  const Piece pieces[] = {first.piece, MakePiece(rest)...};
  Write(level, first.loc, pieces, sizeof...(Ts) + 1);
}

template <typename... Ps>
void LogFormatted(Level level, SourceLoc loc, fmt::string_view format, const Ps&... pieces) {
  WriteFormatted(level, loc, format, fmt::make_format_args(pieces...));
}

}  // namespace detail

// Error, Warn, Info and Debug write a line at their level whose message is
// the values in order, each in its default text form (see piece.h), with a
// blank between two neighbouring values only when neither is a text.
template <typename... Ts>
void Error(detail::FirstPiece first, const Ts&... rest) {
  detail::Log(Level::kError, first, rest...);
}
template <typename... Ts>
void Warn(detail::FirstPiece first, const Ts&... rest) {
  detail::Log(Level::kWarn, first, rest...);
}
template <typename... Ts>
void Info(detail::FirstPiece first, const Ts&... rest) {
  detail::Log(Level::kInfo, first, rest...);
}
template <typename... Ts>
void Debug(detail::FirstPiece first, const Ts&... rest) {
  detail::Log(Level::kDebug, first, rest...);
}

// Infof writes an information line whose message is format with its
// replacement fields filled by the values. The format uses {fmt} syntax, and
// the format string is checked at compile time. Go-style directives map as:
//   %v  ->  {}      the value's default text form, as in Error/Info (so an
//                   error prints its text, a vector [a b c])
//   %s  ->  {}      a text
//   %d  ->  {}      a decimal integer
//   %5d ->  {:5}, %-8s -> {:<8}, %.2f -> {:.2f}, %x -> {:x}, %% -> %
// A literal brace is written doubled: {{ and }}. A format specifier that does not suit the
// value (for example {:d} on a text) writes the value's default form followed
// by a note of the mismatch instead of failing.
template <typename... Ts>
void Infof(detail::FormatLoc<detail::AsPiece<Ts>...> format, const Ts&... values) {
  if (!detail::Enabled(Level::kInfo)) return;
  detail::LogFormatted(Level::kInfo, format.loc, fmt::string_view(format.format),
                       detail::MakePiece(values)...);
}

}  // namespace crontab::log

// Formats a Piece inside Infof: an empty format specifier gives the default text form;
// any other is applied by the formatter of the underlying value.
template <>
struct fmt::formatter<crontab::log::Piece> {
  constexpr format_parse_context::iterator parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    const auto begin = it;
    while (it != ctx.end() && *it != '}') ++it;
    specifier_begin_ = begin;
    specifier_size_ = static_cast<std::size_t>(it - begin);
    return it;
  }
  format_context::iterator format(const crontab::log::Piece& p, format_context& ctx) const;

 private:
  const char* specifier_begin_ = nullptr;
  std::size_t specifier_size_ = 0;
};
