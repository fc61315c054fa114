// Test fixture of the VADI client's tests: a FakeHproseServer on loopback,
// an Option pointing at it, instances made from it, the retry pauses they
// take (recorded by the process clock put in place, a PauseRecorder: they
// pass at once), and that clock's time, which tests move.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "gsdkclient/instance.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "testing/hprose/fake_hprose_server.h"
#include "testing/hprose/pause_recorder.h"

namespace crontab::gsdk::testing {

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

  // An instance of `o`; its retry pauses are recorded (Pauses) and pass at
  // once, its background reconnects wait for the time to move.
  std::shared_ptr<Instance> Make(Option o) { return NewInstance(o); }
  std::unique_ptr<VADI> Facade() {
    if (!instance) instance = Make(option);
    return instance->NewClient();
  }
  // The retry pauses taken so far, in milliseconds.
  std::vector<int64_t> Pauses() { return clock_->PausesMs(); }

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
    clock_->manual().Set(
        std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch + seconds)));
  }
  std::shared_ptr<fakes::PauseRecorder> clock_ = std::make_shared<fakes::PauseRecorder>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch)));
  clock::ScopedClock scopedClock_{clock_};

  FakeHproseServer server;
  Option option;
  std::shared_ptr<Instance> instance;
};

}  // namespace crontab::gsdk::testing
