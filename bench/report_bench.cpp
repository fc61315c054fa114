// Cost of the ranking report for 100,000 users, as a ratio to a baseline
// measured in the same run:
//
//   BM_RankingReport / BM_Base64Baseline
//
// BM_RankingReport builds the CSV with the ranking job's own writer and
// composes the whole message into bytes (headers, quoted-printable HTML
// body, base64 attachment) with tools::ComposeMail, as a send does.
// BM_Base64Baseline is OpenSSL's EVP_EncodeBlock over the same CSV bytes:
// the least any composer must do. BM_RankingCsv and BM_ComposeRankingMail
// time the two halves of the report on their own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "api/fish_rank.h"
#include "tools/mail.h"

namespace {

namespace tools = crontab::tools;

constexpr int kRows = 100000;

const std::vector<crontab::models::FishR>& Rows() {
  static const std::vector<crontab::models::FishR> rows = [] {
    std::vector<crontab::models::FishR> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      // Highest amount first, as the query orders them; every amount is far
      // above a zero threshold.
      rows.push_back({{}, 100000000 + int64_t{i} * 7919 % 90000000, 5000000 - int64_t{i} * 37});
    }
    return rows;
  }();
  return rows;
}

const std::string& RankingCsv() {
  static const std::string csv = crontab::api::RankingCSV(Rows(), 0);
  return csv;
}

void BM_Base64Baseline(benchmark::State& state) {
  const std::string& csv = RankingCsv();
  std::string out(4 * ((csv.size() + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(csv.data()),
                            static_cast<int>(csv.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_Base64Baseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

const tools::Mail& RankingMailWithoutAttachment() {
  static const std::string subject = "202312月捕鱼排行统计";
  static const tools::Mail mail{
      {"ops@example.com", "boss@example.com"}, subject, subject, "20240101-fishranking.csv", ""};
  return mail;
}

// What the report job does for its rows: build the CSV, compose the mail.
void BM_RankingReport(benchmark::State& state) {
  tools::Mail mail = RankingMailWithoutAttachment();
  size_t size = 0;
  for (auto _ : state) {
    mail.AttachmentBody = std::string();  // the job builds one CSV at a time
    mail.AttachmentBody = crontab::api::RankingCSV(Rows(), 0);
    auto bytes = tools::ComposeMail("mailer@example.com", mail, std::time(nullptr));
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().text().c_str());
      break;
    }
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.counters["message_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(RankingCsv().size()));
}
BENCHMARK(BM_RankingReport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The two halves of BM_RankingReport on their own.
void BM_RankingCsv(benchmark::State& state) {
  for (auto _ : state) {
    auto csv = crontab::api::RankingCSV(Rows(), 0);
    benchmark::DoNotOptimize(csv.data());
  }
}
BENCHMARK(BM_RankingCsv)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ComposeRankingMail(benchmark::State& state) {
  tools::Mail mail = RankingMailWithoutAttachment();
  mail.AttachmentBody = RankingCsv();
  for (auto _ : state) {
    auto bytes = tools::ComposeMail("mailer@example.com", mail, std::time(nullptr));
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_ComposeRankingMail)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
