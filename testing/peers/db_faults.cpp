/*
 * Provides a MariaDB server that a test can stop and resume by signal, and a loopback port whose
 * accept queue is kept full. OwnMariaDB drives a shell script over a private state directory, then
 * reads the env and pid files found there. Freeze and Thaw act on that pid, and the destructor
 * thaws before it stops the server and deletes the directory. BlackHole holds two sockets open,
 * since the second one occupies the queue of the first.
 */
#include "testing/peers/db_faults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace crontab::peers {
namespace {

Error RunScript(const std::string& command, const std::string& state) {
  const std::string line = "'" CRONTAB_MARIADB_SCRIPT "' " + command + " '" + state + "' >'" +
                           state + "/script.log' 2>&1";
  if (std::system(line.c_str()) != 0) {
    // The script's output went to this log, so its text becomes the error message.
    std::ifstream log(state + "/script.log");
    std::ostringstream text;
    text << log.rdbuf();
    return Error("mariadb.sh " + command + " failed: " + text.str());
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<OwnMariaDB>> OwnMariaDB::Start() {
  const char* base = std::getenv("TMPDIR");
  std::string state = std::string(base && *base ? base : "/tmp") + "/crontab-own-db-XXXXXX";
  if (!mkdtemp(state.data())) return Error("mkdtemp failed");
  std::unique_ptr<OwnMariaDB> db(new OwnMariaDB());
  // Set before the script runs: on each early return below, the destructor needs this path to stop
  // what was started and remove the directory.
  db->state_ = state;
  if (Error err = RunScript("start", state)) return err;
  std::ifstream env(state + "/mariadb.env"), pid(state + "/mariadb/mariadbd.pid");
  std::ostringstream text;
  text << env.rdbuf();
  auto parsed = ParseEnv(text.str());
  if (!parsed.ok()) return parsed.error();
  db->env_ = *parsed;
  if (!(pid >> db->pid_) || db->pid_ <= 0) return Error("mariadb.sh wrote no pid file");
  return db;
}

OwnMariaDB::~OwnMariaDB() {
  Thaw();  // a stopped server would not shut down
  (void)RunScript("stop", state_);
  std::error_code ec;
  std::filesystem::remove_all(state_, ec);
}

Error OwnMariaDB::Root(const std::string& sql) {
  // The SQL travels in a file, so quotes inside it never meet the shell.
  const std::string file = state_ + "/root.sql";
  {
    std::ofstream out(file);
    out << sql << "\n";
  }
  const std::string cmd = "mariadb --no-defaults --protocol=socket --socket='" +
                          env_.Get("socket") + "' -uroot < '" + file + "'";
  if (std::system(cmd.c_str()) != 0) return Error("mariadb as root failed");
  return Error();
}

// Never kill(-1, ...): that would reach every process of the user.
void OwnMariaDB::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void OwnMariaDB::Thaw() {
  // SIGCONT leaves a running process running, so the destructor can thaw without knowing whether
  // Freeze was called.
  if (pid_ > 0) kill(pid_, SIGCONT);
}

BlackHole::BlackHole() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0 at bind, so the kernel picks a free one. getsockname writes it
  // back into addr, which the connect below relies on.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Close();
    return;
  }
  // With a backlog of 0 the queue holds one connection: this one.
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Close();
    return;
  }
  // Assigned last, so a failure in any earlier step leaves port() at 0.
  port_ = ntohs(addr.sin_port);
}

BlackHole::~BlackHole() { Close(); }

void BlackHole::Close() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
  // The -1 values let the destructor call Close again without closing descriptor numbers that may
  // since belong to something else.
  filler_ = listener_ = -1;
}

}  // namespace crontab::peers
