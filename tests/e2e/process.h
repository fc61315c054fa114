// A child process for end-to-end tests: the service binary started in a
// directory of the test's choosing, its standard output and error collected
// by a reader thread, signals sent, exit awaited with a generous deadline.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crontab::e2e {

class Process {
 public:
  // Starts `argv[0]` with the given arguments, working directory and extra
  // environment (added to the test's own). Fails the test when it cannot.
  Process(std::vector<std::string> argv, std::string dir,
          std::map<std::string, std::string> env = {});
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // True once every signal in `sigs` is blocked in the child's main thread.
  bool SignalsBlocked(std::initializer_list<int> sigs);
  // Waits until the child has blocked the signals (it is ready to take them).
  bool WaitSignalsBlocked(std::initializer_list<int> sigs,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until standard output contains `text`.
  bool WaitOutput(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; returns the status (exit code, or 128+signal) or
  // nothing when it did not exit within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running();

  std::string Stdout();
  std::string Stderr();

 private:
  void reader(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the service tests share.

// libfaketime, which starts the service's clock at a chosen time.
inline constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// `s` as a YAML double-quoted scalar.
std::string YamlQuote(const std::string& s);

// Writes `dir`/agollo.json: app "crontab", the one namespace "crontab.yaml"
// of the configuration service at `ip` (host:port), the backup file when
// `localCache`.
void WriteAgolloJson(const std::string& dir, const std::string& ip, bool localCache = false);

// The service's environment: the zone Asia/Shanghai, the sanitizer options a
// child needs (a sanitizer runtime must otherwise come first in the library
// list), gift intents settled without waiting, and with `fakeTime` ("YYYY-MM-DD hh:mm:ss") libfaketime
// starting the clock there (the monotonic clock left alone).
std::map<std::string, std::string> ServiceEnv(const std::string& fakeTime = "");

}  // namespace crontab::e2e
