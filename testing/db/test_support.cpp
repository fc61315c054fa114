/*
 * Gives database tests their server settings from the "mariadb" peer, a Database over a pool of
 * its own, and a way to capture what a function prints.
 */
#include "testing/db/test_support.h"

#include <gtest/gtest.h>

#include "pkg/db/dsn.h"
#include "pkg/db/pool.h"
#include "testing/peers/peers.h"

namespace crontab::db::testsupport {

Result<Server> LoadServer() {
  auto env = peers::Load("mariadb");
  if (!env.ok()) return env.error();
  return Server{peers::Addr(*env), env->Get("user"), env->Get("password"), env->Get("user2"),
                env->Get("password2")};
}

Result<std::shared_ptr<Database>> OpenEngine(const Server& server, const std::string& name,
                                             const std::map<std::string, std::string>& params,
                                             int64_t max_open, int64_t max_idle) {
  // Formats a DSN and parses it again, so params take effect through the parser and a DSN it
  // rejects is returned as an error.
  auto settings = ParseDSN(FormatDSN(server.user, server.password, server.addr, name, params));
  if (!settings.ok()) return settings.error();
  auto pool = std::make_shared<Pool>(std::move(settings).value());
  // A limit of zero or less leaves the pool's own setting in place.
  if (max_idle > 0) pool->SetMaxIdle(max_idle);
  if (max_open > 0) pool->SetMaxOpen(max_open);
  return std::make_shared<Database>(name, std::move(pool));
}

std::string CaptureStdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace crontab::db::testsupport
