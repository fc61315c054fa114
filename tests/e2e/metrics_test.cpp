// The service's operator listener from outside: the binary with a
// `metrics.addr`, the fake configuration service and the VADI test peer in
// this process, the MariaDB server of the test fixtures, and a real
// Prometheus server (Debian's, not under libfaketime) that scrapes it.
// libfaketime starts the service's clock a few seconds before 00:00 on the
// 1st, so the card gift runs for real.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/mail/mail_check.h"
#include "testing/prometheus/promtool.h"
#include "tests/e2e/gift_fixture.h"

namespace crontab::e2e {
namespace {

// The run: 1 June 2048 at 00:00 (Asia/Shanghai) gives May 2048's purchases.
constexpr char kJustBefore[] = "2048-05-31 23:59:56";
constexpr int64_t kFiring = 2474553600;  // 2048-06-01 00:00 +08:00
constexpr int64_t kFirstUser = 48050000;

// A loopback port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(30, 0);
  c.set_url_encode(false);  // the paths here are escaped already
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

// What a real Prometheus (Debian's, on the real clock, with a plain scrape
// configuration of job "crontab") answers for `query` once it has scraped
// the listener on `port` and the value is above 0; 0 when it never is.
double ScrapedValue(int port, const std::string& query) {
  const int promPort = freePort();
  TempDir promDir;
  std::ofstream(promDir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
      << "  - job_name: crontab\n    static_configs:\n      - targets: "
         "['127.0.0.1:"
      << port << "']\n";
  Process prom({testing::kPrometheus, "--config.file=" + promDir.path() + "/prometheus.yml",
                "--storage.tsdb.path=" + promDir.path() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               promDir.path());
  std::string escaped;
  for (unsigned char c : query) {
    if (std::isalnum(c) || c == '_') {
      escaped += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    }
  }
  double seen = 0;
  for (int i = 0; i < 240 && seen == 0 && prom.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Reply r = get(promPort, "/api/v1/query?query=" + escaped);
    if (r.status != 200) continue;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") continue;
    const auto& result = j["data"]["result"];
    if (result.is_array() && !result.empty())
      seen = std::stod(result[0]["value"][1].get<std::string>());
  }
  EXPECT_GT(seen, 0) << get(promPort, "/api/v1/targets").body << prom.Stderr();
  prom.Signal(SIGTERM);
  EXPECT_TRUE(prom.Wait(std::chrono::seconds(30)).has_value());
  return seen;
}

class MetricsServiceTest : public GiftServiceTest {
 protected:
  std::string MetricsContent(const std::string& metricsAddr) {
    return Content(peer_.Port(), "metrics:\n  addr: " + YamlQuote(metricsAddr) + "\n");
  }

  void Stop(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << p.Stdout();
    EXPECT_EQ(*status, 0);
  }

  // Nothing of the configuration, no secret and no user id in `text`.
  void ExpectNothingConfigured(const std::string& text) {
    std::vector<std::string> hidden = {kKey, kApp, db_.Get("password"), db_.Get("port"),
                                       std::to_string(peer_.Port())};
    for (int i = 0; i < 3; ++i) hidden.push_back(std::to_string(kFirstUser + i));
    for (size_t i = 0; i < hidden.size(); ++i) {
      EXPECT_EQ(text.find(hidden[i]), std::string::npos) << "the page shows hidden text #" << i;
    }
  }
};

class ScheduledMetricsTest : public MetricsServiceTest {};

// The card gift runs at its hour; the live page passes promtool, counts the
// run and the gifts, shows no setting; Prometheus scrapes it and answers the
// query for the job's last success with the run's time.
TEST_F(ScheduledMetricsTest, PrometheusScrapesTheLastSuccessOfARun) {
  MonthPayments("4805", "204806", kFirstUser, 3);
  const int port = freePort();
  ASSERT_GT(port, 0);
  apollo_.PublishContent("crontab.yaml", MetricsContent("127.0.0.1:" + std::to_string(port)));
  auto p = Start(kJustBefore);
  ASSERT_TRUE(p->WaitOutput("metrics listener on port")) << p->Stdout() << p->Stderr();
  // The listener starts just before the scheduler.
  Reply health;
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    health = get(port, "/healthz");
    if (health.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(health.body, "ok\n");
  Reply ready = get(port, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  ASSERT_TRUE(p->WaitOutput("card-gift firing 204806010000 done", std::chrono::seconds(60)))
      << p->Stdout() << p->Stderr();

  Reply page = get(port, "/metrics");
  ASSERT_EQ(page.status, 200);
  for (const char* want : {
           "crontab_build_info{version=\"crontab 1.1.0\"} 1\n",
           "crontab_job_runs_total{job_name=\"card-gift\",outcome=\"done\"} 1\n",
           "crontab_job_runs_total{job_name=\"fish-rank-daily\",outcome=\"done\"} 0\n",
           "crontab_gifts_total{outcome=\"given\"} 3\n",
           "crontab_vadi_calls_in_flight_max ",
           "crontab_vadi_call_duration_seconds_count ",
           "crontab_db_connections_open ",
       }) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want << "\n" << page.body;
  }
  ExpectNothingConfigured(page.body);
  auto lint = testing::CheckWithPromtool(page.body);
  ASSERT_TRUE(lint.ran) << lint.output;
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  // Prometheus itself, on the real clock, with a plain scrape configuration:
  // the series name their job in `job_name`, so the scrape's own `job` label
  // stays the target's.
  const double seen = ScrapedValue(
      port, "crontab_job_last_success_timestamp_seconds{job_name=\"card-gift\",job=\"crontab\"}");
  EXPECT_GE(seen, kFiring);
  EXPECT_LT(seen, kFiring + 120);
  Stop(*p);
}

// An address already in use: one clear line at start-up, and the service
// runs on (its jobs matter more than their metrics).
TEST_F(MetricsServiceTest, BusyAddressIsReportedAndTheServiceRunsOn) {
  httplib::Server holder;
  const int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  apollo_.PublishContent("crontab.yaml", MetricsContent("127.0.0.1:" + std::to_string(port)));
  auto p = Start("");
  ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
  for (int i = 0; i < 100 && p->Stderr().find("cannot listen") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(p->Stderr().find("crontab: metrics listener: cannot listen on 127.0.0.1:" +
                             std::to_string(port)),
            std::string::npos)
      << p->Stderr();
  EXPECT_TRUE(p->Running());
  Stop(*p);
}

// A published configuration whose database password is wrong, while no job
// runs: the service refuses it and runs on with the last good one; /readyz
// answers 503 naming the refused release (no address, no value) until a good
// one is published; an alert mail goes out; the backup file never holds the
// refused document, and holds the next good one.
TEST_F(MetricsServiceTest, RefusedReloadKeepsTheLastGoodConfiguration) {
  auto smtp = peers::Load("smtp");
  ASSERT_TRUE(smtp.ok()) << smtp.error().text();
  WriteAgolloJson(dir_, apollo_.Address(), /*localCache=*/true);
  const std::string backup = dir_ + "/.crontab_default";
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string alertTo = "refused-" + std::to_string(port) + "@example.test";
  const std::string extra = "metrics:\n  addr: " + YamlQuote("127.0.0.1:" + std::to_string(port)) +
                            "\nmail:\n  user: " + YamlQuote(smtp->Get("user")) +
                            "\n  pass: " + YamlQuote(smtp->Get("password")) +
                            "\n  host: localhost\n  port: " + smtp->Get("starttls_port") +
                            "\nalert_mail_to:\n  - " + YamlQuote(alertTo) + "\n";
  const std::string good = Content(peer_.Port(), extra);
  std::string bad = good;
  const std::string password = "password: " + YamlQuote(db_.Get("password"));
  bad.replace(bad.find(password), password.size(), "password: \"not-the-password\"");

  apollo_.PublishContent("crontab.yaml", good);
  auto p = Start("", {{"CRONTAB_MAIL_CA_FILE", smtp->Get("ca_file")}});
  ASSERT_TRUE(p->WaitOutput("metrics listener on port")) << p->Stdout() << p->Stderr();
  auto readyzIs = [&](int status) {
    Reply r;
    for (int i = 0; i < 200 && r.status != status; ++i) {
      r = get(port, "/readyz");
      if (r.status != status) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  };
  EXPECT_EQ(readyzIs(200).status, 200);
  EXPECT_NE(testfiles::ReadFile(backup).find(db_.Get("password")), std::string::npos);

  apollo_.PublishContent("crontab.yaml", bad);
  Reply refused = readyzIs(503);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("refused (mysql_log cannot be opened)"), std::string::npos)
      << refused.body;
  EXPECT_EQ(refused.body.find("not-the-password"), std::string::npos) << refused.body;
  ExpectNothingConfigured(refused.body);
  nlohmann::json alert;
  for (int i = 0; i < 100; ++i) {
    auto msg = mailcheck::FindMessage(smtp->Get("mail_dir"), alertTo);
    if (msg.ok()) {
      alert = *msg;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(alert.value("subject", ""), "") << "no alert mail\n" << p->Stdout();
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(testfiles::ReadFile(backup).find("not-the-password"), std::string::npos);
  Reply page = get(port, "/metrics");
  EXPECT_NE(page.body.find("crontab_config_reloads_total{outcome=\"failed\"} 1\n"),
            std::string::npos)
      << page.body;

  apollo_.PublishContent("crontab.yaml", good + "fish_send_money: 777\n");
  Reply ready = readyzIs(200);
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(testfiles::ReadFile(backup).find("fish_send_money: 777"), std::string::npos);
  EXPECT_EQ(testfiles::ReadFile(backup).find("not-the-password"), std::string::npos);
  EXPECT_EQ(p->Stdout().find("not-the-password"), std::string::npos);
  EXPECT_EQ(p->Stderr().find("not-the-password"), std::string::npos);
  Stop(*p);
}

// The job gauges are the ledger's: a run by hand before the service starts
// shows in the service's gauges (and in Prometheus), with the job's latest
// due firing beside it; a restart keeps them.
TEST_F(MetricsServiceTest, JobGaugesSurviveRestartsAndShowRunsByHand) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  apollo_.PublishContent("crontab.yaml", MetricsContent("127.0.0.1:" + std::to_string(port)));
  const double before = static_cast<double>(std::time(nullptr));
  {
    auto byHand = Start("", {}, "", {"run", "wish-reset"});
    auto status = byHand->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << byHand->Stdout() << byHand->Stderr();
    ASSERT_EQ(*status, 0) << byHand->Stdout() << byHand->Stderr();
  }
  const std::string success = "crontab_job_last_success_timestamp_seconds{job_name=\"wish-reset\"}";
  const std::string due = "crontab_job_latest_due_timestamp_seconds{job_name=\"wish-reset\"}";
  auto valueOf = [](const std::string& page, const std::string& series) {
    const size_t at = page.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + series.size() + 2));
  };
  // Today's 00:00 in the service's zone (Asia/Shanghai, +08:00).
  const double midnight = std::floor((before + 8 * 3600) / 86400) * 86400 - 8 * 3600;

  double first = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "restart");
    auto p = Start("");
    ASSERT_TRUE(p->WaitOutput("metrics listener on port")) << p->Stdout() << p->Stderr();
    double seen = 0;
    std::string page;
    for (int i = 0; i < 100 && seen <= 0; ++i) {
      page = get(port, "/metrics").body;
      seen = valueOf(page, success);
      if (seen <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(seen, before) << page;
    EXPECT_LE(seen, before + 120) << page;
    EXPECT_EQ(valueOf(page, due), midnight) << page;
    if (round == 0) {
      first = seen;
      EXPECT_EQ(ScrapedValue(port, success), seen);
    } else {
      EXPECT_EQ(seen, first) << "the restart lost the ledger's success time";
    }
    Stop(*p);
  }
}

}  // namespace
}  // namespace crontab::e2e
