// Helpers for the tests that run against the MariaDB peer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/db/engine.h"
#include "utils/error.h"

namespace crontab::db::testsupport {

// Address and test login of the MariaDB peer.
struct Server {
  std::string addr;  // host:port
  std::string user;
  std::string password;
  std::string user2;  // a second login on the same server
  std::string password2;
};
Result<Server> LoadServer();

// An engine over database `name` of `server`, outside the registry.
Result<std::shared_ptr<Database>> OpenEngine(const Server& server, const std::string& name,
                                             const std::map<std::string, std::string>& params = {},
                                             int64_t max_open = 0, int64_t max_idle = 0);

// What `fn` writes to standard output.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace crontab::db::testsupport
