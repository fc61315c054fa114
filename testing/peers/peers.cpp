/*
 * Reads the KEY=VALUE files that describe running test servers and builds addresses and SQL from
 * them. Load finds the file through the environment and passes its text to ParseEnv, whose PeerEnv
 * answers lookups by key.
 */
#include "testing/peers/peers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace crontab::peers {

std::string PeerEnv::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

int64_t PeerEnv::GetInt(std::string_view key) const {
  const std::string v = Get(key);
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole value must be consumed, so "3306x" gives 0 and not 3306. A number beyond the range
  // of long long comes back clamped to its limit.
  if (v.empty() || end == nullptr || *end != '\0') return 0;
  return n;
}

Result<PeerEnv> ParseEnv(std::string_view text) {
  std::map<std::string, std::string> values;
  int lineno = 0;
  while (!text.empty()) {
    ++lineno;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and emptying text ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Error("env line " + std::to_string(lineno) + " is not KEY=VALUE");
    }
    // A key given twice keeps its later value.
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return PeerEnv(std::move(values));
}

Result<PeerEnv> Load(std::string_view name) {
  const char* bin = std::getenv("CRONTAB_BINARY_DIR");
  if (bin == nullptr || *bin == '\0') {
    return Error("CRONTAB_BINARY_DIR is not set: run the test through ctest");
  }
  const std::string path = std::string(bin) + "/peers/" + std::string(name) + ".env";
  std::ifstream in(path);
  if (!in) {
    return Error("cannot read " + path + ": is the " + std::string(name) + " fixture running?");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseEnv(text.str());
}

std::string Addr(const PeerEnv& env, std::string_view port_key) {
  return env.Get("host") + ":" + env.Get(port_key);
}

std::string CreatePayTableSQL(int year, int month) {
  // Adding 100 before the second remainder keeps the result between 0 and 99 for negative years
  // too: 2024 gives 24, and -1 gives 99.
  char yymm[8];
  std::snprintf(yymm, sizeof yymm, "%02d%02d", ((year % 100) + 100) % 100, month);
  return std::string("CALL log.create_pay_table('") + yymm + "')";
}

}  // namespace crontab::peers
