// Test fixture of the VADI client's tests: a FakeHproseServer on loopback,
// an Option pointing at it, instances made from it, the retry pauses they
// take, and a clock that tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "gsdkclient/instance.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/ctime/ctime.h"
#include "testing/hprose/fake_hprose_server.h"

namespace crontab::gsdk {

// Replaces how an instance takes its retry pauses. Call before any call.
class InstanceTestPeer {
 public:
  static void SetPauseFunc(Instance& in, Instance::PauseFunc f) { in.pause_ = std::move(f); }
};

namespace testing {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using Request = FakeHproseServer::Request;
using namespace std::chrono_literals;

inline constexpr int64_t kEpoch = 1700000000;  // the fixture clock's start, Unix seconds

class VadiTest : public ::testing::Test {
 protected:
  VadiTest() {
    option.IP = "127.0.0.1";
    option.Port = server.Port();
    option.AppID = "10001";
    option.AuthKey = "k3y";
    option.RetryInterval = 7;
    option.RetryCount = 3;
  }

  // An instance of `o` whose pauses are recorded instead of taken.
  std::shared_ptr<Instance> Make(Option o) {
    std::shared_ptr<Instance> in = NewInstance(o);
    InstanceTestPeer::SetPauseFunc(*in, [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d.count());
    });
    return in;
  }
  std::unique_ptr<VADI> Facade() {
    if (!instance) instance = Make(option);
    return instance->NewClient();
  }
  std::vector<int64_t> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // Replies every call with `body`.
  void ReplyAll(std::string body) {
    server.SetScript([body](const Request&) { return Action::Reply(body); });
  }

  // Waits until the instance's RPC client has seen its connection end (the
  // peer stopped), so that the next call is refused before it is sent. The
  // probe goes below the handlers: it is never retried.
  void WaitForLoss() {
    rpc::FullDuplexTCPClient& c = instance->RPCClient();
    for (int i = 0; i < 5000; ++i) {
      auto ctx = c.GetClientContext(nullptr);
      rpc::FilterResult r = c.SendAndReceive("probe", *ctx);
      c.PutClientContext(std::move(ctx));
      if (r.err == rpc::ErrClientIsAlreadyClosed) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the client never saw the connection end";
  }

  // The process's clock stands at kEpoch + `seconds`; tests (and server
  // scripts) move it.
  void SetOffset(int64_t seconds) {
    clock_->Set(std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch + seconds)));
  }
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch)));
  clock::ScopedClock scopedClock_{clock_};

  FakeHproseServer server;
  Option option;
  std::shared_ptr<Instance> instance;

 private:
  std::mutex mu_;
  std::vector<int64_t> pauses_;  // guarded by mu_
};

}  // namespace testing
}  // namespace crontab::gsdk
