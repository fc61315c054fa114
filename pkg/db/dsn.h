// The data source name of one database and the connection settings it stands
// for.
//
// The text form is the one the registry builds from its state:
//
//   user:password@tcp(host:port)/dbname?key=value&key=value
//
// Parameters understood (any other is refused rather than passed on):
//   parseTime  true/false (1, t, T, TRUE, true, True and their opposites):
//              date and time columns are read as date-time values; otherwise
//              they come back as texts
//   loc        the zone date-time columns are read in and date-time
//              parameters are written in, URL-escaped (Asia%2FShanghai);
//              "Local" is the process's zone. Default: UTC
//   charset    connection character set. Default: utf8mb4
//   timeout, readTimeout, writeTimeout
//              time limits of connecting (the TCP connection and the
//              server's greeting), of each wait for the server's answer and
//              of each write, as durations ("500ms", "5s", "1m"), rounded up
//              to whole seconds. Absent or 0: the defaults below. There is
//              no "no limit": a connection without one hangs for good on a
//              server that stopped answering
//
// The password is part of the text form: never log a DSN.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::db {

// Time limits of a connection whose data source name sets none. Connecting
// to a server that answers takes milliseconds; a statement waits at most the
// read limit for its answer (raise readTimeout for statements that run
// longer), and a lock wait on the server is cut off by it as well. The
// client then drops the connection; the server is not told, so a statement
// cut off in a lock wait may still be applied once it gets its lock, unless
// it ran inside a transaction (rolled back when the server sees the
// connection gone).
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{30};

struct ConnSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string db;
  bool parse_time = false;
  std::string loc = "UTC";  // a zone name the time-zone database knows
  std::string charset = "utf8mb4";
  int connect_timeout_s = static_cast<int>(kDefaultConnectTimeout.count());
  int read_timeout_s = static_cast<int>(kDefaultReadTimeout.count());
  int write_timeout_s = static_cast<int>(kDefaultWriteTimeout.count());
};

// "%s:%s@tcp(%s)/%s" with user, password, address and database as they are,
// then the parameters: the first as "?key=value", every further one as
// "&key=value".
std::string FormatDSN(std::string_view user, std::string_view password, std::string_view addr,
                      std::string_view db, const std::map<std::string, std::string>& params);

// Reads a text built by FormatDSN. The password may hold any character; the
// address is host or host:port (port 3306 when absent; empty means
// 127.0.0.1:3306). Fails on a text of another shape, an unknown parameter or
// a bad parameter value; the error never repeats the password.
Result<ConnSettings> ParseDSN(std::string_view dsn);

// Percent-decoding of a URL query component ("+" is a blank), the reverse of
// utils::QueryEscape. Fails on a "%" without two hex digits.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace crontab::db
