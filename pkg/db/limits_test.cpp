// The connection time limits against servers that stop answering: a MariaDB
// server of this test's own, frozen with SIGSTOP or holding a table lock,
// and a black-holed port. Every call must fail within a bounded time with a
// text that says which limit ran out, never hang.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "pkg/db/db.h"
#include "testing/peers/db_faults.h"

namespace crontab::db {
namespace {

using std::chrono::seconds;

// Far above every limit used here; only a hang gets there.
constexpr seconds kBound{20};

// Runs `call` on a thread and waits for it up to kBound; then `release` ends
// the fault, so that a call that hangs (a fault the limits do not cover)
// finishes and its thread is joined. True when `call` finished in time.
bool FinishesInTime(const std::function<void()>& call, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, call);
  const bool in_time = done.wait_for(kBound) == std::future_status::ready;
  release();
  done.get();
  return in_time;
}

class LimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = peers::OwnMariaDB::Start();
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    Close();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  void TearDown() override { server_->Thaw(); }

  static Error InitLog(const std::string& addr, int64_t connect_s, int64_t read_s) {
    return Init(addr, server_->env().Get("user"), server_->env().Get("password"),
                {WithTimeouts(connect_s, read_s, read_s), WithDB({"log"})});
  }

  static peers::OwnMariaDB* server_;
};
peers::OwnMariaDB* LimitsTest::server_ = nullptr;

TEST_F(LimitsTest, OpeningAServerThatDoesNotAnswerEndsAtTheConnectLimit) {
  peers::BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  const struct {
    const char* fault;
    std::string addr;
    std::function<void()> hold, release;
  } cases[] = {
      {"frozen server", server_->Addr(), [] { server_->Freeze(); }, [] { server_->Thaw(); }},
      {"black-holed port", hole.Addr(), [] {}, [&] { hole.Close(); }},
  };
  for (const auto& c : cases) {
    c.hold();
    Error err;
    EXPECT_TRUE(FinishesInTime([&] { err = InitLog(c.addr, 1, 3); }, c.release)) << c.fault;
    ASSERT_TRUE(err) << c.fault;
    const std::string& text = err.text();
    EXPECT_EQ(text.rfind("database log at " + c.addr + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("(no answer within the connect time limit of 1s)"), std::string::npos)
        << text;
    // No statement left; the client library's number is kept under the prefix.
    EXPECT_EQ(err.code(), ErrorCode::kNotSent) << text;
    EXPECT_TRUE(ServerErrorNumber(err).has_value()) << text;
    EXPECT_EQ(text.find(server_->env().Get("password")), std::string::npos) << c.fault;
  }
}

TEST_F(LimitsTest, AStatementTheServerDoesNotAnswerEndsAtTheReadLimit) {
  auto locker = Init(server_->Addr(), server_->env().Get("user"), server_->env().Get("password"),
                     {WithDB({"h5sdk"})});
  ASSERT_FALSE(locker);
  auto engine = Engine("h5sdk");
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  std::shared_ptr<Database> holder = *engine;
  Result<Tx> lock = Error("no lock yet");
  const struct {
    const char* fault;
    std::function<void()> hold, release;
  } cases[] = {
      {"frozen server", [] { server_->Freeze(); }, [] { server_->Thaw(); }},
      {"table lock",
       [&] {
         lock = holder->Begin();
         ASSERT_TRUE(lock.ok());
         ASSERT_TRUE(lock->Exec("LOCK TABLES log.wish_user_log READ").ok());
       },
       [&] {
         if (lock.ok()) {
           EXPECT_TRUE(lock->Exec("UNLOCK TABLES").ok());
         }
       }},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(InitLog(server_->Addr(), 1, 2)) << c.fault;
    auto logEngine = Engine("log");
    ASSERT_TRUE(logEngine.ok()) << c.fault << ": " << logEngine.error().text();
    std::shared_ptr<Database> log = *logEngine;
    c.hold();
    Result<ExecResult> res = ExecResult{};
    EXPECT_TRUE(FinishesInTime(
        [&] { res = log->Exec("UPDATE log.wish_user_log SET login_date_count = 0"); }, c.release))
        << c.fault;
    ASSERT_FALSE(res.ok()) << c.fault;
    EXPECT_NE(res.error().text().find("Lost connection"), std::string::npos) << res.error().text();
    EXPECT_NE(res.error().text().find("(no answer within the read time limit of 2s)"),
              std::string::npos)
        << res.error().text();
    EXPECT_EQ(res.error().code(), ErrorCode::kTimeout) << res.error().text();
    EXPECT_EQ(ServerErrorNumber(res.error()), std::optional<unsigned>(2013));
    // Once the server answers again, the engine serves the next statement on
    // a fresh connection.
    EXPECT_TRUE(log->Query("SELECT 1").ok()) << c.fault;
  }
}

}  // namespace
}  // namespace crontab::db
