// Cost of a log line, as ratios to spdlog measured in the same run:
//
//   BM_Log_WrittenLine / BM_Spdlog/JSONLine       a written console line
//   BM_Log_SampledAwayLine / BM_Log_WrittenLine   a line dropped by sampling
//
// Both loggers format a JSON line of the same shape (level, time, caller,
// message of about 60 bytes with one value) and hand it to /dev/null with one
// write call per line. BM_Spdlog/NullSink (spdlog's own null sink, which
// formats nothing and writes nothing) and BM_RawWrite (the write call alone)
// show where the time goes.
//
// The comparison slightly favours spdlog: its pattern neither escapes the
// message for JSON nor cuts the time to four fraction digits, both of which
// our logger does for every line.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string_view>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "pkg/log/log.h"
#include "pkg/log/log_testing.h"

namespace {

namespace log = crontab::log;

// The message with one replacement field, for the formatting loggers, and
// the message alone.
constexpr std::string_view kFormat = "monthly card gift finished for the user, cards given:{}";
constexpr std::string_view kText = kFormat.substr(0, kFormat.size() - 2);
constexpr int kValueBase = 25000;

int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Formats every line with the sink's pattern and writes it to /dev/null.
class DevNullSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> SpdlogWith(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_pattern(
      R"({"lv":"%l","ts":"%Y-%m-%d %H:%M:%S.%f","caller":"%s:%#","msg":"%v"})");
  logger->set_level(spdlog::level::info);
  return logger;
}

void SetUpOurs() {
  log::SetConsoleFdForTesting(DevNull());
  if (auto err = log::Init("", 2); err) std::abort();
}

void BM_RawWrite(benchmark::State& state) {
  const std::string line(130, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
}
BENCHMARK(BM_RawWrite);

// The same logger with the DevNullSink (formats and writes) or with spdlog's
// null sink (neither).
void BM_Spdlog(benchmark::State& state, spdlog::sink_ptr sink) {
  auto logger = SpdlogWith(std::move(sink));
  int i = 0;
  for (auto _ : state) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, kFormat,
                kValueBase + (i++ & 0xffff));
  }
}
BENCHMARK_CAPTURE(BM_Spdlog, JSONLine, std::make_shared<DevNullSink>());
BENCHMARK_CAPTURE(BM_Spdlog, NullSink, std::make_shared<spdlog::sinks::null_sink_mt>());

// Every line differs, so sampling lets each through.
void BM_Log_WrittenLine(benchmark::State& state) {
  SetUpOurs();
  int i = 0;
  for (auto _ : state) log::Info(kText, kValueBase + (i++ & 0xffff));
}
BENCHMARK(BM_Log_WrittenLine);

void BM_Log_WrittenLineInfof(benchmark::State& state) {
  SetUpOurs();
  int i = 0;
  for (auto _ : state) {
    log::Infof(kFormat, kValueBase + (i++ & 0xffff));
  }
}
BENCHMARK(BM_Log_WrittenLineInfof);

// The same line again and again: all but the first 100 and every 100th of
// each second are dropped by sampling.
void BM_Log_SampledAwayLine(benchmark::State& state) {
  SetUpOurs();
  for (auto _ : state) log::Info(kText, kValueBase);
}
BENCHMARK(BM_Log_SampledAwayLine);

// Below the level: nothing but the level check.
void BM_Log_FilteredByLevel(benchmark::State& state) {
  SetUpOurs();
  for (auto _ : state) log::Debug(kText, kValueBase);
}
BENCHMARK(BM_Log_FilteredByLevel);

}  // namespace

BENCHMARK_MAIN();
