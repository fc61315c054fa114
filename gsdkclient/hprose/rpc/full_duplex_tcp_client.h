// FullDuplexTCPClient: all calls of the client share one TCP connection.
// Every request frame carries a 32-bit request id; the server answers with a
// frame carrying the same id, so many calls are in flight at once and replies
// may come back in any order.
//
// Per connection one send thread and one receive thread (the only reader).
// A caller takes a place in the in-flight limiter, enters its response slot
// into the pending table, sends its frame and waits on its slot until the
// reply, the connection's loss or its time-out. When no other frame is being
// written or waits, the caller writes its own (header and body in one
// gathered write that never blocks); otherwise, or for what the socket did
// not take, the frame is queued, and the send thread writes all frames
// queued since its last write with one gathered write. One writer at a time
// (a caller or the send thread), so frames never interleave. The receive
// thread reads in 64 KiB chunks and wakes each caller once, outside the
// table's lock. The time-out (the context's Timeout) is one deadline for all of
// it: a peer that stops reading fills the socket, the queue and the limiter,
// and a call that cannot get a place or queue its frame in time still ends
// with ErrTimeout, leaving no entry and no place behind. There is no
// automatic reconnection: after a loss every call returns
// ErrClientIsAlreadyClosed until Init() succeeds again. That error always
// means the call was never queued on a live connection (kNotSent); a call in
// flight ends with the loss's own error, or with ErrConnectionReplaced when
// Init replaces its connection, coded kMaybeSent (errors.h). Init's errors
// are kNotSent: it sends nothing.
//
// Thread-safety: calls may come from any number of threads. Init may be
// called again (also while calls run) to reconnect in place; the old
// connection's threads are retired and never touch the new connection. Set
// the public socket fields, MaxConcurrentRequests and MaxFrameSize before
// Init.
//
// Lock order (the transport's): initMu_, then mu_ (the current connection),
// then a connection's table lock, then limiter_.mu, then a response slot's
// own mutex. The receive thread takes only the last three.
//
// Example:
//   FullDuplexTCPClient client({"tcp4://127.0.0.1:9000/"});
//   client.MaxConcurrentRequests = 51200;
//   if (Error err = client.Init()) return err;
//   CallResult r = client.Invoke("Ping", {});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/frame.h"
#include "gsdkclient/hprose/rpc/limiter.h"
#include "gsdkclient/hprose/rpc/net.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

// What a waiting call receives.
struct socketResponse {
  std::string data;
  Error err;
};

// The transport of FullDuplexTCPClient: the current connection (a session
// with its queue, its pending calls and its two threads), the sessions
// replaced by Connect and not yet joined, and the in-flight limiter. It reads
// nothing of the client.
class fullDuplexTransport final : public Transport {
 public:
  ~fullDuplexTransport() override { Close(); }

  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) override;
  // Fails the calls in flight with the text of ErrClientIsAlreadyClosed but
  // the code kMaybeSent (they were queued or written), shuts the
  // connection down (a send thread blocked in a write to a peer that does not
  // read returns) and joins its threads. Connect may open it again.
  void Close() override EXCLUDES(initMu_, mu_);

  // Makes `conn` the current connection and starts its threads; the limit
  // (when above 0) and the frame size apply to it. A live connection it
  // replaces fails its calls in flight with ErrConnectionReplaced.
  void Connect(std::shared_ptr<Conn> conn, int64_t maxConcurrentRequests, int64_t maxFrameSize)
      EXCLUDES(initMu_, mu_);

  int64_t InFlight() EXCLUDES(limiter_.mu) {
    MutexLock lock(&limiter_.mu);
    return limiter_.requestCount;
  }

  // Whether a connection is up (connected and not lost or closed since).
  bool Connected() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return !closed_;
  }

 private:
  friend class FullDuplexTCPClientTestPeer;  // sets the request id counter
  struct slot;
  struct session;

  // The calling thread's response slot, kept from its last call when nobody
  // else holds it any more (the receive thread lets go of a slot only after
  // waking its caller), else a new one: no allocation per call.
  static std::shared_ptr<slot> takeSlot();
  // Gives one place of the limiter back.
  void unlimit() EXCLUDES(limiter_.mu);
  void sendLoop(session* s);
  void recvLoop(session* s);
  // Ends a call at its deadline: removes its entry and gives its place back,
  // unless a reply or the connection's loss answered it first (then that
  // answer is returned).
  FilterResult giveUp(session& s, uint32_t id, slot& response);
  // Fails every call of s with err and ends s's connection; only the current
  // session also marks the transport closed.
  void close(session* s, const Error& err) EXCLUDES(mu_);
  void joinRetired() REQUIRES(initMu_);

  // The last request id given out. Ids count up from 1 and wrap after
  // 4294967295 to 0; an id still pending on the connection is skipped.
  std::atomic<uint32_t> nextid_{0};

  Mutex initMu_;  // serialises Connect and Close
  std::vector<std::shared_ptr<session>> retired_ GUARDED_BY(initMu_);

  Mutex mu_;
  std::shared_ptr<session> current_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = true;

  Limiter limiter_;  // places for calls in flight
};

class FullDuplexTCPClient : public BaseClient {
  // Owned by BaseClient.
  fullDuplexTransport& transport_;

 public:
  // Does not connect. Throws FatalError for a bad URI list (see SetURIList).
  // The destructor (BaseClient's) waits for the client's own tasks (Go,
  // one-way calls; each ends by its deadline), then closes the transport.
  explicit FullDuplexTCPClient(const std::vector<std::string>& uris);

  // Checks the list (schemes "tcp", "tcp4", "tcp6"; FatalError otherwise),
  // then stores it as BaseClient does.
  void SetURIList(const std::vector<std::string>& uris) override;

  // Connects to the current URI and starts the send and receive threads. The
  // connect ends by the client's Timeout (30 s unless SetTimeout says
  // otherwise): a peer that never answers gives "dial <network> <address>:
  // i/o timeout". On error the client stays as it was. Called again, it builds a fresh
  // connection for the same client (handlers, filters, services and the id
  // counter are kept); calls still in flight on a replaced live connection
  // fail with ErrConnectionReplaced (they may have reached the server, so
  // they must not be taken for never sent).
  [[nodiscard]] Error Init();

  // Socket settings, applied by Init (see TCPOptions).
  TCPOptions Socket;
  int& ReadBuffer = Socket.ReadBuffer;
  int& WriteBuffer = Socket.WriteBuffer;
  int& Linger = Socket.Linger;
  bool& NoDelay = Socket.NoDelay;
  bool& KeepAlive = Socket.KeepAlive;
  std::chrono::nanoseconds& KeepAlivePeriod = Socket.KeepAlivePeriod;
  // The in-flight limit Init installs; 0 or less keeps the current one
  // (10 after construction).
  int64_t MaxConcurrentRequests = 0;
  // The longest reply body accepted, in bytes; 0 or less: no limit but the
  // length field's own. A reply frame announcing more ends the connection
  // with the error "frame length <n> exceeds the limit of <max> bytes",
  // which every call in flight gets, instead of reading it. Applied by Init.
  // Default: 8 MiB.
  int64_t MaxFrameSize = int64_t{8} << 20;

  // Calls counted by the in-flight limiter now.
  int64_t InFlight() { return transport_.InFlight(); }
  // Whether the connection is up: after Init succeeded and before its loss
  // or Close.
  bool Connected() { return transport_.Connected(); }

 private:
  friend class FullDuplexTCPClientTestPeer;  // reaches the transport's id counter
};

}  // namespace crontab::rpc
