// The service binary's monthly card gift: the fake configuration service and
// the VADI test peer in this process, the MariaDB server of the test
// fixtures. libfaketime starts the service's clock a few seconds before
// 00:00 on the 1st, so the gift job runs for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "testing/mail/mail_check.h"
#include "tests/e2e/gift_fixture.h"

namespace crontab::e2e {
namespace {

// The run: 1 January 2047 at 00:00 gives December 2046's purchases.
constexpr char kJustBefore[] = "2046-12-31 23:59:57";

// libfaketime and the sanitizer runtimes both interpose on the clock: these
// cases run in the plain build only (see e2e.cmake).
class ScheduledGiftTest : public GiftServiceTest {};

TEST_F(ScheduledGiftTest, GiftsAtMidnightOnTheFirst) {
  const int64_t u = 47010000;
  Payments(u, 3);
  peer_.SetCards(u, 40);
  apollo_.PublishContent("crontab.yaml", Content(peer_.Port()));
  auto p = Start(kJustBefore);
  ASSERT_TRUE(p->WaitOutput("vadi init:")) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitOutput("receivecard " + std::to_string(u + 2) + " map[258:2502]\n",
                            std::chrono::seconds(30)))
      << p->Stdout() << p->Stderr();
  for (int i = 0; i < 100 && LoggedUsers().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(LoggedUsers(), (std::vector<int64_t>{u, u + 1, u + 2}));
  EXPECT_EQ(peer_.Cards(u), 2540);
  EXPECT_EQ(peer_.Gifts().size(), 3u);
  EXPECT_TRUE(peer_.SignErrors().empty());

  p->Signal(SIGTERM);
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  ExpectNoSecret(*p);
}

// SIGTERM while a gift is in flight: the service waits for the answer,
// commits the confirmed gift, starts no further user, and exits with 0.
TEST_F(ScheduledGiftTest, SigtermWhileAGiftIsInFlightKeepsTheConfirmedGiftLogged) {
  const int64_t u = 47020000;
  Payments(u, 3);
  peer_.OnOpDataX(u + 1, VadiPeer::Fault::kHold, 1);
  apollo_.PublishContent("crontab.yaml", Content(peer_.Port()));
  auto p = Start(kJustBefore);
  ASSERT_TRUE(peer_.WaitCalls("OpDataX", 2, std::chrono::seconds(30)))
      << p->Stdout() << p->Stderr();
  ASSERT_TRUE(peer_.server().WaitForRequests(4));  // u+1's OpDataX is held

  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitOutput("receive signal:terminated, server stopping ...")) << p->Stdout();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p->Running()) << "the service did not wait for the gift in flight";
  EXPECT_EQ(peer_.server().ReleaseHeld(), 1u);

  auto status = p->Wait();
  ASSERT_TRUE(status.has_value()) << p->Stdout();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(LoggedUsers(), (std::vector<int64_t>{u, u + 1}));
  EXPECT_EQ(peer_.Calls("GetProp"), 2) << "a user started after the stop";
  ExpectNoSecret(*p);
}

// A run by hand stopped while a gift is in flight: as in the service, the
// confirmed gift is committed, no further user starts, and the run ends with
// status 1 (it did not complete).
TEST_F(ScheduledGiftTest, StoppedRunByHandKeepsTheConfirmedGiftLogged) {
  const int64_t u = 47020000;
  Payments(u, 3);
  peer_.OnOpDataX(u + 1, VadiPeer::Fault::kHold, 1);
  apollo_.PublishContent("crontab.yaml", Content(peer_.Port()));
  auto p = Start("2047-01-01 00:10:00", {}, "", {"run", "card-gift", "--at", "2047-01-01 00:00"});
  ASSERT_TRUE(peer_.WaitCalls("OpDataX", 2, std::chrono::seconds(30)))
      << p->Stdout() << p->Stderr();
  ASSERT_TRUE(peer_.server().WaitForRequests(4));  // u+1's OpDataX is held

  p->Signal(SIGINT);
  for (int i = 0; i < 200 && p->Stderr().find("interrupt: stopping") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(p->Stderr().find("crontab: interrupt: stopping"), std::string::npos) << p->Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p->Running()) << "the run did not wait for the gift in flight";
  EXPECT_EQ(peer_.server().ReleaseHeld(), 1u);

  auto status = p->Wait();
  ASSERT_TRUE(status.has_value()) << p->Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(LoggedUsers(), (std::vector<int64_t>{u, u + 1}));
  EXPECT_EQ(peer_.Calls("GetProp"), 2) << "a user started after the stop";
  ExpectNoSecret(*p);
}

// Stopped a minute before midnight on the last day and started again at
// 00:03 on the 1st: the missed gift and wish reset run once, for 00:00;
// started again at 00:05, nothing runs twice. No Redis: the ledger is the
// file in the working directory.
TEST_F(ScheduledGiftTest, MissedMidnightRunsOnceAfterARestart) {
  const int64_t u = 48030000;
  MonthPayments("4802", "204803", u, 3);
  Exec(
      "INSERT INTO log.wish_user_log (userid, login_date_count) VALUES (?, 5) "
      "ON DUPLICATE KEY UPDATE login_date_count = 5",
      {u});
  apollo_.PublishContent("crontab.yaml", Content(peer_.Port(), "", "true"));
  const std::map<std::string, std::string> env = {{"CRONTAB_CATCHUP", "wish-reset=10m"}};

  auto before = Start("2048-02-29 23:59:00", env);
  StopAfter(*before, "catch-up:");
  EXPECT_TRUE(GiftRows("204803").empty());
  EXPECT_EQ(WishCount(u), 5);

  auto after = Start("2048-03-01 00:03:00", env);
  ASSERT_TRUE(after->WaitOutput("receivecard " + std::to_string(u + 2) + " map[258:2502]\n",
                                std::chrono::seconds(60)))
      << after->Stdout() << after->Stderr();
  ASSERT_TRUE(after->WaitOutput("wish-reset firing 204803010000 done", std::chrono::seconds(60)))
      << after->Stdout();
  StopAfter(*after, "card-gift firing 204803010000 done");
  EXPECT_EQ(GiftRows("204803"), (std::vector<int64_t>{u, u + 1, u + 2}));
  EXPECT_EQ(WishCount(u), 0);
  EXPECT_EQ(peer_.Calls("OpDataX"), 3);

  Exec("UPDATE log.wish_user_log SET login_date_count = 7 WHERE userid = ?", {u});
  auto again = Start("2048-03-01 00:05:00", env);
  StopAfter(*again, "catch-up:");
  EXPECT_NE(again->Stdout().find("catch-up: 0 missed firings started"), std::string::npos)
      << again->Stdout();
  EXPECT_EQ(GiftRows("204803"), (std::vector<int64_t>{u, u + 1, u + 2}));
  EXPECT_EQ(WishCount(u), 7);
  EXPECT_EQ(peer_.Calls("OpDataX"), 3);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.crontab-ledger.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Three instances against one Redis at midnight on the 1st: one set of gift
// rows, one OpDataX per user.
TEST_F(ScheduledGiftTest, ThreeInstancesGiveOnce) {
  const int64_t u = 48050000;
  MonthPayments("4804", "204805", u, 4);
  apollo_.PublishContent("crontab.yaml", Content(peer_.Port(), RedisSection(12)));
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> ps;
  for (int i = 0; i < 3; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    WriteAgolloJson(dirs.back()->path(), apollo_.Address());
    ps.push_back(Start("2048-04-30 23:59:55", {}, dirs.back()->path()));
  }
  int ran = 0, elsewhere = 0;
  for (auto& p : ps) {
    for (int i = 0; i < 600; ++i) {
      const std::string out = p->Stdout();
      if (out.find("gift job done:") != std::string::npos ||
          out.find("card-gift firing 204805010000 runs elsewhere") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string out = p->Stdout();
    ran += out.find("开始跑赠卡啦") != std::string::npos;
    elsewhere += out.find("card-gift firing 204805010000 runs elsewhere") != std::string::npos;
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(elsewhere, 2);
  EXPECT_EQ(GiftRows("204805"), (std::vector<int64_t>{u, u + 1, u + 2, u + 3}));
  EXPECT_EQ(peer_.Calls("OpDataX"), 4);
  for (auto& p : ps) StopAfter(*p, "catch-up:");
}

// A run by hand where the service refuses one user and never confirms
// another fails with status 1, and one alert mail with the counts goes to
// alert_mail_to. Run again with --force, it fails again: no second alert for
// the same firing (the mark is in Redis, shared with every instance).
TEST_F(ScheduledGiftTest, AFailedRunMailsOneAlertPerFiring) {
  const int64_t u = 47030000;
  MonthPayments("2702", "202703", u, 3);
  peer_.OnOpDataX(u + 1, VadiPeer::Fault::kRefuse);
  peer_.OnOpDataX(u + 2, VadiPeer::Fault::kCloseBefore);
  auto smtp = peers::Load("smtp");
  ASSERT_TRUE(smtp.ok()) << smtp.error().text();
  const std::string to = "alert-" + std::to_string(::getpid()) + "@example.test";
  apollo_.PublishContent(
      "crontab.yaml",
      Content(peer_.Port(), RedisSection(13) + "mail:\n  user: " + YamlQuote(smtp->Get("user")) +
                                "\n  pass: " + YamlQuote(smtp->Get("password")) +
                                "\n  host: " + YamlQuote(smtp->Get("host")) +
                                "\n  port: " + smtp->Get("starttls_port") + "\nalert_mail_to: [" +
                                YamlQuote(to) + "]\n"));
  const std::map<std::string, std::string> env = {{"CRONTAB_MAIL_CA_FILE", smtp->Get("ca_file")}};
  // Before the test certificates expire: the mail goes over verified TLS.
  const std::vector<std::string> run = {"run", "card-gift", "--at", "2027-03-01 00:00", "--force"};

  std::string output;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto p = Start("2027-03-01 00:10:00", env, "", run);
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value()) << p->Stderr();
    EXPECT_EQ(*status, 1) << p->Stdout() << p->Stderr();
    ExpectNoSecret(*p);
    EXPECT_EQ(p->Stdout().find(smtp->Get("password")), std::string::npos);
    output += p->Stdout() + p->Stderr();
  }
  EXPECT_EQ(GiftRows("202703"), std::vector<int64_t>{u});
  auto msg = mailcheck::FindMessage(smtp->Get("mail_dir"), to);  // exactly one
  ASSERT_TRUE(msg.ok()) << msg.error().text() << "\n" << output;
  EXPECT_EQ((*msg)["subject"], "crontab: card-gift failed (brivel, firing 2027-03-01 00:00)");
  const std::string body = mailcheck::FromHex((*msg)["parts"][0]["hex"]);
  EXPECT_NE(body.find("2 of 3 users not served (given 1, below limit 0, declined 1, failed 0, "
                      "unconfirmed 1, not logged 0, pending elsewhere 0, already given 0)"),
            std::string::npos)
      << body;
}

TEST_F(GiftServiceTest, UnreachableVadiServiceEndsStartUpWithStatus2) {
  apollo_.PublishContent("crontab.yaml", Content(1));
  auto p = Start("");
  auto status = p->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p->Stdout();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(p->Stderr().find("connection refused"), std::string::npos) << p->Stderr();
  ExpectNoSecret(*p);
}

}  // namespace
}  // namespace crontab::e2e
