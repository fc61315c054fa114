/*
 * Drives LongPoller and NotificationRepo with fake requesters in place of the network. Most tests
 * call PumpUpdates directly on the test's thread, queue replies first and then look at the URLs
 * sent, the handler calls and the stored ids. The logging test instead runs the real loop thread
 * and uses a requester that blocks, to tell a failed poll from one ended by Stop.
 */
#include "agollo/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agollo/log_sink.h"

namespace crontab::agollo {
namespace {

// Answers with canned results in order and records the URLs asked for.
class ScriptedRequester : public Requester {
 public:
  Result<Reply> Request(const std::string& url) override {
    urls.push_back(url);
    // Once the script runs out, every request gets an empty body, which Poll takes as no change.
    if (replies.empty()) return Reply{304, ""};
    auto r = replies.front();
    replies.pop_front();
    if (!r.ok()) return r.error();
    return Reply{200, *r};
  }
  // A text becomes the body of a 200 reply; an Error makes the request itself fail.
  std::deque<Result<std::string>> replies;
  std::vector<std::string> urls;
};

// The notifications query value of a URL, unescaped and parsed.
nlohmann::json SentNotifications(const std::string& url) {
  // Takes everything after the key, which works only because notifications is the last parameter
  // of the URL.
  const std::string key = "&notifications=";
  std::string v = url.substr(url.find(key) + key.size()), out;
  for (size_t n = 0; n < v.size(); ++n) {
    // "%5B" becomes character 0x5B, "["; the extra step of 2 and the loop's own step pass over all
    // three characters.
    if (v[n] == '%') {
      out.push_back(static_cast<char>(std::stoi(v.substr(n + 1, 2), nullptr, 16)));
      n += 2;
    } else {
      out.push_back(v[n] == '+' ? ' ' : v[n]);
    }
  }
  return nlohmann::json::parse(out);
}

// The handler captures `this`, so a Fixture has to stay where it was built for as long as its
// poller is used.
struct Fixture {
  Conf conf;
  std::shared_ptr<ScriptedRequester> req = std::make_shared<ScriptedRequester>();
  std::vector<std::string> handled;
  std::set<std::string> failing;
  std::unique_ptr<LongPoller> poller;

  explicit Fixture(std::vector<std::string> namespaces) {
    conf.AppID = "my app";
    conf.Cluster = "default";
    conf.IP = "h:1";
    conf.NameSpaceNames = std::move(namespaces);
    // Comes last because the poller takes its own copy of conf; later changes to the field would
    // not reach it.
    poller = std::make_unique<LongPoller>(
        conf, std::chrono::milliseconds(1),
        [this](const std::string& ns) {
          handled.push_back(ns);
          return failing.contains(ns) ? Error("fetch " + ns + " failed") : Error();
        },
        req);
  }
};

TEST(PollerTest, FirstRequestCarriesEveryNamespaceAtMinusOne) {
  Fixture f({"application", "db.yaml"});
  ASSERT_FALSE(f.poller->PumpUpdates());
  ASSERT_EQ(f.req->urls.size(), 1u);
  // rfind with position 0 tests for a prefix. The space in "my app" must arrive as "+".
  EXPECT_EQ(f.req->urls[0].rfind("http://h:1/notifications/v2?appId=my+app&cluster=default&", 0),
            0u)
      << f.req->urls[0];
  auto sent = SentNotifications(f.req->urls[0]);
  ASSERT_TRUE(sent.is_array());
  std::set<std::string> names;
  for (const auto& e : sent) {
    EXPECT_EQ(e.at("notificationId"), -1);
    names.insert(e.at("namespaceName").get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"application", "db.yaml"}));
  EXPECT_TRUE(f.handled.empty()) << "an empty reply triggers nothing";
}

// The handler fails for "a" and succeeds for "b", so after one pump a stays at -1 while b moves to
// 43. The second pump shows that these are also the ids sent to the service.
TEST(PollerTest, IdsAdvanceOnlyForHandledNamespaces) {
  Fixture f({"a", "b"});
  f.failing = {"a"};
  f.req->replies.push_back(std::string(
      R"([{"namespaceName":"a","notificationId":42},{"namespaceName":"b","notificationId":43},
          {"namespaceName":"c","notificationId":7}])"));
  Error err = f.poller->PumpUpdates();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fetch a failed");
  // "c" is not configured: neither fetched nor followed.
  EXPECT_EQ(f.handled, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.poller->Notifications().Snapshot(),
            (std::map<std::string, int64_t>{{"a", -1}, {"b", 43}}));

  f.failing.clear();
  ASSERT_FALSE(f.poller->PumpUpdates());  // empty reply
  auto sent = SentNotifications(f.req->urls.back());
  std::map<std::string, int64_t> ids;
  for (const auto& e : sent) ids[e.at("namespaceName")] = e.at("notificationId");
  EXPECT_EQ(ids, (std::map<std::string, int64_t>{{"a", -1}, {"b", 43}}));
}

// The whole reply is parsed before the first handler call, so a malformed entry anywhere in it
// keeps the handler from running at all.
TEST(PollerTest, BadRepliesAreErrorsWithoutHandlerCalls) {
  for (const char* body : {"{\"namespaceName\":\"a\"}", "not json", "[1]",
                           R"([{"namespaceName":"a","notificationId":"x"}])"}) {
    Fixture f({"a"});
    f.req->replies.push_back(std::string(body));
    EXPECT_TRUE(f.poller->PumpUpdates()) << body;
    EXPECT_TRUE(f.handled.empty()) << body;
  }
  Fixture f({"a"});
  f.req->replies.push_back(Error("Get: timed out"));
  EXPECT_EQ(f.poller->PumpUpdates().text(), "Get: timed out");
  EXPECT_TRUE(f.handled.empty());
}

// Fails its first request; holds every later one until aborted.
class HoldingRequester : public Requester {
 public:
  Result<Reply> Request(const std::string&) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, so WaitForCalls can return while this call is still
    // held.
    ++calls_;
    cv_.notify_all();
    if (calls_ == 1) return Error("Get: connection refused");
    cv_.wait(lock, [&] { return aborted_; });
    return Error("Get: client stopped");
  }
  // The flag stays set, so an Abort that arrives before the wait begins still releases the
  // request, and later ones do not block.
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  // Gives up with false after five seconds, so a loop that makes no progress fails the test
  // instead of hanging it.
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;        // guarded by mu_
  bool aborted_ = false;  // guarded by mu_
};

TEST(PollerTest, LogsAFailedPollButNotOneThatStopAborted) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  // RefreshInterval keeps its five-minute default, so only polls happen during this test.
  Conf conf;
  conf.NameSpaceNames = {"a"};
  auto req = std::make_shared<HoldingRequester>();
  LongPoller poller(conf, std::chrono::milliseconds(1), [](const std::string&) { return Error(); },
                    req);
  poller.Start();
  // The loop logs a failure before it polls again, so once the second request has begun the first
  // one's line is already in `lines`.
  ASSERT_TRUE(req->WaitForCalls(2));  // the second poll is held
  // Stop joins the loop, so no line can arrive afterwards and `lines` can be read below without
  // the mutex.
  poller.Stop();
  SetLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"agollo: poll failed: Get: connection refused"});
}

TEST(PollerTest, RepoLeavesOutEmptyNameAndZeroId) {
  NotificationRepo repo;
  repo.SetNotificationID("a", 0);
  repo.SetNotificationID("", 5);
  // The repo is ordered by name, so the empty name comes first although it was added second.
  EXPECT_EQ(repo.ToString(), R"([{"notificationId":5},{"namespaceName":"a"}])");
  EXPECT_EQ(NotificationRepo().ToString(), "[]");
}

}  // namespace
}  // namespace crontab::agollo
