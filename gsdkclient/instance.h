// Instance: the connection layer of the VADI client. It owns one
// rpc::FullDuplexTCPClient (one multiplexed TCP connection to
// "tcp4://<IP>:<Port>/"), the bound method table (VadiAPIs), a pool of
// facades, and two handlers in the RPC client's chains:
//
//  - the invoke handler, around every call:
//      counts calls in progress (GetConcurrent / GetMaxConcurrent);
//      for "OpDataX", takes the first argument (the facade's client info
//      text) out of the call into the call context ("clientinfo");
//      runs attempts, each under `rmu` held shared, each encoded and signed
//      afresh; on a retried error reconnects in place with `rmu` held
//      exclusively (so no call of any task goes out meanwhile) and re-sends.
//  - the signing after-filter, on every request: the frame body becomes
//      AppID "|" t "|" md5hex(AppID "&" t "&" AuthKey) clientinfo 0x00 call
//      with t the current Unix second (ctime::Now()). The key itself never
//      reaches the wire or a log.
//
// Retries. Money moves through these calls, so a request that may have
// reached the service is never sent again. The decision is made on the
// error's code (rpc/errors.h), never on its text alone:
//   - an error the service answered (kPeer) is re-sent only when its text is
//     exactly "service stopped" (the service refused the call and asked for
//     time);
//   - an error raised here is re-sent only when the request surely never
//     left (kNotSent) AND it is a refused connection ("connection refused"
//     of a dial) or ErrClientIsAlreadyClosed (no live connection when the
//     call was made).
// Everything else - ErrTimeout, a connection lost or replaced under the call
// ("EOF", ErrConnectionReplaced), any other error of the service, also one
// whose text speaks of a refused connection or a closed client - ends the
// call at once. (The service's answers are not matched for "connection
// refused" or "The Client is already closed": a service that applied an
// OpDataX and then reported such a text of its own must not be sent it
// again.)
// For a retried error: reconnect (Init on the same RPC client).
//   - Reconnect fails: when RetryCount failed reconnects have been paused
//     for already (or RetryCount < 0), the call ends with the reconnect's
//     error; otherwise pause RetryInterval ms still holding `rmu`
//     exclusively, then send again.
//   - Reconnect succeeds: send again, but at most max(RetryCount, 1) times
//     per call (a service that keeps answering "service stopped" while
//     accepting connections would otherwise hold the call forever). Once
//     that many re-sends have failed, the next retried error ends the call
//     with that error, without another reconnect. A re-send after a
//     "service stopped" answer first pauses RetryInterval ms without
//     holding `rmu` (the service asked for time, the connection is fine).
//   - An OpDataX call whose first argument is not a text (no client info)
//     fails without being sent.
// With the defaults and a service that refuses connections a call is tried
// 11 times with 10 pauses of 500 ms. The pauses are rpc::RetryPause's (on
// the process clock, at most their length of steady time).
//
// Readiness: while the connection is down, a background thread owned by the
// instance makes it again every kReconnectEvery (5 s, a pause on the process
// clock that the instance's destruction ends at once), under `rmu` held
// exclusively like any reconnect and counted as one, so Connected() (the
// operator's readiness check) turns true soon after the service is back,
// without waiting for a call. A failed attempt waits for the next turn.
//
// Slow calls: with Option::SlowLimit > 0 each attempt is timed; one taking
// SlowLimit MILLISECONDS or more writes
// "[<method>] vadi call times exceeds <SlowLimit> seconds\n" to stdout.
//
// Thread-safety: every member may be called from any thread. The instance
// lives as long as its last holder (DefaultInstance, a facade, a caller);
// it is never closed. Its destruction stops the reconnecting thread and joins
// it (an attempt in progress ends by the client's Timeout first).
//
// Lock order: rmu before the RPC client's own locks; poolMu_ alone.
//
// Example:
//   gsdk::Option o;
//   o.IP = "10.0.0.5";
//   o.Port = 9000;
//   o.AppID = "10001";
//   o.AuthKey = key;
//   gsdk::Connect(o);                  // throws rpc::FatalError when unreachable
//   auto v = gsdk::Client();           // a facade of the default instance
//   PropMap props = v->GetProp(hprose::Value(userID), {258});
//   gsdk::DefaultInstance()->RPCClient().SetTimeout(std::chrono::seconds(10));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gsdkclient/option.h"
#include "gsdkclient/vadi.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {
class FullDuplexTCPClient;
class Context;
}  // namespace crontab::rpc

namespace crontab::gsdk {

struct VadiAPIs;

class Instance : public std::enable_shared_from_this<Instance> {
  struct Key {};  // only NewInstance makes instances

 public:
  // How often a lost connection is made again without a call.
  static constexpr std::chrono::seconds kReconnectEvery{5};

  Instance(Key, const Option& option);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A new facade bound to this instance, with empty client info and Msg.
  std::unique_ptr<VADI> NewClient();
  // A facade from the pool, or a new one when the pool is empty.
  std::unique_ptr<VADI> GetClient() EXCLUDES(poolMu_);
  // Gives a facade back: it is Reset and kept for a later GetClient while
  // the pool holds fewer than MaxPoolSize (64 when 0 or less). A facade of
  // another instance, or null, is dropped.
  void PutClient(std::unique_ptr<VADI> v) EXCLUDES(poolMu_);

  // Calls in progress now (waiting for a reconnect included), and the
  // highest number seen (kept exactly, by compare-and-swap).
  int64_t GetConcurrent() const { return curConcurrent_.load(); }
  int64_t GetMaxConcurrent() const { return maxConcurrent_.load(); }
  // Whether the connection is up now (false after its loss until a
  // reconnect: a call's, or the background one within kReconnectEvery of
  // the service's return).
  bool Connected() const;

  // The settings with their defaults applied.
  const Option& option() const { return option_; }

  // The RPC client, for settings such as SetTimeout (include
  // gsdkclient/hprose/rpc/full_duplex_tcp_client.h to use it; this header
  // only declares the class). Do not call Init on it yourself: the
  // instance reconnects under `rmu` held exclusively, so that no call is
  // in flight on a connection it replaces.
  rpc::FullDuplexTCPClient& RPCClient() { return *client_; }

 private:
  friend std::shared_ptr<Instance> NewInstance(Option& option);

  struct Handlers;  // the invoke handler and the signing after-filter (instance.cpp)

  void connect();  // builds, connects and binds the RPC client
  // The background thread: every kReconnectEvery, makes a lost connection
  // again; ends at once when `stop` is requested.
  void keepConnected(std::stop_token stop) EXCLUDES(rmu);
  std::shared_ptr<const VadiAPIs> sharedAPI();

  // Constant after NewInstance.
  const Option option_;
  std::unique_ptr<VadiAPIs> api_;

  // Shared for one attempt of a call, exclusive for a reconnect and its
  // pause. Guards no member: it orders the calls' attempts and the
  // reconnects (Init) of client_.
  SharedMutex rmu;

  std::atomic<int64_t> curConcurrent_{0};
  std::atomic<int64_t> maxConcurrent_{0};

  // Idle facades. They hold no reference to the instance while pooled (that
  // would be a cycle); GetClient binds them again.
  Mutex poolMu_;
  std::vector<std::unique_ptr<VADI>> clientPool GUARDED_BY(poolMu_);

  // Destroyed after the thread below: its tasks run the handlers above.
  std::unique_ptr<rpc::FullDuplexTCPClient> client_;

  // Declared last, stopped and joined first (std::jthread), while the members
  // it uses are all there. Started by NewInstance once connected.
  std::jthread keeper_;
};

// Applies the defaults to `option` (written back into it), connects and binds
// the method table. Throws rpc::FatalError (a std::runtime_error) whose
// what() is the connection error's text when the first connection fails, or
// the address error when IP/Port do not make a valid URI.
std::shared_ptr<Instance> NewInstance(Option& option);

// The URI of an option: "tcp4://<IP>:<Port>/".
std::string URIOf(const Option& option);

// ---- The package's default instance ----

// Thrown by Client() when no default instance is set.
class NotConnectedError : public std::runtime_error {
 public:
  NotConnectedError() : std::runtime_error("vadi: not connected") {}
};

// Sets the default instance from NewInstance(option); throws as NewInstance.
// The previous default (if any) stays alive for the facades that hold it.
void Connect(Option& option);
// A new facade of the default instance; throws NotConnectedError when none.
std::unique_ptr<VADI> Client();
// The default instance, or nullptr.
std::shared_ptr<Instance> DefaultInstance();
// Replaces the default instance (nullptr clears it). Facades already made
// keep their own instance.
void SetDefaultInstance(std::shared_ptr<Instance> instance);

}  // namespace crontab::gsdk
