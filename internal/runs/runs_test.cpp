// Firing stamps, claims and the ledger against the real Redis of the test
// fixtures and a temporary directory. Each test's keys carry the process id
// in the brand, so runs of the suite never meet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/runs/claim.h"
#include "internal/runs/holder.h"
#include "internal/runs/ledger.h"
#include "internal/runs/runner.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "testing/log/log_capture.h"
#include "pkg/metrics/metrics.h"
#include "testing/peers/peers.h"

namespace crontab::runs {
namespace {

namespace fs = std::filesystem;

TimePoint At(int y, int mo, int d, int h = 0, int mi = 0) {
  return ctime::Time::Date(y, mo, d, h, mi, 0, 0, ctime::Zone::Local()).ToSys();
}

class RunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void SetUp() override {
    ASSERT_TRUE(capture_.InitError().ok());
    auto env = peers::Load("redis");
    ASSERT_TRUE(env.ok()) << env.error().text();
    redis::Options o;
    o.Addr = peers::Addr(*env);
    o.DB = 4;
    redis_ = std::make_shared<redis::Client>(o);
    dir_ = fs::temp_directory_path() / ("crontab-runs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& text) {
    std::ofstream(dir_ / kLedgerFile, std::ios::binary) << text;
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  const std::string brand_ = "test" + std::to_string(::getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  log::LogCapture capture_;
  std::shared_ptr<redis::Client> redis_;
  fs::path dir_;
};

TEST_F(RunsTest, Stamps) {
  EXPECT_EQ(Stamp(At(2047, 1, 1, 0, 3) + std::chrono::seconds(59)), "204701010003");
  EXPECT_EQ(*ParseStamp("204701010003"), At(2047, 1, 1, 0, 3));
  for (const char* bad :
       {"", "20470101000", "2047010100030", "2047-1-01 00", "204702300000", "204701012400",
        "2047010100x3", "299901010800", "\xff\xfe\xfd\xfc\xfb\xfa\xf9"}) {
    EXPECT_FALSE(ParseStamp(bad).ok()) << bad;
  }
}

// The first instance claims a firing; any other finds it taken and it stays
// taken after the run (never deleted). Without Redis, unreachable or with
// claims off, the firing runs here.
TEST_F(RunsTest, OneInstanceClaimsAFiring) {
  const TimePoint f = At(2047, 1, 1);
  EXPECT_EQ(TakeClaim(redis_, true, brand_, "card-gift", f), Claim::kOurs);
  EXPECT_EQ(TakeClaim(redis_, true, brand_, "card-gift", f), Claim::kElsewhere);
  EXPECT_NE(capture_.Text().find("card-gift firing 204701010000 runs elsewhere: claimed by "),
            std::string::npos);
  EXPECT_EQ(TakeClaim(redis_, true, brand_, "wish-reset", f), Claim::kOurs);
  EXPECT_EQ(TakeClaim(redis_, true, brand_, "card-gift", At(2047, 2, 1)), Claim::kOurs);
  auto held = redis_->Get(ClaimKey(brand_, "card-gift", f));
  ASSERT_TRUE(held.ok() && held->has_value());

  redis::Options away;
  away.Addr = "127.0.0.1:1";
  const struct {
    const char* what;
    std::shared_ptr<redis::Client> redis;
    bool enabled;
    const char* logged;
  } cases[] = {
      {"no Redis", nullptr, true, "no Redis configured, runs here"},
      {"unreachable", std::make_shared<redis::Client>(away), true,
       "Redis cannot be reached, runs here"},
      {"claims off", redis_, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TakeClaim(c.redis, c.enabled, brand_, "card-gift", f), Claim::kUnclaimed);
    if (c.logged) {
      EXPECT_NE(capture_.Text().find(c.logged), std::string::npos);
    }
  }
}

TEST_F(RunsTest, ClaimsSetting) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {{nullptr, true}, {"on", true}, {"off", false}, {"0", false}, {"no", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("CRONTAB_CLAIMS", c.value, 1);
    } else {
      unsetenv("CRONTAB_CLAIMS");
    }
    EXPECT_EQ(ClaimsEnabled(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("CRONTAB_CLAIMS");
}

// Both stores keep the latest completed firing per job and never go back.
TEST_F(RunsTest, LedgerKeepsTheLatestFiringPerJob) {
  std::unique_ptr<Ledger> stores[] = {RedisLedger(redis_, brand_), FileLedger(dir_, brand_)};
  for (auto& l : stores) {
    auto none = l->Latest("card-gift");
    ASSERT_TRUE(none.ok()) << none.error().text();
    EXPECT_FALSE(none->has_value());
    ASSERT_FALSE(l->Record("card-gift", At(2047, 2, 1)));
    ASSERT_FALSE(l->Record("card-gift", At(2047, 1, 1)));
    ASSERT_FALSE(l->Record("wish-reset", At(2047, 3, 5)));
    EXPECT_EQ(**l->Latest("card-gift"), At(2047, 2, 1));
    ASSERT_FALSE(l->Record("card-gift", At(2047, 3, 1)));
    EXPECT_EQ(**l->Latest("card-gift"), At(2047, 3, 1));
    EXPECT_EQ(**l->Latest("wish-reset"), At(2047, 3, 5));
    EXPECT_FALSE(l->Latest("fish-rank-daily")->has_value());
  }
  // Another brand's entries are its own.
  EXPECT_FALSE(FileLedger(dir_, "zuno")->Latest("card-gift")->has_value());
}

TEST_F(RunsTest, LedgerFileIsTheOwnersAndReplacedWhole) {
  auto l = FileLedger(dir_, brand_);
  ASSERT_FALSE(l->Record("card-gift", At(2047, 1, 1)));
  ASSERT_FALSE(l->Record("card-gift", At(2047, 2, 1)));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kLedgerFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{kLedgerFile});

  // A directory it cannot write in: an error, and nothing left behind.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  if (::access(dir_.c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_TRUE(l->Record("card-gift", At(2047, 3, 1)));
    EXPECT_EQ(DirEntries(), std::vector<std::string>{kLedgerFile});
  }
  ::chmod(dir_.c_str(), 0700);
}

// Jobs of one minute record at once, each through a ledger of its own (as
// the runner makes them): no record is lost to another's rewrite.
TEST_F(RunsTest, ConcurrentRecordsInTheFileAllStay) {
  const char* jobs[] = {"card-gift", "wish-reset", "fish-rank-daily", "fish-rank-monthly"};
  std::vector<std::thread> threads;
  for (const char* job : jobs) {
    threads.emplace_back([&, job] {
      for (int day = 1; day <= 20; ++day) {
        EXPECT_FALSE(FileLedger(dir_, brand_)->Record(job, At(2047, 1, day)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* job : jobs) EXPECT_EQ(**FileLedger(dir_, brand_)->Latest(job), At(2047, 1, 20));
  EXPECT_EQ(DirEntries(), std::vector<std::string>{kLedgerFile});
}

// Garbage in the file or in Redis is an error of Latest, never a crash, and
// the next Record replaces it.
TEST_F(RunsTest, GarbageIsAnErrorAndReplaced) {
  const std::string key = "\"" + brand_ + ":card-gift\"";
  const std::string files[] = {
      "",
      "{",
      "[]",
      "null",
      std::string("\0\x01\xff{", 4),
      "{" + key + ":12}",
      "{" + key + ":\"2047\"}",
      "{" + key + ":\"204702300000\"}",
      "{" + key + ":\"" + std::string(100000, '9') + "\"}",
      std::string(200000, '['),
  };
  auto l = FileLedger(dir_, brand_);
  for (const std::string& text : files) {
    SCOPED_TRACE(text.substr(0, 40));
    WriteFile(text);
    EXPECT_FALSE(l->Latest("card-gift").ok());
    ASSERT_FALSE(l->Record("card-gift", At(2047, 1, 1)));
    EXPECT_EQ(**l->Latest("card-gift"), At(2047, 1, 1));
  }

  // A FIFO or a directory in the file's place: an error, never a hang, and
  // Record puts a file in its place.
  for (bool fifo : {true, false}) {
    fs::remove_all(dir_ / kLedgerFile);
    ASSERT_EQ(fifo ? ::mkfifo((dir_ / kLedgerFile).c_str(), 0600)
                   : ::mkdir((dir_ / kLedgerFile).c_str(), 0700),
              0);
    EXPECT_FALSE(l->Latest("card-gift").ok());
    if (fifo) {
      ASSERT_FALSE(l->Record("card-gift", At(2047, 1, 1)));
      EXPECT_EQ(**l->Latest("card-gift"), At(2047, 1, 1));
    }
  }
  fs::remove_all(dir_ / kLedgerFile);

  auto r = RedisLedger(redis_, brand_);
  for (const char* value : {"\r\nnot a stamp", "zzzzzzzzzzzz", "9999999999999"}) {
    SCOPED_TRACE(value);
    ASSERT_FALSE(redis_->Set("crontab:ledger:" + brand_ + ":card-gift", value));
    EXPECT_FALSE(r->Latest("card-gift").ok());
    ASSERT_FALSE(r->Record("card-gift", At(2047, 1, 1)));
    EXPECT_EQ(**r->Latest("card-gift"), At(2047, 1, 1));
  }
}

TEST(FiringsTest, LatestFiringWithinAWindow) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  using std::chrono::hours;
  using std::chrono::minutes;
  const struct {
    const char* expr;
    TimePoint now;
    minutes window;
    std::optional<TimePoint> want;
  } cases[] = {
      {"0 0 1 * *", At(2047, 1, 1, 0, 3), hours(6), At(2047, 1, 1)},
      {"0 0 1 * *", At(2047, 1, 1, 6, 0), hours(6), At(2047, 1, 1)},
      {"0 0 1 * *", At(2047, 1, 1, 6, 1), hours(6), std::nullopt},
      {"0 0 1 * *", At(2047, 1, 1, 0, 3), minutes(0), std::nullopt},
      {"0 0 1 * *", At(2047, 1, 1), minutes(0), At(2047, 1, 1)},
      {"0 0 1 * *", At(2046, 12, 31, 23, 59), hours(6), std::nullopt},
      {"0 8 * * *", At(2047, 1, 2, 7, 0), hours(6), std::nullopt},
      {"0 8 * * *", At(2047, 1, 2, 7, 0), hours(24), At(2047, 1, 1, 8, 0)},
      {"0 8 * * *", At(2047, 1, 3, 9, 0), hours(72), At(2047, 1, 3, 8, 0)},
  };
  for (const auto& c : cases) {
    auto s = cron::Parse(c.expr);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(LatestFiring(*s, c.now, c.window), c.want) << c.expr << " " << Stamp(c.now);
  }
  auto monthly = cron::Parse("0 0 1 * *");
  EXPECT_TRUE(IsFiring(*monthly, At(2047, 1, 1)));
  EXPECT_FALSE(IsFiring(*monthly, At(2047, 1, 2)));
  EXPECT_FALSE(IsFiring(*monthly, At(2047, 1, 1) + std::chrono::seconds(1)));
}

TEST(FiringsTest, WindowsSetting) {
  using std::chrono::hours;
  using std::chrono::minutes;
  auto d = Windows(nullptr);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->at("card-gift"), hours(6));
  EXPECT_EQ(d->at("fish-rank-daily"), hours(6));
  EXPECT_EQ(d->at("wish-reset"), minutes(0));
  auto set = Windows("card-gift=2h,wish-reset=30m,fish-rank-daily=0");
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->at("card-gift"), hours(2));
  EXPECT_EQ(set->at("wish-reset"), minutes(30));
  EXPECT_EQ(set->at("fish-rank-daily"), minutes(0));
  EXPECT_EQ(set->at("fish-rank-monthly"), hours(6));
  for (const char* bad :
       {"card-gift", "card-gift=", "card-gift=5", "card-gift=-1h", "card-gift=2d", "gift=1h",
        "card-gift=169h", "card-gift=1h,,", "card-gift=99999999999999999999h"}) {
    EXPECT_FALSE(Windows(bad).ok()) << bad;
  }
}

// Two instances on one Redis: the firing runs once, in the one that claimed
// it. A failed run is recorded too (it came to its end), one cut short is
// not; a thrown one is a failure.
TEST_F(RunsTest, FiringsRunOnceAndSuccessIsRecorded) {
  int runs = 0;
  Job gift{"card-gift", "0 0 1 * *", std::chrono::hours(6), [&](std::stop_token, TimePoint) {
             ++runs;
             return Error();
           }};
  Env a{brand_, true, dir_, [this] { return redis_; }, {}};
  Env b = a;
  const TimePoint f = At(2047, 1, 1);
  EXPECT_EQ(RunFiring(a, gift, f), Outcome::kDone);
  EXPECT_EQ(RunFiring(b, gift, f), Outcome::kElsewhere);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(**RedisLedger(redis_, brand_)->Latest("card-gift"), f);

  Env alone{brand_, true, dir_, nullptr, {}};  // no Redis: the file ledger
  Job failing{"wish-reset", "0 0 * * *", {}, [](std::stop_token, TimePoint) { return Error("db away"); }};
  Job cut{"fish-rank-monthly", "0 8 1 * *", {}, [](std::stop_token, TimePoint) { return ErrUnfinished; }};
  Job throwing{"fish-rank-daily", "0 8 * * *", {}, [](std::stop_token, TimePoint) -> Error {
                 throw std::runtime_error("boom");
               }};
  EXPECT_EQ(RunFiring(alone, failing, f), Outcome::kFailed);
  EXPECT_EQ(RunFiring(alone, throwing, f), Outcome::kFailed);
  EXPECT_EQ(RunFiring(alone, cut, f), Outcome::kFailed);
  EXPECT_NE(capture_.Text().find("fish-rank-daily firing 204701010000 failed:boom"),
            std::string::npos);
  EXPECT_EQ(RunFiring(alone, gift, f), Outcome::kDone);
  auto file = FileLedger(dir_, brand_);
  EXPECT_EQ(**file->Latest("wish-reset"), f);
  EXPECT_FALSE(file->Latest("fish-rank-monthly")->has_value());
  EXPECT_EQ(**file->Latest("card-gift"), f);
}

// A run cut short by the stop gives its claim back, so the catch-up after a
// restart (here: another instance) runs the firing; a finished run keeps
// it, and a claim another process holds is never given back for it.
TEST_F(RunsTest, ARunCutShortByTheStopLeavesTheFiringFree) {
  Error result = ErrUnfinished;
  int runs = 0;
  Job gift{"card-gift", "0 0 1 * *", std::chrono::hours(6), [&](std::stop_token, TimePoint) {
             ++runs;
             return result;
           }};
  Env a{brand_, true, dir_, [this] { return redis_; }, {}};
  Env b = a;
  const TimePoint f = At(2047, 5, 1);
  EXPECT_EQ(RunFiring(a, gift, f), Outcome::kFailed);
  result = Error();
  EXPECT_EQ(RunFiring(b, gift, f), Outcome::kDone);
  EXPECT_EQ(RunFiring(a, gift, f), Outcome::kElsewhere);
  EXPECT_EQ(runs, 2);

  const TimePoint g = At(2047, 6, 1);
  ASSERT_TRUE(*redis_->SetNX(ClaimKey(brand_, "card-gift", g), "other-host:1", kFailureMarkTTL));
  ReleaseClaim(redis_, brand_, "card-gift", g);
  EXPECT_EQ(**redis_->Get(ClaimKey(brand_, "card-gift", g)), "other-host:1");
}

// A failed run is reported to the hook once per job and firing, across
// instances sharing Redis and within one process without it; a success or a
// run cut short by the stop is not reported, and a hook that throws changes
// nothing of the run.
TEST_F(RunsTest, FailuresAreReportedOncePerJobAndFiring) {
  std::vector<std::string> reported;
  auto hook = [&](const Failure& f) {
    reported.push_back(f.job + "@" + Stamp(f.firing) + ":" + f.err.text());
  };
  Error result("db away");
  Job wish{"wish-reset", "0 0 * * *", {}, [&](std::stop_token, TimePoint) { return result; }};
  const TimePoint f = At(2047, 3, 1);
  const TimePoint next = At(2047, 3, 2);

  Env a{brand_, false, dir_, [this] { return redis_; }, hook};
  Env b = a;  // another instance on the same Redis
  EXPECT_EQ(RunFiring(a, wish, f), Outcome::kFailed);
  EXPECT_EQ(RunFiring(b, wish, f), Outcome::kFailed);  // claims off: runs again
  EXPECT_EQ(RunFiring(a, wish, next), Outcome::kFailed);
  result = ErrUnfinished;
  EXPECT_EQ(RunFiring(a, wish, At(2047, 3, 3)), Outcome::kFailed);
  result = Error();
  EXPECT_EQ(RunFiring(a, wish, At(2047, 3, 4)), Outcome::kDone);
  EXPECT_EQ(reported, (std::vector<std::string>{"wish-reset@204703010000:db away",
                                                "wish-reset@204703020000:db away"}));

  reported.clear();
  result = Error("mail server away");
  Env alone{brand_ + "-alone", false, dir_, nullptr, hook};
  EXPECT_EQ(RunFiring(alone, wish, f), Outcome::kFailed);
  EXPECT_EQ(RunFiring(alone, wish, f), Outcome::kFailed);
  EXPECT_EQ(reported, std::vector<std::string>{"wish-reset@204703010000:mail server away"});

  Env throwing{brand_ + "-throwing", false, dir_, nullptr,
               [](const Failure&) { throw std::runtime_error("no mail today"); }};
  EXPECT_EQ(RunFiring(throwing, wish, f), Outcome::kFailed);
  EXPECT_NE(capture_.Text().find("the failure report failed:no mail today"), std::string::npos);
}

// What runs late: within the window it runs for its own time; beyond it,
// not at all. At start-up, the latest firing within a window that has not
// run is caught up, once.
TEST_F(RunsTest, LateFiringsAndCatchUp) {
  std::vector<std::string> ran;
  auto job = [&](const char* name, const char* expr, std::chrono::minutes window) {
    return Job{name, expr, window, [&ran, name](std::stop_token, TimePoint at) {
                 ran.push_back(std::string(name) + "@" + Stamp(at));
                 return Error();
               }};
  };
  const std::vector<Job> jobs = {job("card-gift", "0 0 1 * *", std::chrono::hours(6)),
                                 job("wish-reset", "0 0 * * *", std::chrono::minutes(0)),
                                 job("fish-rank-monthly", "0 8 1 * *", std::chrono::hours(6))};
  Env env{brand_, true, dir_, nullptr, {}};
  const TimePoint midnight = At(2047, 1, 1);

  EXPECT_EQ(RunScheduled(env, jobs[1], midnight, midnight + std::chrono::seconds(2)),
            Outcome::kDone);
  EXPECT_EQ(RunScheduled(env, jobs[1], midnight, At(2047, 1, 1, 0, 3)), Outcome::kMissed);
  EXPECT_EQ(RunScheduled(env, jobs[0], midnight, At(2047, 1, 1, 5, 0)), Outcome::kDone);
  EXPECT_EQ(RunScheduled(env, jobs[0], midnight, At(2047, 1, 1, 6, 1)), Outcome::kMissed);
  EXPECT_EQ(RunScheduled(env, jobs[0], midnight, At(2047, 1, 1, 5, 30)), Outcome::kElsewhere);
  EXPECT_EQ(ran, (std::vector<std::string>{"wish-reset@204701010000", "card-gift@204701010000"}));

  ran.clear();
  Env fresh{brand_ + "-fresh", true, dir_, nullptr, {}};
  auto missed = Missed(fresh, jobs, At(2047, 1, 1, 0, 3));
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].first->name, "card-gift");
  EXPECT_EQ(missed[0].second, midnight);
  EXPECT_EQ(RunFiring(fresh, *missed[0].first, missed[0].second), Outcome::kDone);
  EXPECT_TRUE(Missed(fresh, jobs, At(2047, 1, 1, 0, 5)).empty());
  EXPECT_EQ(Missed(fresh, jobs, At(2047, 1, 1, 8, 1)).size(), 1u);  // the 08:00 report

  WriteFile("{garbage");
  EXPECT_EQ(Missed(fresh, jobs, At(2047, 1, 1, 0, 5)).size(), 1u);
  EXPECT_NE(capture_.Text().find("the ledger cannot be read"), std::string::npos);
}

// The value of one series on the metrics page; -1 when it is not there.
double Series(const std::string& page, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = page.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + head.size()));
}

// Every path counts its firing once under the job's name, with the outcome
// the operator sees: the start and end times, the length, the catch-up.
TEST_F(RunsTest, EveryOutcomeIsCountedForItsJob) {
  Env env{brand_ + "-metrics", true, dir_, nullptr, {}};
  const TimePoint f = At(2047, 2, 1);
  auto job = [](const char* name, Error result) {
    return Job{name, "0 0 1 * *", std::chrono::hours(6), [result](std::stop_token, TimePoint) { return result; }};
  };
  const struct {
    const char* job;
    std::function<Outcome(const Job&)> run;
    const char* outcome;
    bool started, succeeded, failed, caughtUp;
  } cases[] = {
      {"m-done", [&](const Job& j) { return RunFiring(env, j, f); }, "done", true, true, false,
       false},
      {"m-failed", [&](const Job& j) { return RunFiring(env, j, f); }, "failed", true, false, true,
       false},
      {"m-cut", [&](const Job& j) { return RunFiring(env, j, f); }, "unfinished", true, false,
       false, false},
      {"m-late", [&](const Job& j) { return RunScheduled(env, j, f, At(2047, 2, 1, 2, 0)); },
       "done", true, true, false, true},
      {"m-missed", [&](const Job& j) { return RunScheduled(env, j, f, At(2047, 2, 1, 7, 0)); },
       "missed", false, false, false, false},
      {"m-ran",
       [&](const Job& j) {
         (void)RunFiring(env, j, f);  // done, then late again: ran already
         return RunScheduled(env, j, f, At(2047, 2, 1, 2, 0));
       },
       "elsewhere", true, true, false, false},
  };
  const Error results[] = {Error(), Error("db away"), ErrUnfinished, Error(), Error(), Error()};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.job);
    (void)c.run(job(c.job, results[i]));
    const std::string page = metrics::Default().Render();
    const std::string j = std::string("{job_name=\"") + c.job + "\"";
    EXPECT_EQ(Series(page, "crontab_job_runs_total" + j + ",outcome=\"" + c.outcome + "\"}"), 1);
    EXPECT_EQ(Series(page, "crontab_job_last_start_timestamp_seconds" + j + "}") > 0, c.started);
    EXPECT_EQ(Series(page, "crontab_job_last_success_timestamp_seconds" + j + "}") > 0,
              c.succeeded);
    EXPECT_EQ(Series(page, "crontab_job_last_failure_timestamp_seconds" + j + "}") > 0, c.failed);
    EXPECT_EQ(Series(page, "crontab_job_catchups_total" + j + "}") == 1, c.caughtUp);
    if (std::string(c.job) != "m-missed") {
      EXPECT_GE(Series(page, "crontab_job_duration_seconds_count" + j + "}"), 1);
    }
  }
}

// The marks of a job's runs, in both stores: forward only, per job and
// brand, beside the firings (which they leave alone), and garbage reads as
// "never" and is replaced.
TEST_F(RunsTest, LedgerMarksMoveForwardOnly) {
  std::unique_ptr<Ledger> stores[] = {RedisLedger(redis_, brand_), FileLedger(dir_, brand_)};
  for (auto& l : stores) {
    auto none = l->MarksOf("card-gift");
    ASSERT_TRUE(none.ok()) << none.error().text();
    EXPECT_EQ(none->started + none->succeeded + none->failed, 0);
    ASSERT_FALSE(l->Record("card-gift", At(2047, 2, 1)));
    ASSERT_FALSE(l->SetMark("card-gift", Mark::kStarted, 2000.5));
    ASSERT_FALSE(l->SetMark("card-gift", Mark::kSucceeded, 2010.25));
    ASSERT_FALSE(l->SetMark("card-gift", Mark::kStarted, 1000));  // earlier: kept
    ASSERT_FALSE(l->SetMark("wish-reset", Mark::kFailed, 3000));
    auto m = l->MarksOf("card-gift");
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->started, 2000.5);
    EXPECT_EQ(m->succeeded, 2010.25);
    EXPECT_EQ(m->failed, 0);
    EXPECT_EQ(l->MarksOf("wish-reset")->failed, 3000);
    EXPECT_EQ(**l->Latest("card-gift"), At(2047, 2, 1));
  }
  EXPECT_EQ(FileLedger(dir_, "zuno")->MarksOf("card-gift")->started, 0);

  const std::string key = "\"" + brand_ + ":card-gift:marks\"";
  for (const std::string& text : {"{" + key + ":12}", "{" + key + ":{\"started\":\"x\"}}",
                                  "{" + key + ":{\"started\":-5}}"}) {
    SCOPED_TRACE(text);
    WriteFile(text);
    auto m = FileLedger(dir_, brand_)->MarksOf("card-gift");
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->started, 0);
    ASSERT_FALSE(FileLedger(dir_, brand_)->SetMark("card-gift", Mark::kStarted, 7));
    EXPECT_EQ(FileLedger(dir_, brand_)->MarksOf("card-gift")->started, 7);
  }
  auto r = RedisLedger(redis_, brand_);
  ASSERT_FALSE(redis_->Set("crontab:mark:" + brand_ + ":card-gift:failed", "nan"));
  EXPECT_EQ(r->MarksOf("card-gift")->failed, 0);
  ASSERT_FALSE(r->SetMark("card-gift", Mark::kFailed, 9));
  EXPECT_EQ(r->MarksOf("card-gift")->failed, 9);
}

// The job gauges follow the ledger: a run of another process (here: marks
// left in Redis) shows after a refresh, a gauge never moves back, and the
// latest due firing comes from the schedule.
TEST_F(RunsTest, JobGaugesFollowTheLedger) {
  Env env{brand_, true, dir_, [this] { return redis_; }, {}};
  const std::string name = "g-" + std::to_string(::getpid());
  const Job job{name, "0 8 20 * *", std::chrono::hours(6),
                [](std::stop_token, TimePoint) { return Error(); }};
  auto l = RedisLedger(redis_, brand_);
  ASSERT_FALSE(l->SetMark(name, Mark::kStarted, 4000000000));
  ASSERT_FALSE(l->SetMark(name, Mark::kSucceeded, 4000000060));
  ASSERT_FALSE(RefreshJobGauges(env, {job}, At(2047, 3, 25, 12, 0)));
  std::string page = metrics::Default().Render();
  const std::string j = "{job_name=\"" + name + "\"}";
  EXPECT_EQ(Series(page, "crontab_job_last_start_timestamp_seconds" + j), 4000000000);
  EXPECT_EQ(Series(page, "crontab_job_last_success_timestamp_seconds" + j), 4000000060);
  EXPECT_EQ(Series(page, "crontab_job_last_failure_timestamp_seconds" + j), 0);
  EXPECT_EQ(Series(page, "crontab_job_latest_due_timestamp_seconds" + j),
            std::chrono::duration<double>(At(2047, 3, 20, 8, 0).time_since_epoch()).count());

  // A run here marks the ledger too; an older mark elsewhere moves nothing back.
  ASSERT_EQ(RunFiring(env, job, At(2047, 3, 20, 8, 0)), Outcome::kDone);
  EXPECT_GT(l->MarksOf(name)->succeeded, 0);
  ASSERT_FALSE(redis_->Set("crontab:mark:" + brand_ + ":" + name + ":succeeded", "10"));
  ASSERT_FALSE(RefreshJobGauges(env, {job}, At(2047, 3, 25, 12, 0)));
  page = metrics::Default().Render();
  EXPECT_EQ(Series(page, "crontab_job_last_success_timestamp_seconds" + j), 4000000060);
}

// The runner owns every firing's thread: a stop reaches a running firing
// through its token, the stop waits for it within the deadline, and a
// firing that outlives the deadline has its claim given back so another
// instance may take the firing. A firing asked for after the stop does not
// start.
TEST_F(RunsTest, TheRunnerStopsItsFiringsAndGivesBackTheClaimsOfThoseLeft) {
  Env env{brand_, true, dir_, [this] { return redis_; }, {}};
  const TimePoint f = At(2047, 7, 1);
  const TimePoint g = At(2047, 8, 1);
  std::promise<void> heedStarted, stubbornStarted, release;
  std::shared_future<void> released = release.get_future().share();
  // Heeds the stop: returns as soon as it is asked.
  Job heed{"card-gift", "0 0 1 * *", std::chrono::hours(6), [&](std::stop_token stop, TimePoint) {
             heedStarted.set_value();
             while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
             return ErrUnfinished;
           }};
  // Outlives the grace period.
  Job stubborn{"fish-rank-monthly", "0 8 1 * *", std::chrono::hours(6),
               [&](std::stop_token, TimePoint) {
                 stubbornStarted.set_value();
                 released.wait();
                 return Error();
               }};
  std::vector<Outcome> outcomes;
  Mutex mu;
  auto record = [&](Outcome o) {
    MutexLock lock(&mu);
    outcomes.push_back(o);
  };
  {
    Runner runner(env);
    runner.Start(heed, f, record);
    runner.Start(stubborn, g, record);
    heedStarted.get_future().wait();
    stubbornStarted.get_future().wait();
    EXPECT_EQ(runner.Running(), 2);
    ASSERT_TRUE(redis_->Get(ClaimKey(brand_, "card-gift", f))->has_value());
    ASSERT_TRUE(redis_->Get(ClaimKey(brand_, "fish-rank-monthly", g))->has_value());

    EXPECT_FALSE(runner.Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
    // The stopped firing gave its claim back itself; the one still running
    // had it given back by the stop.
    EXPECT_FALSE(redis_->Get(ClaimKey(brand_, "card-gift", f))->has_value());
    EXPECT_FALSE(redis_->Get(ClaimKey(brand_, "fish-rank-monthly", g))->has_value());
    EXPECT_NE(capture_.Text().find("fish-rank-monthly firing 204708010000 still runs after the "
                                   "grace period"),
              std::string::npos)
        << capture_.Text();

    runner.Start(heed, At(2047, 9, 1), record);  // not started: the runner is stopping
    EXPECT_NE(capture_.Text().find("not started: the service is stopping"), std::string::npos);
    release.set_value();
  }  // the destructor waits for the stubborn firing
  MutexLock lock(&mu);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::kDone, Outcome::kFailed}));
}

// A claim is a lease: a run that outlives it keeps it by renewal; once the
// run ended it lapses, and an instance that watched the firing takes it over
// when its holder died (the lease lapsed without the firing in the ledger),
// or leaves it when the holder completed it.
TEST_F(RunsTest, ClaimsAreLeasesRenewedWhileTheRunLivesAndTakenOverWhenTheyLapse) {
  Env env{brand_, true, dir_, [this] { return redis_; }, {}, std::chrono::seconds(3)};
  const TimePoint f = At(2047, 9, 1);
  const std::string key = ClaimKey(brand_, "card-gift", f);
  bool stillOurs = false;
  Job longRun{"card-gift", "0 0 1 * *", std::chrono::hours(6),
              [&](std::stop_token, TimePoint) {
                std::this_thread::sleep_for(std::chrono::seconds(5));  // past one lease
                auto held = redis_->Get(key);
                stillOurs = held.ok() && held->has_value() && **held == ProcessHolder();
                return Error();
              }};
  EXPECT_EQ(RunFiring(env, longRun, f), Outcome::kDone);
  EXPECT_TRUE(stillOurs);

  // A dead instance's claim: the watcher takes the firing over once it lapsed.
  const TimePoint g = At(2047, 10, 1);
  ASSERT_TRUE(*redis_->SetNX(ClaimKey(brand_, "card-gift", g), "gone-host:1:1",
                             std::chrono::seconds(3)));
  int ran = 0;
  Job gift{"card-gift", "0 0 1 * *", std::chrono::hours(24 * 7),
           [&](std::stop_token, TimePoint) {
             ++ran;
             return Error();
           }};
  clock::ScopedClock at(g + std::chrono::minutes(1));
  EXPECT_EQ(RunFiring(env, gift, g), Outcome::kElsewhere);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WatchClaimed(env, gift, g, {}), Outcome::kDone);
  EXPECT_EQ(ran, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(capture_.Text().find("its claim lapsed before the firing completed; taking it over"),
            std::string::npos);

  // A live instance that completes it: the watcher leaves it.
  const TimePoint h = At(2047, 11, 1);
  ASSERT_TRUE(*redis_->SetNX(ClaimKey(brand_, "card-gift", h), "live-host:1:1",
                             std::chrono::seconds(30)));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(RedisLedger(redis_, brand_)->Record("card-gift", h).ok());
  });
  EXPECT_EQ(WatchClaimed(env, gift, h, {}), Outcome::kElsewhere);
  other.join();
  EXPECT_EQ(ran, 1);

  // The stop ends a watch at once.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(WatchClaimed(env, gift, h + std::chrono::hours(24 * 30), stop.get_token()),
            Outcome::kElsewhere);
}

// A holder's liveness: this process runs; a process that ended is gone,
// whether or not its pid came back; another host's is unknown; a run whose
// heartbeat lapsed is gone although its process runs.
TEST_F(RunsTest, HoldersAreAliveWhileTheirProcessOrHeartbeatIs) {
  EXPECT_EQ(ProcessLiveness(ProcessHolder()), Liveness::kAlive);
  EXPECT_EQ(ProcessOf(ProcessHolder() + "/abc"), ProcessHolder());
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string host = ProcessHolder().substr(0, ProcessHolder().find(':'));
  EXPECT_EQ(ProcessLiveness(host + ":" + std::to_string(child) + ":123/r"), Liveness::kGone);
  const std::string self = ProcessHolder();
  EXPECT_EQ(ProcessLiveness(self.substr(0, self.rfind(':')) + ":1"), Liveness::kGone);
  EXPECT_EQ(ProcessLiveness("another-host.example:42:77/r"), Liveness::kUnknown);
  EXPECT_EQ(ProcessLiveness("garbage"), Liveness::kUnknown);

  const std::string run = NewRunHolder();
  EXPECT_NE(run, NewRunHolder());
  EXPECT_EQ(RunLiveness(run, nullptr), Liveness::kAlive);  // its process runs
  {
    Heartbeat beat(redis_, run, std::chrono::seconds(3));
    EXPECT_EQ(RunLiveness(run, redis_), Liveness::kAlive);
  }
  EXPECT_EQ(RunLiveness(run, redis_), Liveness::kGone);  // the run ended
  EXPECT_EQ(RunLiveness("another-host.example:42:77/r", redis_), Liveness::kGone);
}

}  // namespace
}  // namespace crontab::runs
