// FakeHproseServer: an in-process multiplexed frame server on 127.0.0.1 for
// tests of the RPC client and of the clients built on it.
//
// It reads frames (4-byte length word with the full-duplex flag in bit 31,
// then the 4-byte request id when the flag is set, then the body), decodes
// the Hprose call in each body (skipping a prefix that ends in a 0x00 byte,
// such as a signed request prefix) and asks its script what to do: reply
// (at once or after a delay), hold the reply until ReleaseHeld, send nothing,
// or close the connection. Replies carry the request's id and, unless asked
// otherwise, the flag. The default script echoes each body back.
//
// The framing here is written independently of the client's, so that the
// two check each other.
//
// Modes (Options): frames over TCP on 127.0.0.1 (the default) or over a Unix
// socket, each optionally under TLS; or HTTP(S) on 127.0.0.1, where each POST
// body is one request and the reply is the response body. A request frame
// without the full-duplex flag (a half-duplex client) is answered by a frame
// without the flag.
//
// Thread-safety: all members may be called from any thread; the script runs
// on the server's connection threads (one per connection), so it must be
// safe to call concurrently when several clients connect.
//
// Example:
//   FakeHproseServer server;
//   server.SetMethods({{"Hello", [](const FakeHproseServer::Request& r) {
//     return FakeHproseServer::Action::Reply(FakeHproseServer::ResultOf(hprose::Value("hi")));
//   }}});
//   FullDuplexTCPClient client({server.URI()});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gsdkclient/hprose/io/value.h"

namespace crontab::fakes {

class FakeHproseServer {
 public:
  struct Request {
    int connection = 0;  // 0 for the first accepted connection, then 1, 2...
    bool fullDuplex = false;
    uint32_t id = 0;     // the request id (the length word without the flag)
    std::string body;    // the frame's body as received
    std::string prefix;  // bytes before the call message, without the 0x00 ending it
    std::string method;  // the called method; empty when the body is not a call
    std::vector<hprose::Value> args;
    bool byRef = false;
    std::string decodeError;                          // why the call could not be decoded, if so
    std::multimap<std::string, std::string> headers;  // HTTP mode: the request's headers
  };

  struct Action {
    enum class Kind { kReply, kNoReply, kHold, kClose, kRaw };
    Kind kind = Kind::kReply;
    std::string body;  // the reply body (kRaw: the bytes written as they are)
    std::chrono::milliseconds delay{0};
    bool withoutFlag = false;  // send the reply as a frame without the flag and id
    // HTTP mode: the response status and extra response headers.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;

    static Action Reply(std::string body, std::chrono::milliseconds delay = {}) {
      Action a;
      a.body = std::move(body);
      a.delay = delay;
      return a;
    }
    static Action NoReply() {
      Action a;
      a.kind = Kind::kNoReply;
      return a;
    }
    // Keeps the reply until ReleaseHeld().
    static Action Hold(std::string body) {
      Action a;
      a.kind = Kind::kHold;
      a.body = std::move(body);
      return a;
    }
    // Closes the connection without replying (HTTP: ends the response
    // part-way through its announced body).
    static Action Close() {
      Action a;
      a.kind = Kind::kClose;
      return a;
    }
    // Writes `bytes` as they are, without a frame header: for replies whose
    // header lies about their length.
    static Action Raw(std::string bytes) {
      Action a;
      a.kind = Kind::kRaw;
      a.body = std::move(bytes);
      return a;
    }
  };

  struct Options {
    enum class Kind { kTCP, kUnix, kHTTP };
    Kind kind = Kind::kTCP;
    std::string unixPath;  // kUnix: the socket file to make (removed by the destructor)
    // TLS (frames) or HTTPS when both are set: the server's certificate and key.
    std::string certFile;
    std::string keyFile;
  };

  using Script = std::function<Action(const Request&)>;
  using Method = std::function<Action(const Request&)>;

  // Listens on an ephemeral port of 127.0.0.1 (or the Unix path).
  FakeHproseServer();
  explicit FakeHproseServer(Options options);
  ~FakeHproseServer();
  FakeHproseServer(const FakeHproseServer&) = delete;
  FakeHproseServer& operator=(const FakeHproseServer&) = delete;

  uint16_t Port() const { return port_; }
  // "tcp4://127.0.0.1:<port>/", "unix://<path>", "http://127.0.0.1:<port>/"
  // or "https://127.0.0.1:<port>/".
  std::string URI() const;

  void SetScript(Script script);
  // A script that dispatches on the method name; an unknown method is
  // answered with an 'E' reply "Can't find this method <name>".
  void SetMethods(std::map<std::string, Method> methods);

  // Reply bodies: 'R' value 'z', and 'E' text 'z'.
  static std::string ResultOf(const hprose::Value& v);
  static std::string ErrorOf(const std::string& text);

  // Whether requests are kept for Requests() (default true; benchmarks turn
  // it off so that memory does not grow with the number of calls).
  void SetRecordRequests(bool on);
  std::vector<Request> Requests();
  size_t RequestCount();
  // Waits until at least n requests have arrived (up to `wait`).
  bool WaitForRequests(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Sends the held replies, last held first when reverse; returns their count.
  size_t ReleaseHeld(bool reverse = true);

  // While paused, the connection threads read nothing more from their
  // sockets (a read already waiting for data still completes), so the
  // kernel buffers fill and a client's writes block: a peer that stops
  // reading. Resuming lets them read on. Closing or stopping still works
  // while paused. Applies to present and future connections.
  void PauseReading(bool paused);

  // Closes every open connection (between frames); keeps listening.
  void CloseConnections();
  // Stops listening and closes every connection: connecting is refused.
  void Stop();
  // Listens again on the same port after Stop().
  void Start();
  int ConnectionCount();

 private:
  struct Conn;
  struct Delayed;
  struct HTTP;

  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& c);
  void timerLoop();
  void send(const std::shared_ptr<Conn>& c, const Request& req, const Action& a);
  static std::string frameOf(const Request& req, const Action& a);
  void listenOn(uint16_t port);
  // Blocks a connection thread while reading is paused (see PauseReading).
  void awaitReading(const Conn& c);
  void stopListening();
  void startHTTP(uint16_t port);
  // Runs the script and records the request; a held reply is entered, as
  // made by `hold`, under the same lock.
  Action handle(Request& req, const std::function<std::function<void()>(const Action&)>& hold);

  const Options options_;
  void* tls_ = nullptr;  // SSL_CTX* of the frame modes under TLS
  std::unique_ptr<HTTP> http_;
  uint64_t generation_ = 0;  // guarded by mu_; bumped by CloseConnections and Stop

  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable cv_;                // requests arrived, held replies, pauses
  std::condition_variable timerCv_;           // timers changed, stopping: the timer thread's own
  Script script_;                             // guarded by mu_
  std::vector<Request> requests_;             // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> connThreads_;      // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;  // mu_
  std::vector<std::function<void()>> held_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  bool record_ = true;                       // guarded by mu_
  bool paused_ = false;                      // guarded by mu_
  int accepted_ = 0;                         // guarded by mu_
  std::thread timerThread_;
};

}  // namespace crontab::fakes
