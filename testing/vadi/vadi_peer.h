// VadiPeer: a stand-in for the VADI game-SDK service, for tests and
// benchmarks of the card gifts. It runs in the test's process on 127.0.0.1
// (over FakeHproseServer) and speaks the service's wire: every request must
// carry the signed prefix "appid|stamp|md5(appid&stamp&key)[clientinfo]\0";
// a request whose prefix does not check out is answered with the error
// "sign error" and recorded in SignErrors().
//
// It answers two methods from a small state of card counts per user:
//   GetProp(user, [ids])                 -> {id: count} for the ids the user has
//   OpDataX(op, user, {id: n}, options, ext)
//                                        -> ["ok", {id: DataValue{before, n, after}}]
//                                           and adds n to the user's count
// and, per user, a rule can make OpDataX or GetProp misbehave (see Fault).
// Any other method is answered with an error.
//
// Thread-safety: every member may be called from any thread; the server's
// connection threads run the rules.
//
// Example:
//   VadiPeer peer("app", "key");
//   peer.SetCards(10086, 100);
//   peer.OnOpDataX(10087, VadiPeer::Fault::kRefuse);
//   ... run the gift job against 127.0.0.1:peer.Port() ...
//   EXPECT_EQ(peer.Cards(10086), 3100);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/hprose/fake_hprose_server.h"

namespace crontab::fakes {

class VadiPeer {
 public:
  enum class Fault {
    kNone,
    kRefuse,          // OpDataX answers the status "refused" (GetProp: the error
                      // "refused"), nothing applied
    kCloseBefore,     // the connection closes before the call is applied
    kCloseAfter,      // the call is applied, then the connection closes unanswered
    kServiceStopped,  // answered with the error "service stopped", nothing applied
    kHold,            // applied; the answer waits for server().ReleaseHeld()
    kNoReply,         // applied; never answered
    kErrorAfter,      // applied, then answered with the error kErrorAfterText (an
                      // 'E' reply, as a service that fails after the change)
    kDrop,            // neither applied nor answered (a request lost on its way)
  };
  // The error text of kErrorAfter: one that speaks of a refused connection
  // (the service's own, to its database), which says nothing of whether the
  // call was applied.
  static constexpr const char* kErrorAfterText =
      "dial tcp 10.20.0.7:3306: connect: connection refused";

  // One OpDataX call that was applied.
  struct Gift {
    int64_t user = 0;
    std::string op;
    std::map<int64_t, int64_t> data;
    int64_t options = 0;
    std::vector<std::string> ext;
    std::string clientInfo;
  };

  VadiPeer(std::string appID, std::string key);

  uint16_t Port() const { return server_.Port(); }
  // The server underneath: Stop/Start, CloseConnections, ReleaseHeld.
  FakeHproseServer& server() { return server_; }

  void SetCards(int64_t user, int64_t count);
  // The user's count of `id` (0 when none).
  int64_t Cards(int64_t user, int64_t id = 258);

  // The next `times` calls of the method for `user` (every call when
  // negative) misbehave as `fault`; kNone clears the rule.
  void OnOpDataX(int64_t user, Fault fault, int times = -1);
  void OnGetProp(int64_t user, Fault fault, int times = -1);
  // Runs `hook` on the connection thread when OpDataX for `user` arrives,
  // before it is applied (e.g. to restart a database under the call).
  void BeforeOpDataX(int64_t user, std::function<void()> hook);
  // Calls received, by method name.
  int Calls(const std::string& method);
  // Blocks until `n` calls of `method` have arrived (up to `wait`).
  bool WaitCalls(const std::string& method, int n,
                 std::chrono::milliseconds wait = std::chrono::seconds(10));

  std::vector<Gift> Gifts();
  std::vector<std::string> SignErrors();

 private:
  struct Rule {
    Fault fault = Fault::kNone;
    int times = -1;
  };
  using Action = FakeHproseServer::Action;

  Action handle(const FakeHproseServer::Request& req);
  Action getProp(const FakeHproseServer::Request& req);
  Action opDataX(const FakeHproseServer::Request& req, const std::string& clientInfo);
  // The rule for (method, user), used up by one call; kNone when none.
  Fault take(std::map<int64_t, Rule>& rules, int64_t user);
  // Checks the prefix; the client info after the signature goes to *info.
  bool checkSign(const std::string& prefix, std::string* info);

  const std::string appID_;
  const std::string key_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::map<int64_t, int64_t>> cards_;  // guarded by mu_
  std::map<int64_t, Rule> opRules_;                      // guarded by mu_
  std::map<int64_t, Rule> propRules_;                    // guarded by mu_
  std::map<int64_t, std::function<void()>> hooks_;       // guarded by mu_
  std::map<std::string, int> calls_;                     // guarded by mu_
  std::vector<Gift> gifts_;                              // guarded by mu_
  std::vector<std::string> signErrors_;                  // guarded by mu_

  FakeHproseServer server_;  // last: its threads stop before the state goes
};

}  // namespace crontab::fakes
