// Finding the real servers that the test fixtures started.
//
// Each peer script (testing/peers/<name>.sh) writes <state dir>/<name>.env, a
// file of KEY=VALUE lines; the state dir of a build is
// $CRONTAB_BINARY_DIR/peers (CTest sets CRONTAB_BINARY_DIR for every test).
// Load reads such a file; it holds secrets (passwords), so callers must not
// print whole environments. Thread-safe: PeerEnv is a plain value.
//
// Example:
//   auto env = peers::Load("mariadb");
//   ASSERT_TRUE(env.ok()) << env.error().text();
//   std::string addr = env->Get("host") + ":" + env->Get("port");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::peers {

class PeerEnv {
 public:
  PeerEnv() = default;
  explicit PeerEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The value of `key`, or an empty text when the file has none.
  std::string Get(std::string_view key) const;
  // The value of `key` as a decimal number, 0 when absent or not a number.
  int64_t GetInt(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.count(std::string(key)) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

// Parses KEY=VALUE lines. Blank lines and lines starting with '#' are skipped;
// a value runs to the end of its line and is taken as it is (no quoting).
// A line without '=' is an error.
Result<PeerEnv> ParseEnv(std::string_view text);

// Reads $CRONTAB_BINARY_DIR/peers/<name>.env. Fails when the variable is not
// set or the file cannot be read (the peer's fixture did not run).
Result<PeerEnv> Load(std::string_view name);

// host:port of a peer's env (keys "host" and `port_key`).
std::string Addr(const PeerEnv& env, std::string_view port_key = "port");

// The statement that creates the monthly pay table pay_YYMM of database "log"
// for `year` and `month` (1-12), e.g. CALL log.create_pay_table('2412').
std::string CreatePayTableSQL(int year, int month);

}  // namespace crontab::peers
