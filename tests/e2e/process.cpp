/*
 * Runs a program as a child process through fork and execve and collects what it writes. Two
 * threads drain its output pipes into strings guarded by one mutex; each new piece wakes whoever
 * waits for a text on standard output. The exit is found by polling waitpid, and the status is
 * kept because the kernel hands it out once. Small helpers prepare a run: a temporary directory,
 * quoted YAML values, the agollo.json file and the environment.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace crontab::e2e {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so path_ then holds the real name. An empty TMPDIR
  // counts as unset.
  path_ = std::string(base && *base ? base : "/tmp") + "/crontab-e2e-XXXXXX";
  if (!mkdtemp(path_.data())) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, std::string dir,
                 std::map<std::string, std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipes
  // open and delay end of file. The copies dup2 makes on 1 and 2 lose the flag and survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Everything that allocates is done before the fork. The map lets `env` replace inherited
  // variables instead of adding a second entry.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  // These point into envStrings and argv, which must stay unchanged until execve.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    // A blocked-signal mask survives both fork and execve, so one set in the test would otherwise
    // reach the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A bad directory or program shows up as exit status 127, not as an exception from the
    // constructor.
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, its reader never sees end of file and joining it would
  // hang.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { reader(fd, &out_); });
  errReader_ = std::thread([this, fd = err[0]] { reader(fd, &err_); });
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Still needed when the child had already exited: destroying a joinable thread ends the test
  // program.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

void Process::Signal(int sig) { kill(pid_, sig); }

bool Process::SignalsBlocked(std::initializer_list<int> sigs) {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      // The mask is hexadecimal, with signal s at bit s - 1: SIGTERM (15) is bit 14, 0x4000.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      for (int s : sigs) {
        if (!((mask >> (s - 1)) & 1)) return false;
      }
      return true;
    }
  }
  return false;
}

bool Process::WaitSignalsBlocked(std::initializer_list<int> sigs, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (SignalsBlocked(sigs)) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Process::WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Searches everything written so far, so text printed before the call counts too. A child that
  // exits early does not cut the wait short.
  return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
}

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Once reaped, the pid yields no second status, so it is stored here. A child killed by SIGKILL
  // gives 128 + 9 = 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the readers drain what the child wrote before it exited.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string YamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteAgolloJson(const std::string& dir, const std::string& ip, bool localCache) {
  std::ofstream(dir + "/agollo.json")
      << R"({"appId":"crontab","cluster":"default","namespaceNames":["crontab.yaml"],)"
      << R"("ip":")" << ip << R"(","oneNamespaceMode":true,"tagname":"yaml")"
      << (localCache ? R"(,"enable_local_cache":true})" : "}");
}

std::map<std::string, std::string> ServiceEnv(const std::string& fakeTime) {
  std::map<std::string, std::string> env = {
      {"TZ", "Asia/Shanghai"},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
      // Gifts of unknown outcome are settled at once rather than after the
      // two minutes a request in flight may need in production.
      {"CRONTAB_GIFT_SETTLE_AGE_SECONDS", "0"},
  };
  if (!fakeTime.empty()) {
    env["LD_PRELOAD"] = kFaketime;
    // The @ makes the clock start at this time and run on, not stand still.
    env["FAKETIME"] = "@" + fakeTime;
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  }
  return env;
}

}  // namespace crontab::e2e
