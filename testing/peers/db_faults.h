// Databases that misbehave, for the tests of time limits: a MariaDB server of
// the test's own that the test can freeze (SIGSTOP) and thaw, and a loopback
// address where every connection attempt hangs.
//
// The fixture server ("mariadb") is shared by the tests that run at the same
// time, so a fault must never reach it: a test that freezes a server starts
// its own with OwnMariaDB (mariadb.sh in a temporary state dir, about a second
// from the cached template).
//
// Thread-safety: Freeze, Thaw and the accessors may be called from any
// thread; construction and destruction belong to one.
//
// Example:
//   auto db = peers::OwnMariaDB::Start();
//   ASSERT_TRUE(db.ok()) << db.error().text();
//   (*db)->Freeze();   // connections open, nothing answers
//   ...
//   (*db)->Thaw();     // also done when the server goes
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testing/peers/peers.h"
#include "utils/error.h"

namespace crontab::peers {

class OwnMariaDB {
 public:
  // Starts a server in a fresh temporary state dir.
  static Result<std::unique_ptr<OwnMariaDB>> Start();
  // Thaws, stops and removes the server and its state dir.
  ~OwnMariaDB();
  OwnMariaDB(const OwnMariaDB&) = delete;
  OwnMariaDB& operator=(const OwnMariaDB&) = delete;

  // host, port, user, password, ... as the fixture's env file has them. The
  // password is a secret: never print the env.
  const PeerEnv& env() const { return env_; }
  std::string Addr() const { return peers::Addr(env_); }
  pid_t pid() const { return pid_; }

  // Runs `sql` as the server's root (over its socket): for what the test
  // login may not do, such as granting less than everything.
  Error Root(const std::string& sql);

  // SIGSTOP to mariadbd: the kernel still accepts connections on its port,
  // but nothing is read or answered until Thaw.
  void Freeze();
  void Thaw();

 private:
  OwnMariaDB() = default;

  std::string state_;
  PeerEnv env_;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that drops every connection attempt, as a black-holed
// link does: a listener that never accepts and whose accept queue is already
// full, so the kernel discards further SYNs and connect() waits.
class BlackHole {
 public:
  BlackHole();  // port() is 0 when it could not be made
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes the listener: attempts still waiting are refused from then on.
  void Close();

 private:
  int listener_ = -1;
  int filler_ = -1;  // the connection that fills the accept queue
  int port_ = 0;
};

}  // namespace crontab::peers
