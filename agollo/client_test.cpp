// The client against the fake configuration service on loopback.
#include "agollo/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agollo/agollo.h"
#include "agollo/backup.h"
#include "pkg/clock/clock.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/service.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/apollo/test_certs.h"

namespace crontab::agollo {

// Target record for documents such as "port: 2". A document whose port is a list is valid YAML but
// does not decode into it, which the backup file test relies on.
struct PortConf {
  int64_t port = 0;
};
struct DbConf {  // the namespace db.yaml
  PortConf db;
};
// Both specialisations have to stand before the first use of CheckRecord<DbConf> or Unmarshal on a
// DbConf, since C++ requires an explicit specialisation to be declared before anything
// instantiates it.
template <>
struct RecordFields<PortConf> {
  static const FieldTable<PortConf>& Get() {
    static const FieldTable<PortConf> t{{"port", &PortConf::port}};
    return t;
  }
};
template <>
struct RecordFields<DbConf> {
  static const FieldTable<DbConf>& Get() {
    // The key is the whole namespace name, dot included. The document of db.yaml thus fills the
    // member db, and its "port" key lands in db.port through the table of PortConf.
    static const FieldTable<DbConf> t{{"db.yaml", &DbConf::db}};
    return t;
  }
};

namespace {

using testing::FakeApollo;
using Fault = FakeApollo::Fault;
using EP = FakeApollo::Endpoint;

// Polls `pred` until it holds, for up to 5 s.
template <class F>
bool Eventually(F pred) {
  // 500 rounds with a 10 ms sleep make up the 5 s; the time spent inside `pred` comes on top.
  for (int n = 0; n < 500; ++n) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop ends with a sleep, so one more check catches a change that came during it.
  return pred();
}

// Events seen by a listener, with a way to wait for them.
struct Events {
  // Guards `seen`, which the listener fills on a thread other than the test's. A test that walks
  // `seen` itself has to take this lock too.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeEvent> seen;

  void Add(const ChangeEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    cv.notify_all();
  }
  // Waits for a total of `n` events since the object was made, not for `n` further ones, so it
  // returns at once when they have already come. Gives false after 5 s.
  bool Wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Returns a copy, because a reference into the vector could dangle once the lock is released and
  // another Add makes it grow. An index past the end throws, so tests call Wait first.
  ChangeEvent At(size_t n) {
    std::lock_guard lock(mu);
    return seen.at(n);
  }
};

// Gives each test its own fake service and an empty directory for backup files. TearDown runs
// after the locals of the test body are gone, so a test whose listener refers to a local has to
// stop that client itself.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a service
    // that did not start.
    ASSERT_GT(fake_.Start(), 0);
    // The process id keeps test processes that run side by side apart. Tests in one process share
    // the path, which is why TearDown removes the directory each time.
    dir_ = std::filesystem::temp_directory_path() /
           ("agollo_client_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Clients stop first, while the service is still up and the directory still exists, so none is
    // left polling or writing a backup file during the rest of the clean-up. Tests may already
    // have stopped them, as Stop can be called twice.
    for (auto& c : clients_) (void)c->Stop();
    fake_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // Makes a client but does not start it, so a test can set a listener or a fault first. An empty
  // `ip` means the fixture's own service.
  std::shared_ptr<Client> MakeClient(std::vector<std::string> namespaces, bool local_cache = false,
                                     std::string ip = "", RecordCheck check = nullptr) {
    Conf c;
    c.AppID = "demo";
    c.Cluster = "default";
    c.IP = ip.empty() ? fake_.Address() : ip;
    c.NameSpaceNames = std::move(namespaces);
    c.TagName = "config";
    c.EnableLocalCache = local_cache;
    ClientOptions o;
    // Short enough that a published change shows up within milliseconds, and that a 200 ms pause
    // spans 20 polls when a test wants to show that polling stands still.
    o.PollInterval = std::chrono::milliseconds(10);
    o.BackupDir = dir_.string();
    // A fixed address makes the ip value in the configs requests predictable, so tests can compare
    // it literally.
    o.LocalIP = [] { return std::string("10.1.2.3"); };
    o.Check = std::move(check);
    // The fixture keeps a share of the client, so TearDown can stop it even when the test returned
    // early.
    clients_.push_back(NewClient(c, o));
    return clients_.back();
  }

  // The "content" of namespace `ns` in the backup file.
  std::string BackedUp(const std::string& ns) {
    // The file is named after the app id and the cluster that MakeClient sets. A read error comes
    // back as text in brackets, so the caller's comparison fails and shows the reason.
    auto snapshot = ReadBackupFile((dir_ / ".demo_default").string());
    if (!snapshot.ok()) return "(" + snapshot.error().text() + ")";
    return (*snapshot)[ns]["content"];
  }

  // An address where nothing listens.
  static std::string DeadAddress() {
    // Starting a service and stopping it again yields a well-formed address whose port has just
    // been closed, so a connection to it finds no listener.
    FakeApollo down;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_GT(down.Start(), 0);
    const std::string dead = down.Address();
    down.Stop();
    return dead;
  }

  // Tests read these counts before and after a step and compare the two, since Start already makes
  // requests of its own.
  size_t ConfigsRequests() { return fake_.Requests(EP::kConfigs).size(); }
  size_t NotificationRequests() { return fake_.Requests(EP::kNotifications).size(); }

  // The service holds a poll with nothing to report for 60 s. That is far longer than the 5 s
  // limits of Eventually and Events::Wait, so a test cannot pass merely because the hold ran out.
  FakeApollo fake_{FakeApollo::Options{std::chrono::seconds(60)}};
  std::filesystem::path dir_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(ClientTest, StartFetchesEveryNamespaceWithReleaseKeyAndAddress) {
  fake_.Publish("application", {{"a", "1"}});
  fake_.PublishContent("db.yaml", "x: 1\n");
  auto client = MakeClient({"application", "db.yaml"});
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the start succeeded.
  ASSERT_FALSE(client->Start());
  EXPECT_EQ(client->GetStringValue("application", "a"), "1");
  EXPECT_EQ(client->GetNameSpaceContent("db.yaml"), "x: 1\n");
  EXPECT_EQ(client->GetReleaseKey("db.yaml"), fake_.ReleaseKey("db.yaml"));
  const auto urls = fake_.Requests(EP::kConfigs);
  // Exactly one fetch for each of the two namespaces. The polls that follow have nothing new to
  // report and so cause no further fetch.
  ASSERT_EQ(urls.size(), 2u);
  // Checks only the path before the '?' and only its common prefix, so the test does not depend on
  // which namespace is fetched first.
  EXPECT_EQ(urls[0].substr(0, urls[0].find('?')).rfind("/configs/demo/default/", 0), 0u);
  // Nothing is stored before the first fetch, so the release key is sent empty rather than left
  // out.
  EXPECT_NE(urls[0].find("?releaseKey=&ip=10.1.2.3"), std::string::npos) << urls[0];

  // The next fetch carries the release key; a current key gets 304.
  fake_.Publish("application", {{"a", "2"}});
  ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "2"; }));
  const std::string last = fake_.Requests(EP::kConfigs).back();
  EXPECT_NE(last.find("releaseKey=rk-"), std::string::npos) << last;
}

TEST_F(ClientTest, EventsBeforeAListenerAreDroppedLaterOnesDelivered) {
  fake_.Publish("application", {{"a", "1"}});
  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());

  fake_.Publish("application", {{"a", "2"}});  // no listener yet: dropped, not waited for
  ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "2"; }));

  Events events;
  client->OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });
  fake_.Publish("application", {{"a", "3"}, {"b", "new"}});
  ASSERT_TRUE(events.Wait(1));
  EXPECT_EQ(events.At(0).Namespace, "application");
  // A Change holds the old value, the new value and the kind. The old value of "a" is "2" and not
  // "1": the dropped event is not merged into this one, which compares with what the client held
  // just before.
  EXPECT_EQ(events.At(0).Changes,
            (std::map<std::string, Change>{{"a", {"2", "3", MODIFY}}, {"b", {"", "new", ADD}}}));
  fake_.DeleteKey("application", "b");
  ASSERT_TRUE(events.Wait(2));
  // Only keys that differ are listed: "a" stays at "3" and is absent, and a deleted key has an
  // empty new value.
  EXPECT_EQ(events.At(1).Changes, (std::map<std::string, Change>{{"b", {"new", "", DELETE}}}));
  // Waiting for two events would also accept more; the exact count shows that the early change
  // from "1" to "2" was not delivered late.
  EXPECT_EQ(events.Size(), 2u);
  (void)client->Stop();  // before `events` goes
}

TEST_F(ClientTest, ASlowListenerHoldsTheNextPoll) {
  fake_.Publish("application", {{"a", "1"}});
  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());
  std::promise<void> release;
  // Once the promise is set, each later wait returns at once, so the listener blocks on the first
  // event but not on the second.
  std::shared_future<void> released = release.get_future().share();
  Events events;
  client->OnConfigChange([&](const ChangeEvent& e) {
    // Recorded before blocking, so that events.Wait(1) tells the test that the listener has been
    // entered.
    events.Add(e);
    released.wait();
  });

  fake_.Publish("application", {{"a", "2"}});
  ASSERT_TRUE(events.Wait(1));  // the listener is now busy
  fake_.Publish("application", {{"a", "3"}});
  // The poller fetches the change, then waits in the hand-over.
  ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "3"; }));
  // The new value is stored before its event is handed over, so reading "3" shows that the fetch
  // is done while the event still waits. From here the count has to stand still.
  const size_t polls = NotificationRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 20 poll intervals
  EXPECT_EQ(NotificationRequests(), polls) << "no poll while the hand-over waits";
  EXPECT_EQ(events.Size(), 1u);

  // Lets the listener return; it then takes the second event, which frees the poller to go on.
  release.set_value();
  ASSERT_TRUE(events.Wait(2));
  EXPECT_EQ(events.At(1).Changes.at("a").NewValue, "3");
  EXPECT_TRUE(Eventually([&] { return NotificationRequests() > polls; }));
  (void)client->Stop();
}

// A failed fetch keeps the namespace's notification id, so the change is
// fetched again at the next poll: no change is lost behind a failing proxy.
TEST_F(ClientTest, BadRepliesChangeNothingAndPollingGoesOn) {
  fake_.Publish("application", {{"a", "1"}});
  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());
  Events events;
  client->OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });

  // The last argument of each fault, 2, is the number of requests it spoils. The third request to
  // that endpoint gets a proper answer, so each case recovers by itself.
  const struct {
    EP endpoint;
    Fault fault;
    const char* name;
  } cases[] = {
      {EP::kConfigs, Fault::Garbage("not json", 2), "configs garbage"},
      {EP::kConfigs, Fault::Status(500, 2), "configs 500"},
      {EP::kConfigs, Fault::Truncated(2), "configs truncated"},
      {EP::kConfigs, Fault::Status(403, 2), "configs 403"},
      {EP::kConfigs, Fault::Status(404, 2), "configs 404"},
      {EP::kConfigs, Fault::Page(502, 2), "configs proxy page"},
      {EP::kConfigs, Fault::Endless(0, 2), "configs endless body"},
      {EP::kNotifications, Fault::Garbage("{\"not\":\"a list\"}", 2), "notifications object"},
      {EP::kNotifications, Fault::Status(500, 2), "notifications 500"},
      {EP::kNotifications, Fault::Status(403, 2), "notifications 403"},
      {EP::kNotifications, Fault::Page(502, 2), "notifications proxy page"},
      {EP::kNotifications, Fault::Endless(0, 2), "notifications endless body"},
      {EP::kNotifications, Fault::Truncated(2), "notifications truncated"},
  };
  int value = 1;
  for (const auto& c : cases) {
    const size_t before = ConfigsRequests();
    fake_.SetFault(c.endpoint, c.fault);
    // Published after the fault is set, so that the fetch this change causes runs into it. Each
    // round publishes the next number: "2" in the first, "3" in the second.
    fake_.Publish("application", {{"a", std::to_string(++value)}});
    // The start publishes "1" and causes no event, so value "2" is event number 1, at index 0. In
    // general value v is event number v - 1, at index v - 2.
    ASSERT_TRUE(events.Wait(static_cast<size_t>(value - 1))) << c.name;
    const ChangeEvent e = events.At(static_cast<size_t>(value - 2));
    // The old value has to be that of the round before. Had a bad reply been stored or a change
    // been lost, the old value would differ or there would be an extra event.
    EXPECT_EQ(e.Changes, (std::map<std::string, Change>{
                             {"a", {std::to_string(value - 1), std::to_string(value), MODIFY}}}))
        << c.name;
    EXPECT_EQ(client->GetAllKeys("application"), std::vector<std::string>{"a"}) << c.name;
    if (c.endpoint == EP::kConfigs) {
      // Two spoiled fetches and the good one make three. Faults on the notifications endpoint are
      // left out, as they hit the poll and not the fetch.
      EXPECT_GE(ConfigsRequests() - before, 3u) << c.name << ": retried after the failure";
    }
  }
  (void)client->Stop();
}

TEST_F(ClientTest, StopEndsAPollTheServiceHoldsOpen) {
  fake_.Publish("application", {{"a", "1"}});
  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());
  // Waits until the service really holds the poll; a Stop before that would not show that an open
  // request is ended.
  ASSERT_TRUE(Eventually([&] { return fake_.Held() == 1; }));
  (void)client->Stop();  // returns well before the 60 s hold ends
  (void)client->Stop();  // a second stop is harmless
}

TEST_F(ClientTest, StopReleasesADeliveryWaitingForTheListener) {
  fake_.Publish("application", {{"a", "1"}});
  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());
  client->WatchUpdate();  // a queue, but nobody takes from it
  fake_.Publish("application", {{"a", "2"}});
  // The value is stored before delivery, so once it can be read the poller is at the hand-over or
  // about to reach it.
  ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "2"; }));
  const size_t polls = NotificationRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 20 poll intervals
  ASSERT_EQ(NotificationRequests(), polls) << "the delivery waits in the hand-over";
  (void)client->Stop();  // the check: Stop returns although nobody takes the event
}

TEST_F(ClientTest, BackupFileServesAStartWhenTheServiceIsDown) {
  fake_.Publish("application", {{"password", "p"}});
  fake_.PublishContent("db.yaml", "x: 1\n");
  // With the local cache on, a successful start writes what it fetched to the backup file, which
  // the later clients read.
  auto first = MakeClient({"application", "db.yaml"}, true);
  ASSERT_FALSE(first->Start());
  (void)first->Stop();
  ASSERT_TRUE(std::filesystem::exists(dir_ / ".demo_default"));

  FakeApollo down;
  ASSERT_GT(down.Start(), 0);
  const std::string dead = down.Address();
  down.Stop();

  auto second = MakeClient({"application", "db.yaml"}, true, dead);
  ASSERT_FALSE(second->Start());
  EXPECT_EQ(second->GetStringValue("application", "password"), "p");
  EXPECT_EQ(second->GetNameSpaceContent("db.yaml"), "x: 1\n");
  EXPECT_EQ(second->GetReleaseKey("db.yaml"), "") << "release keys are not in the file";

  // Without the file, a start that falls back reports the failure to open it.
  std::filesystem::remove(dir_ / ".demo_default");
  auto third = MakeClient({"application"}, true, dead);
  Error err = third->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("open "), std::string::npos) << err.text();

  // With the cache off there is no fallback, so the network error itself is returned. It names the
  // notifications address, as Start asks there before it fetches any namespace.
  auto no_cache = MakeClient({"application"}, false, dead);
  err = no_cache->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Get \"http://" + dead + "/notifications/v2"), std::string::npos)
      << err.text();
}

// A document that does not decode reaches the listener (which keeps its
// record) but never the backup file, so a start from the file gives the last
// configuration that worked.
TEST_F(ClientTest, TheBackupFileHoldsOnlyAConfigurationThatDecodes) {
  fake_.PublishContent("db.yaml", "port: 1\n");
  // The check decides whether a fetched configuration may go to the backup file. It decodes into
  // DbConf, so a document that parses as YAML but does not fit the record is held back too.
  auto client = MakeClient({"db.yaml"}, true, "", &internal::CheckRecord<DbConf>);
  ASSERT_FALSE(client->Start());
  EXPECT_EQ(BackedUp("db.yaml"), "port: 1\n");
  Events events;
  client->OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });

  // The rows build on each other: `backed_up` is the last document so far that decoded. Row two
  // still expects port 1, row three moves the file to port 2, and row four keeps it there although
  // its document holds a readable port 3.
  const struct {
    const char* doc;
    const char* backed_up;  // the backup file's content afterwards
  } cases[] = {
      {"loop: &x [*x]\n", "port: 1\n"},            // an alias cycle
      {"port: [1, 2]\n", "port: 1\n"},             // YAML, but not the record
      {"port: 2\n", "port: 2\n"},                  // good again
      {"a: &a [*a, *a]\nport: 3\n", "port: 2\n"},  // a cycle beside a good key
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    fake_.PublishContent("db.yaml", cases[n].doc);
    // A bad document changes the namespace's content as much as a good one, so each row brings
    // exactly one more event to wait for.
    ASSERT_TRUE(events.Wait(n + 1)) << cases[n].doc;  // delivered after the backup write
    EXPECT_EQ(BackedUp("db.yaml"), cases[n].backed_up) << cases[n].doc;
  }
  (void)client->Stop();

  auto restarted = MakeClient({"db.yaml"}, true, DeadAddress(), &internal::CheckRecord<DbConf>);
  ASSERT_FALSE(restarted->Start());
  DbConf conf;
  ASSERT_FALSE(restarted->Unmarshal(conf));
  // The last document delivered held port 3 beside the cycle; 2 shows that the value came from the
  // file.
  EXPECT_EQ(conf.db.port, 2);
  (void)restarted->Stop();

  // The service still serves the poisoned document: a start takes the backup
  // file rather than end, and keeps it; without the file it ends.
  fake_.PublishContent("db.yaml", "loop: &x [*x]\n");
  auto served = MakeClient({"db.yaml"}, true, "", &internal::CheckRecord<DbConf>);
  metrics::RegisterService();
  const std::string failures = "crontab_config_decode_failures_total ";
  // Reads the counter from the rendered metrics page. The newline in front makes the search match
  // only a line that begins with the name, not a comment line that mentions it. Gives -1 when
  // there is no such line.
  auto counted = [&] {
    const std::string page = metrics::Default().Render();
    const size_t at = page.find("\n" + failures);
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + failures.size() + 1));
  };
  // The counter belongs to the whole process and may already have been raised by earlier clients,
  // so only the difference is checked.
  const double before = counted();
  ASSERT_FALSE(served->Start());
  EXPECT_EQ(counted(), before + 1) << "the start counts the document that did not decode";
  DbConf kept;
  ASSERT_FALSE(served->Unmarshal(kept));
  EXPECT_EQ(kept.db.port, 2);
  EXPECT_EQ(BackedUp("db.yaml"), "port: 2\n");
  (void)served->Stop();
  // The same document with the cache off leaves nothing to fall back on, so the decoding error
  // reaches the caller.
  auto uncached = MakeClient({"db.yaml"}, false, "", &internal::CheckRecord<DbConf>);
  Error err = uncached->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("alias"), std::string::npos) << err.text();
}

TEST_F(ClientTest, AFallbackToTheBackupFileFetchesEveryNamespaceAgain) {
  fake_.Publish("application", {{"a", "old"}});
  fake_.PublishContent("db.yaml", "x: old\n");
  auto first = MakeClient({"application", "db.yaml"}, true);
  ASSERT_FALSE(first->Start());
  (void)first->Stop();

  fake_.Publish("application", {{"a", "new"}});
  fake_.PublishContent("db.yaml", "x: new\n");
  // Spoils a single fetch, and only that of db.yaml. One failed namespace is enough to make the
  // whole start use the file, so "application" also begins with its old value even though the
  // service could deliver it.
  fake_.SetFault(EP::kConfigs, Fault::Status(500, 1).For("db.yaml"));
  auto second = MakeClient({"application", "db.yaml"}, true);
  Events events;
  // Set before Start, because events without a listener are dropped and the fetches that follow
  // the fallback may come at once.
  second->OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });
  ASSERT_FALSE(second->Start()) << "served from the backup file";

  // Both namespaces come back from the file and are then fetched again.
  auto refetched = [&](const std::string& ns, const std::string& key, const std::string& from,
                       const std::string& to) {
    // Searches all events under the lock instead of reading a fixed index, since the order in
    // which the two namespaces are fetched again does not matter.
    std::lock_guard lock(events.mu);
    for (const auto& e : events.seen) {
      auto it = e.Changes.find(key);
      if (e.Namespace == ns && it != e.Changes.end() &&
          it->second == Change{from, to, MODIFY}) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return refetched("application", "a", "old", "new"); }));
  // A namespace such as db.yaml is stored as one key, "content", so a change to its document is a
  // change of that key from the whole old text to the whole new one.
  EXPECT_TRUE(Eventually([&] { return refetched("db.yaml", "content", "x: old\n", "x: new\n"); }));
  EXPECT_EQ(second->GetStringValue("application", "a"), "new");
  EXPECT_EQ(second->GetNameSpaceContent("db.yaml"), "x: new\n");
  (void)second->Stop();

  FakeApollo down;
  ASSERT_GT(down.Start(), 0);
  const std::string dead = down.Address();
  down.Stop();
  // Started against a dead address, so what it serves can only come from the file. This shows that
  // the later fetches were written there too.
  auto third = MakeClient({"application", "db.yaml"}, true, dead);
  ASSERT_FALSE(third->Start());
  EXPECT_EQ(third->GetStringValue("application", "a"), "new") << "the backup file is current";
  EXPECT_EQ(third->GetNameSpaceContent("db.yaml"), "x: new\n");
}

// A service (or a proxy in front of it) that fails at start-up is no start:
// the backup file serves, unchanged, or the start fails.
TEST_F(ClientTest, AServiceFailingAtStartIsNoStartAndLeavesTheBackupFile) {
  fake_.PublishContent("db.yaml", "port: 1\n");
  // Writes the backup file with port 1. The service then moves on to port 2, so each later "port:
  // 1" is known to come from the file.
  auto seed = MakeClient({"db.yaml"}, true);
  ASSERT_FALSE(seed->Start());
  (void)seed->Stop();
  fake_.PublishContent("db.yaml", "port: 2\n");  // what a working service would send

  // These faults carry no request count, unlike those of the polling test, and last until
  // ClearFaults, so a start cannot succeed by trying again.
  const struct {
    const char* name;
    EP endpoint;
    Fault fault;
  } cases[] = {
      {"notifications 502", EP::kNotifications, Fault::Status(502)},
      {"notifications 403", EP::kNotifications, Fault::Status(403)},
      {"notifications proxy page", EP::kNotifications, Fault::Page(502)},
      {"notifications endless body", EP::kNotifications, Fault::Endless()},
      {"notifications endless 502", EP::kNotifications, Fault::Endless(502)},
      {"notifications 304: nothing reported", EP::kNotifications, Fault::Status(304)},
      {"configs 404", EP::kConfigs, Fault::Status(404)},
      {"configs proxy page", EP::kConfigs, Fault::Page(503)},
      {"configs endless body", EP::kConfigs, Fault::Endless()},
  };
  for (const auto& c : cases) {
    fake_.SetFault(c.endpoint, c.fault);
    auto without_backup = MakeClient({"db.yaml"});
    Error err = without_backup->Start();
    EXPECT_TRUE(err) << c.name;
    // The error may name the status but must not quote the page a proxy sent.
    EXPECT_EQ(err.text().find("<html>"), std::string::npos) << err.text();
    EXPECT_TRUE(without_backup->GetAllKeys("db.yaml").empty()) << c.name;

    auto with_backup = MakeClient({"db.yaml"}, true);
    EXPECT_FALSE(with_backup->Start()) << c.name;
    EXPECT_EQ(with_backup->GetNameSpaceContent("db.yaml"), "port: 1\n") << c.name;
    (void)with_backup->Stop();
    EXPECT_EQ(BackedUp("db.yaml"), "port: 1\n") << c.name;
    // Only after `with_backup` has stopped: a client still polling would now fetch port 2 and
    // write it to the file, which the next case expects to hold port 1.
    fake_.ClearFaults();
  }
}

// Every namespace is fetched again at the refresh interval, so a change
// arrives even when no notification reports it (here: no poll at all).
TEST_F(ClientTest, APeriodicRefreshBringsAChangeNoNotificationReported) {
  fake_.Publish("application", {{"a", "1"}});
  // Built by hand, because MakeClient always sets a 10 ms poll interval and offers no refresh
  // interval.
  Conf c;
  c.AppID = "demo";
  c.Cluster = "default";
  c.IP = fake_.Address();
  c.NameSpaceNames = {"application"};
  c.RefreshInterval = std::chrono::milliseconds(20);
  ClientOptions o;
  o.PollInterval = std::chrono::hours(1);  // the loop never polls
  // Added to clients_ so that TearDown stops it.
  clients_.push_back(NewClient(c, o));
  auto client = clients_.back();
  ASSERT_FALSE(client->Start());
  // Start makes its own notifications request, so the count is taken after it; the same count at
  // the end shows that the new value came without a poll.
  const size_t polls = NotificationRequests();
  fake_.Publish("application", {{"a", "2"}});
  EXPECT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "2"; }));
  EXPECT_EQ(NotificationRequests(), polls);
  const std::string last = fake_.Requests(EP::kConfigs).back();
  EXPECT_NE(last.find("releaseKey=rk-"), std::string::npos) << "a refresh is conditional: " << last;
}

// A reply that names another namespace than the one asked for is an error of
// that fetch: nothing is stored, under either name, and the fetch is made
// again at the next poll.
TEST_F(ClientTest, AReplyNamingAnotherNamespaceIsAnErrorAndNothingIsStored) {
  fake_.Publish("application", {{"a", "1"}});
  fake_.Publish("other", {{"x", "planted"}});
  // Spoils one reply only. The start fails on it without asking again, and neither the name asked
  // for nor the one in the reply may hold keys afterwards.
  fake_.SetFault(EP::kConfigs, Fault::Renamed("other", 1));
  auto refused = MakeClient({"application"});
  Error err = refused->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "configs application: the reply names another namespace");
  EXPECT_TRUE(refused->GetAllKeys("application").empty());
  EXPECT_TRUE(refused->GetAllKeys("other").empty());

  auto client = MakeClient({"application"});
  ASSERT_FALSE(client->Start());
  Events events;
  client->OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });
  // Besides a plainly different name, the empty name, another letter case and a trailing space are
  // refused as well: the names have to match exactly.
  for (const char* name : {"other", "", "Application", "application "}) {
    fake_.SetFault(EP::kConfigs, Fault::Renamed(name, 2));
    // The wrong name doubles as the new value, so each round waits for a value that differs from
    // the one before. Two renamed replies are refused and the third fetch stores it.
    fake_.Publish("application", {{"a", name}});
    ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == name; }))
        << "fetched again once the server names the namespace: " << name;
    EXPECT_TRUE(client->GetAllKeys(name).empty() || std::string(name) == "application") << name;
  }
  ASSERT_TRUE(events.Wait(4));
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(events.At(n).Namespace, "application");
  EXPECT_TRUE(client->GetAllKeys("other").empty());
  EXPECT_EQ(client->GetReleaseKey("other"), "");
  (void)client->Stop();
}

// Release keys are the server's text: whatever they hold, they travel as one
// query value, and the ip value after them arrives intact.
TEST_F(ClientTest, AReleaseKeyWithQueryCharactersTravelsIntact) {
  // Each prefix would damage an unescaped query in its own way: "&ip=" would add a second ip
  // value, '#' would cut off the rest as a fragment, '+' would be read as a space and "%41" as the
  // letter A.
  for (const std::string prefix : {"k&ip=6.6.6.6&x=", "a#frag ", "sp ace+plus%41/?="}) {
    // The prefix of the release keys is set when the service is made, so each round needs a
    // service of its own instead of the fixture's.
    FakeApollo fake(FakeApollo::Options{std::chrono::seconds(60), "", "", "", prefix});
    ASSERT_GT(fake.Start(), 0);
    fake.Publish("application", {{"a", "1"}});
    auto client = MakeClient({"application"}, false, fake.Address());
    ASSERT_FALSE(client->Start()) << prefix;
    // Read before the second publication, which gives the namespace a new key. The second fetch
    // has to carry this earlier one.
    const std::string first = fake.ReleaseKey("application");
    EXPECT_EQ(client->GetReleaseKey("application"), first);
    fake.Publish("application", {{"a", "2"}});
    ASSERT_TRUE(Eventually([&] { return client->GetStringValue("application", "a") == "2"; }))
        << prefix;
    (void)client->Stop();
    const auto queries = fake.ConfigsQueries();
    ASSERT_GE(queries.size(), 2u);
    EXPECT_EQ(queries[0], (FakeApollo::ConfigsQuery{"application", "", "10.1.2.3"}));
    EXPECT_EQ(queries[1], (FakeApollo::ConfigsQuery{"application", first, "10.1.2.3"})) << prefix;
  }
}

TEST_F(ClientTest, StartFailsWhenAFetchFails) {
  fake_.Publish("application", {{"a", "1"}});
  // One bad reply is enough: with no backup file, Start gives up at the first failed fetch and
  // does not wait for the next poll.
  fake_.SetFault(EP::kConfigs, Fault::Garbage("<html>", 1));
  auto client = MakeClient({"application"});
  Error err = client->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "configs: reply is not valid JSON");
  EXPECT_TRUE(client->GetAllKeys("application").empty());
}

TEST_F(ClientTest, RequesterStatusRule) {
  fake_.Publish("application", {{"a", "1"}});
  const std::string base = "http://" + fake_.Address() + "/configs/demo/default/";
  HttpRequester req(std::chrono::milliseconds(2000));

  auto ok = req.Request(base + "application?releaseKey=&ip=");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Status, 200);
  EXPECT_NE(ok->Body.find("\"configurations\""), std::string::npos);

  // The key is the current one, so the service answers 304. That counts as success with an empty
  // body, not as an error.
  auto current = req.Request(base + "application?releaseKey=" + fake_.ReleaseKey("application"));
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->Status, 304);
  EXPECT_EQ(current->Body, "");

  // Every other status is an error naming it, whatever the body says; the
  // body is neither read to its end nor quoted.
  const struct {
    Fault fault;
    const char* error_part;
  } failures[] = {
      {Fault::Status(404), "status 404"},
      {Fault::Status(403), "status 403"},
      {Fault::Page(502), "status 502"},
      {Fault::Endless(502), "status 502"},
      {Fault::Endless(), "reply body longer than 4194304 bytes"},
      {Fault::Garbage(std::string((4 << 20) + 1, '{')), "reply body longer than 4194304 bytes"},
  };
  for (const auto& f : failures) {
    fake_.SetFault(EP::kConfigs, f.fault);
    auto got = req.Request(base + "application?releaseKey=");
    ASSERT_FALSE(got.ok()) << f.error_part;
    // Compares the whole text, so the error holds the method, the address and the reason and
    // nothing from the body.
    EXPECT_EQ(got.error().text(), "Get \"" + base + "application?releaseKey=\": " + f.error_part);
  }
  fake_.ClearFaults();
  // Exactly 4194304 bytes are still accepted. The body is not JSON, which does not matter here:
  // the requester looks at status and length and leaves parsing to its caller.
  fake_.SetFault(EP::kConfigs, Fault::Garbage(std::string(4 << 20, '{'), 1));
  auto at_limit = req.Request(base + "application?releaseKey=");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  EXPECT_EQ(at_limit->Body.size(), 4u << 20);

  fake_.SetFault(EP::kConfigs, Fault::Truncated(1));
  // A body that ends early is an error and is not passed on as a shorter reply.
  EXPECT_FALSE(req.Request(base + "application?releaseKey=").ok()) << "truncated body";

  // The answer is delayed by 3000 ms against a limit of 100 ms, so the limit has to end the
  // request.
  HttpRequester quick(std::chrono::milliseconds(100));
  fake_.SetFault(EP::kConfigs, Fault::Delay(std::chrono::milliseconds(3000), 1));
  auto slow = quick.Request(base + "application?releaseKey=");
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("Timeout"), std::string::npos) << slow.error().text();
}

TEST_F(ClientTest, AbortEndsARequestInFlight) {
  // 90 s is longer than the 60 s hold, and both are far longer than the test should take, so it is
  // Abort that ends the request.
  HttpRequester req(std::chrono::milliseconds(90000));
  auto pending = std::async(std::launch::async, [&] {
    return req.Request("http://" + fake_.Address() +
                       "/notifications/v2?appId=a&cluster=b&notifications=%5B%5D");
  });
  // Abort must meet a request that is already open, so the test first waits until the service
  // holds it.
  ASSERT_TRUE(Eventually([&] { return fake_.Held() == 1; }));
  req.Abort();
  auto got = pending.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("client stopped"), std::string::npos);
}

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // Copies the value, since a later setenv may invalidate the pointer from getenv. When the
    // variable was not set, saved_ stays empty and the destructor unsets it again instead of
    // leaving an empty string.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

// Secure and signed access: the fake service over TLS with a certificate of
// an authority made here, and the fake checking access-key signatures.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agollo_access_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces client_, so a test stops the previous client before it calls this again. The local
  // cache is not turned on, so a failure to reach the service shows up as the returned error and
  // is not covered by a backup file.
  Error StartClient(const FakeApollo& fake, const std::string& secret = "") {
    Conf c;
    c.AppID = "demo";
    c.Cluster = "default";
    c.IP = fake.Address();
    c.NameSpaceNames = {"db.yaml"};
    c.Secret = secret;
    ClientOptions o;
    o.PollInterval = std::chrono::milliseconds(10);
    // Stored before Start, so a test can still query and stop the client when the start fails.
    client_ = NewClient(c, o);
    return client_->Start();
  }

  std::filesystem::path dir_;
  std::shared_ptr<Client> client_;
};

// An https:// address is fetched over TLS, trusting the authority that
// CRONTAB_APOLLO_CA_FILE names besides the system's; a certificate that no
// trusted authority signed is refused.
TEST_F(AccessTest, HttpsIsVerifiedAgainstTheConfiguredAuthority) {
  auto certs = testing::MakeTestCertificates(dir_.string(), "apollo");
  // A second, unrelated authority: a client that trusts only this one besides the system's must
  // refuse the service's certificate.
  auto other = testing::MakeTestCertificates(dir_.string(), "other");
  ASSERT_TRUE(certs && other) << "the openssl command failed";
  FakeApollo fake(
      FakeApollo::Options{std::chrono::seconds(60), certs->cert_file, certs->key_file, ""});
  ASSERT_GT(fake.Start(), 0);
  fake.PublishContent("db.yaml", "port: 1\n");
  ASSERT_EQ(fake.Address().rfind("https://127.0.0.1:", 0), 0u);

  ScopedEnv ca("CRONTAB_APOLLO_CA_FILE");
  // The trusted row has to come first: it expects port 1, and its polling check then publishes
  // port 2.
  const struct {
    const char* ca_file;
    bool trusted;
  } cases[] = {
      {certs->ca_file.c_str(), true},
      {other->ca_file.c_str(), false},  // another authority
      {nullptr, false},                 // the system's authorities only
  };
  for (const auto& c : cases) {
    // Set before the client is made, so that it takes effect for this row's client.
    ca.Set(c.ca_file);
    Error err = StartClient(fake);
    EXPECT_EQ(err.ok(), c.trusted) << (c.ca_file ? c.ca_file : "(unset)") << ": " << err.text();
    // A refused certificate leaves the client without any content, not just with an error.
    EXPECT_EQ(client_->GetNameSpaceContent("db.yaml"), c.trusted ? "port: 1\n" : "");
    if (c.trusted) {  // polling goes over TLS too
      fake.PublishContent("db.yaml", "port: 2\n");
      EXPECT_TRUE(
          Eventually([&] { return client_->GetNameSpaceContent("db.yaml") == "port: 2\n"; }));
    }
    (void)client_->Stop();
  }
  const auto got = fake.Requests(EP::kConfigs);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().rfind("/configs/demo/default/db.yaml?", 0), 0u) << got.front();
}

// With a secret, every request carries the access-key signature the service
// checks; a wrong or missing secret is refused (401), and the error names
// neither the secret nor the signature.
TEST_F(AccessTest, RequestsAreSignedWithTheSecret) {
  const std::string secret = "s3cret-access-key";
  FakeApollo fake(FakeApollo::Options{std::chrono::seconds(60), "", "", secret});
  ASSERT_GT(fake.Start(), 0);
  fake.PublishContent("db.yaml", "port: 1\n");

  ASSERT_FALSE(StartClient(fake, secret));
  EXPECT_EQ(client_->GetNameSpaceContent("db.yaml"), "port: 1\n");
  fake.PublishContent("db.yaml", "port: 2\n");  // long polling, signed too
  EXPECT_TRUE(Eventually([&] { return client_->GetNameSpaceContent("db.yaml") == "port: 2\n"; }));
  (void)client_->Stop();
  // Checked after the polled change has arrived, so it covers the notifications requests as well
  // as the fetches.
  EXPECT_EQ(fake.Unauthorized(), 0);

  {
    // The signature's time is the process's clock: an hour off, the service
    // refuses it.
    clock::ScopedClock late(clock::Now() - std::chrono::hours(1));
    Error err = StartClient(fake, secret);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("status 401"), std::string::npos) << err.text();
    (void)client_->Stop();
  }

  for (const std::string& wrong : {std::string("another-secret"), std::string()}) {
    // The empty string in the list stands for a client without a secret, which is the default of
    // StartClient.
    Error err = StartClient(fake, wrong);
    ASSERT_TRUE(err) << "secret \"" << wrong << "\"";
    EXPECT_NE(err.text().find("status 401"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("another-secret"), std::string::npos);
    // "Apollo " is how the value of the Authorization header begins, so its absence shows that the
    // signature was not copied into the error.
    EXPECT_EQ(err.text().find("Apollo "), std::string::npos);
    (void)client_->Stop();
  }
  // One refusal for the late clock and one for each of the two wrong secrets: a start ends at its
  // first refused request and does not repeat it.
  EXPECT_EQ(fake.Unauthorized(), 3);
}

}  // namespace
}  // namespace crontab::agollo
