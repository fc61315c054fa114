/*
 * Checks the registry, the number format and the service's metrics by comparing rendered text or
 * values read back. Tests of plain families build a Registry of their own, so nothing carries over
 * between them. The last two work on Default(), which keeps what it is given until the process
 * ends, and search its page for single lines instead of comparing the whole. The process series
 * are held against facts about the running test itself.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <ctime>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/service.h"

namespace crontab::metrics {
namespace {

// The whole page is compared, so the order of families and series, the spacing and the escapes all
// count.
TEST(MetricsTest, RendersEachKindAsTheTextFormatWants) {
  const struct {
    const char* name;
    std::function<void(Registry&)> fill;
    std::string want;
  } cases[] = {
      {"counter without labels",
       [](Registry& r) { r.AddCounter("a_total", "Things.").Get().Inc(3); },
       "# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n"},
      {"labelled series in the order made, values escaped",
       [](Registry& r) {
         auto& f = r.AddCounter("b_total", "Back\\slash\nand newline.", {"job", "outcome"});
         f.With({"x", "done"}).Inc();
         // With alone makes the series, which therefore renders as 0. It stays second although x
         // is changed again after it, since the order is that of making.
         f.With({"q\"uote\\back\nline", "failed"});
         f.With({"x", "done"}).Inc(0.5);
       },
       "# HELP b_total Back\\\\slash\\nand newline.\n# TYPE b_total counter\n"
       "b_total{job=\"x\",outcome=\"done\"} 1.5\n"
       "b_total{job=\"q\\\"uote\\\\back\\nline\",outcome=\"failed\"} 0\n"},
      {"gauge: large integer, negative, fraction",
       [](Registry& r) {
         auto& f = r.AddGauge("g", "G.", {"k"});
         f.With({"t"}).Set(1798675200);
         f.With({"n"}).Set(-2);
         f.With({"f"}).Set(0.1);
       },
       "# HELP g G.\n# TYPE g gauge\ng{k=\"t\"} 1798675200\ng{k=\"n\"} -2\ng{k=\"f\"} 0.1\n"},
      {"histogram: cumulative buckets, +Inf, sum, count; a value on a bound counts in it",
       [](Registry& r) {
         auto& h = r.AddHistogram("h_seconds", "H.", {0.5, 1, 2.5}, {"job"}).With({"j"});
         // 0.5 sits on the first bound and counts there, 0.7 falls under 1, and 3 and 100 pass 2.5
         // into +Inf. The slots 1, 1, 0, 2 render as 1, 2, 2, 4.
         for (double v : {0.5, 0.7, 3.0, 100.0}) h.Observe(v);
       },
       "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{job=\"j\",le=\"0.5\"} 1\nh_seconds_bucket{job=\"j\",le=\"1\"} 2\n"
       "h_seconds_bucket{job=\"j\",le=\"2.5\"} 2\nh_seconds_bucket{job=\"j\",le=\"+Inf\"} 4\n"
       "h_seconds_sum{job=\"j\"} 104.2\nh_seconds_count{job=\"j\"} 4\n"},
      {"histogram without labels",
       [](Registry& r) { r.AddHistogram("u_seconds", "U.", {1}).Get(); },
       "# HELP u_seconds U.\n# TYPE u_seconds histogram\nu_seconds_bucket{le=\"1\"} 0\n"
       "u_seconds_bucket{le=\"+Inf\"} 0\nu_seconds_sum 0\nu_seconds_count 0\n"},
      {"callback gauge read at render; a family made twice is the same",
       [](Registry& r) {
         r.AddGaugeFunc("cb", "CB.", [] { return 7.25; });
         r.AddCounter("c_total", "C.").Get().Inc();
         // The second AddCounter finds the same family and Get the same series, so the two calls
         // of Inc add up to 2.
         r.AddCounter("c_total", "C.").Get().Inc();
       },
       "# HELP cb CB.\n# TYPE cb gauge\ncb 7.25\n# HELP c_total C.\n# TYPE c_total counter\n"
       "c_total 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Render(), c.want);
  }
}

TEST(MetricsTest, MisuseOfTheCodeThrows) {
  Registry r;
  r.AddCounter("x_total", "X.", {"a"});
  EXPECT_THROW(r.AddGauge("x_total", "X."), std::logic_error);
  // Making x_total again with the same label is allowed; the throw comes from With, which gets two
  // values for one label name.
  EXPECT_THROW(r.AddCounter("x_total", "X.", {"a"}).With({"1", "2"}), std::logic_error);
  EXPECT_THROW(r.AddHistogram("h", "H.", {2, 1}), std::logic_error);
  // x_total exists as a family without a reader, so a reader under that name is refused.
  EXPECT_THROW(r.AddGaugeFunc("x_total", "X.", [] { return 0.0; }), std::logic_error);
  // A gauge read at scrape time made twice keeps its first reader.
  r.AddGaugeFunc("g", "G.", [] { return 1.0; });
  r.AddGaugeFunc("g", "G.", [] { return 2.0; });
  // The leading newline ties the match to the start of a sample line, and the 1 shows that the
  // second reader was dropped.
  EXPECT_NE(r.Render().find("\ng 1\n"), std::string::npos) << r.Render();
}

// 1e15 is whole and below 2^53, so it is written as an integer. 1.5e300 is whole too but far above
// that limit, so it takes the shortest-text path and gets an exponent.
TEST(MetricsTest, FormatValue) {
  const struct {
    double v;
    const char* want;
  } cases[] = {{0, "0"},          {1e15, "1000000000000000"}, {0.001, "0.001"},
               {1.5e300, "1.5e+300"}, {1.0 / 3, "0.3333333333333333"}, {-0.25, "-0.25"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

// Many threads record while another renders and makes series: no count is
// lost (ThreadSanitizer runs this).
TEST(MetricsTest, ConcurrentRecordingLosesNothing) {
  Registry r;
  auto& c = r.AddCounter("n_total", "N.", {"t"});
  auto& h = r.AddHistogram("d_seconds", "D.", {1}).Get();
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Threads 0 and 2 share the series "0", threads 1 and 3 the series "1", so both the making
      // of a series and the adding to it are contended.
      Counter& mine = c.With({std::to_string(t % 2)});
      for (int i = 0; i < kEach; ++i) {
        mine.Inc();
        // Odd i lands under the bound 1 and even i in +Inf, so each slot gets half of the
        // observations.
        h.Observe(i % 2 ? 0.5 : 2);
      }
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)r.Render();
  });
  for (auto& t : ts) t.join();
  // The joins order all recording before these reads, so relaxed loads see the final values: 4 *
  // 20000 = 80000.
  EXPECT_EQ(c.With({"0"}).Value() + c.With({"1"}).Value(), kThreads * kEach);
  auto s = h.Read();
  EXPECT_EQ(s.cumulative[0], kThreads * kEach / 2u);
  EXPECT_EQ(s.cumulative[1], uint64_t{kThreads * kEach});
  // 40000 pairs of 0.5 and 2 give 100000. The values and their partial sums are exact in a double,
  // so the order in which the threads add does not matter and plain equality holds.
  EXPECT_EQ(s.sum, kThreads * kEach / 2 * 2.5);
}

// The service's families render with every fixed series at 0, including the
// jobs named, and the values recorded.
TEST(MetricsTest, ServiceSeriesExistBeforeAnyRun) {
  RegisterJobs({"wish-reset"});
  const std::string page = Default().Render();
  // The zeros are looked for before this test records a run, because Default() cannot be reset
  // afterwards.
  for (const char* want : {
           "crontab_job_runs_total{job_name=\"wish-reset\",outcome=\"missed\"} 0\n",
           "crontab_job_last_success_timestamp_seconds{job_name=\"wish-reset\"} 0\n",
           "crontab_job_catchups_total{job_name=\"wish-reset\"} 0\n",
           "crontab_gifts_total{outcome=\"already_given\"} 0\n",
           "crontab_report_mails_total{outcome=\"failed\"} 0\n",
           "crontab_config_reloads_total{outcome=\"applied\"} 0\n",
           "crontab_vadi_call_duration_seconds_bucket{le=\"+Inf\"} 0\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  }
  JobStarted("wish-reset", 1798675200);
  JobEnded("wish-reset", kRunDone, 2.5, 1798675202);
  const std::string after = Default().Render();
  EXPECT_NE(after.find("crontab_job_last_success_timestamp_seconds{job_name=\"wish-reset\"} "
                       "1798675202\n"),
            std::string::npos);
  EXPECT_NE(after.find("crontab_job_runs_total{job_name=\"wish-reset\",outcome=\"done\"} 1\n"),
            std::string::npos);
  // 2.5 is above 1 and at most 5, so the bucket with le 5 holds this run.
  EXPECT_NE(after.find("crontab_job_duration_seconds_bucket{job_name=\"wish-reset\",le=\"5\"} 1\n"),
            std::string::npos);
}

// The standard process series, read from /proc at each scrape: the CPU
// seconds as a counter, values of this very process.
TEST(MetricsTest, ProcessSeriesOfThisProcess) {
  RegisterService();
  const std::string page = Default().Render();
  auto value = [&page](const std::string& name) {
    // The newline in front keeps the HELP and TYPE lines from matching. It is also why the number
    // starts at the name's length plus 2: one for the newline, one for the space. stod stops at
    // the end of the line.
    const size_t at = page.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << "\n" << page;
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size() + 2));
  };
  EXPECT_NE(page.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  const double now = static_cast<double>(std::time(nullptr));
  const double started = value("process_start_time_seconds");
  EXPECT_GT(started, now - 3600);
  // time() drops the fraction of the second, so a process started within the current second can
  // appear to lie ahead of now; the extra second allows for that.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // Counts on standard input, output and error being open.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
}

}  // namespace
}  // namespace crontab::metrics
