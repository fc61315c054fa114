// The service's path through the package functions: StartAndUnmarshalOnChange
// of EntityServer against the fake configuration service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "agollo/agollo.h"
#include "configs/entity_fields.h"
#include "testing/apollo/fake_apollo.h"

namespace crontab::agollo {
namespace {

using configs::EntityServer;
using testing::FakeApollo;

// CRONTAB_SOURCE_DIR must be set, since a std::string cannot be built from the null that getenv
// otherwise returns. A file that does not open gives an empty document.
std::string ExampleDocument() {
  std::ifstream in(std::string(getenv("CRONTAB_SOURCE_DIR")) + "/examples/crontab.yaml");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the service keeps: the record under its lock, and the events seen.
struct Target {
  // Guards conf alone; events has its own mutex, so waiting for an event does not hold up a reader
  // of the record.
  std::shared_mutex rw;
  EntityServer conf;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ChangeEvent, std::string>> events;  // event, error text

  // Returns a copy made under the shared lock, so a test can go on checking it while a later
  // change replaces conf.
  EntityServer Get() {
    std::shared_lock lock(rw);
    return conf;
  }
  // Waits until at least n events have been recorded since the start, and returns false after five
  // seconds. The predicate also covers events that arrived before the call.
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
  }
};

class StartTest : public ::testing::Test {
 protected:
  // The fake must be running before its address goes into agollo_ip, and the environment must be
  // complete before a test calls StartTarget. Unsetting agollo_cluster keeps a value from the
  // caller's shell out of the test.
  void SetUp() override {
    ASSERT_GT(fake_.Start(), 0);
    setenv("agollo_appid", "crontab", 1);
    setenv("agollo_ip", fake_.Address().c_str(), 1);
    setenv("agollo_namespaces", "crontab.yaml", 1);
    setenv("agollo_tagname", "yaml", 1);
    setenv("agollo_onenamespacemode", "yes", 1);
    unsetenv("agollo_cluster");
    ClientOptions opts;
    // Short, so that a published change is noticed well within the five seconds WaitEvents allows.
    opts.PollInterval = std::chrono::milliseconds(10);
    SetDefaultOptions(opts);
  }
  void TearDown() override {
    (void)Stop();
    fake_.Stop();
  }

  // The initial load fills t.conf directly; later changes come through the two callbacks, one
  // recording the event with its error text, the other replacing the record. Both hold t by
  // reference.
  Error StartTarget(Target& t) {
    return StartAndUnmarshalOnChange<EntityServer>(
        t.conf,
        [&t](const ChangeEvent& e, Error err) {
          std::lock_guard lock(t.mu);
          t.events.emplace_back(e, err.text());
          t.cv.notify_all();
        },
        [&t](EntityServer&& fresh) {
          // Exclusive, so that Get cannot copy a record that is only partly moved in.
          std::unique_lock lock(t.rw);
          t.conf = std::move(fresh);
        });
  }

  FakeApollo fake_;
  Target t;  // outlives the listener: TearDown stops the client first
};

TEST_F(StartTest, LoadsTheDocumentThenFollowsChanges) {
  fake_.PublishContent("crontab.yaml", ExampleDocument());
  ASSERT_FALSE(StartTarget(t)) << "start";

  EntityServer c = t.Get();
  EXPECT_EQ(c.Brand.Tag, "brivel");
  EXPECT_EQ(c.Log.Level, 2);
  ASSERT_TRUE(c.MySQLLog.has_value());
  EXPECT_EQ(c.MySQLLog->Database, "log");
  EXPECT_EQ(c.VAdi.App, "10001");
  EXPECT_EQ(c.FishRankMailTo, (std::vector<std::string>{"ops@example.com", "finance@example.com"}));
  EXPECT_EQ(c.AlertMailTo, (std::vector<std::string>{"oncall@example.com"}));
  ASSERT_TRUE(c.Metrics.has_value());
  EXPECT_EQ(c.Metrics->Addr, "127.0.0.1:9469");
  EXPECT_EQ(c.MySQLLog->ConnectTimeout, 5);
  EXPECT_EQ(c.MySQLLog->ReadTimeout, 30);
  EXPECT_EQ(c.MysqlExt->WriteTimeout, 30);
  EXPECT_TRUE(t.events.empty()) << "the initial load is not an event";

  // A change without mysql_ext and mail port: the section goes, the port is 465.
  fake_.PublishContent("crontab.yaml", "brand:\n  tag: zuno\nmail:\n  host: smtp\n");
  ASSERT_TRUE(t.WaitEvents(1));
  // Read as soon as the event is seen, so this relies on the fresh record being stored before the
  // event is reported.
  c = t.Get();
  EXPECT_EQ(c.Brand.Tag, "zuno");
  EXPECT_FALSE(c.MysqlExt.has_value());
  EXPECT_EQ(c.Mail.Port, 465);
  EXPECT_EQ(c.Mail.Host, "smtp");
  std::lock_guard lock(t.mu);
  EXPECT_EQ(t.events[0].first.Namespace, "crontab.yaml");
  // The document arrives as a single value under the key "content", so editing several fields is
  // still one MODIFY.
  EXPECT_EQ(t.events[0].first.Changes.at("content").ChangeType, MODIFY);
  EXPECT_EQ(t.events[0].second, "");
}

TEST_F(StartTest, ABadChangeKeepsTheRecordAndReportsTheError) {
  fake_.PublishContent("crontab.yaml", "http: 80\nbrand:\n  tag: brivel\n");
  ASSERT_FALSE(StartTarget(t));

  const struct {
    const char* doc;
    const char* error_part;
  } cases[] = {
      {"http: \"80\"\n", "'http' expected type 'int'"},
      {"brand: [unclosed\n", "namespace crontab.yaml: yaml"},
      {"just a text\n", "not a mapping"},
  };
  // Events accumulate over the cases, so the third bad document has to wait for a total of three.
  size_t n = 0;
  for (const auto& c : cases) {
    fake_.PublishContent("crontab.yaml", c.doc);
    ASSERT_TRUE(t.WaitEvents(++n)) << c.doc;
    {
      // The block releases mu before Get takes the record's lock, so the two are not held together
      // here.
      std::lock_guard lock(t.mu);
      EXPECT_NE(t.events.back().second.find(c.error_part), std::string::npos)
          << c.doc << " gave " << t.events.back().second;
    }
    // Both values come from the good document published before the start; none of the bad ones may
    // alter them, not even in part.
    EXPECT_EQ(t.Get().Http, 80) << c.doc;
    EXPECT_EQ(t.Get().Brand.Tag, "brivel") << c.doc;
  }
}

TEST_F(StartTest, StartFailsWhenTheFirstDocumentDoesNotDecode) {
  fake_.PublishContent("crontab.yaml", "log:\n  level: high\n");
  Error err = StartTarget(t);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("'log.level'"), std::string::npos) << err.text();
  // A failed start must leave the target as it was constructed, with no fields from the refused
  // document.
  EXPECT_EQ(t.Get(), EntityServer{});
}

}  // namespace
}  // namespace crontab::agollo
