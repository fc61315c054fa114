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
//              time limits of connecting, reading and writing as durations
//              ("500ms", "5s", "1m"), rounded up to whole seconds. Default:
//              none
//
// The password is part of the text form: never log a DSN.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::db {

struct ConnSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string db;
  bool parse_time = false;
  std::string loc = "UTC";  // a zone name the time-zone database knows
  std::string charset = "utf8mb4";
  int connect_timeout_s = 0;  // 0: none
  int read_timeout_s = 0;
  int write_timeout_s = 0;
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

// Percent-decoding of a URL query component ("+" is a blank).
Result<std::string> QueryUnescape(std::string_view s);

// Percent-encoding of a URL query component: letters, digits and -_.~ stay,
// a blank becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);

}  // namespace crontab::db
