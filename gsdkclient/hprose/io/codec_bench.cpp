// Encoding plus decoding a 1,000-entry map of integer to record, against
// nlohmann/json dumping and parsing the equivalent document in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "gsdkclient/hprose/io/codec.h"

namespace {

struct DataValue {
  std::int64_t Before = 0;
  std::int64_t Value = 0;
  std::int64_t After = 0;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed above and reopened below. It must also come before the first encode or
// decode of DataValue, which would otherwise use the primary template.
template <>
struct crontab::hprose::Record<DataValue> {
  static constexpr std::string_view kName = "DataValue";
  static constexpr auto kFields =
      std::make_tuple(Field("before", &DataValue::Before), Field("value", &DataValue::Value),
                      Field("after", &DataValue::After));
};

namespace {

// The generator starts from a fixed non-zero seed, so each benchmark gets the same map; a zero
// seed would stay zero through the shifts and xors. Keys run from 7 to 7000 in steps of 7, Before
// lies in 0 to 4,999,999 and Value in -1000 to 1999.
std::map<std::int64_t, DataValue> MakeData() {
  std::map<std::int64_t, DataValue> data;
  std::uint64_t x = 88172645463325252ULL;
  for (std::int64_t id = 1; id <= 1000; ++id) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    auto before = static_cast<std::int64_t>(x % 5'000'000);
    auto change = static_cast<std::int64_t>(x % 3000) - 1000;
    data[id * 7] = {before, change, before + change};
  }
  return data;
}

void BM_HproseEncodeDecode(benchmark::State& state) {
  const auto data = MakeData();
  crontab::hprose::Writer w;
  crontab::hprose::Reader r;
  std::map<std::int64_t, DataValue> back;
  for (auto _ : state) {
    // Writer, reader and map outlive the iterations. The reader keeps a view of the writer's
    // bytes, so the writer may be cleared only once the previous read is done.
    w.Clear();
    w.Write(data);
    r.Reset(w.data());
    if (crontab::Error err = r.Read(back)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.counters["bytes"] = static_cast<double>(w.data().size());
}
BENCHMARK(BM_HproseEncodeDecode);

void BM_HproseEncodeDecodeWithReferences(benchmark::State& state) {
  const auto data = MakeData();
  crontab::hprose::Writer w(/*simple=*/false);
  crontab::hprose::Reader r;
  std::map<std::int64_t, DataValue> back;
  for (auto _ : state) {
    w.Clear();
    w.Write(data);
    r.Reset(w.data());
    if (crontab::Error err = r.Read(back)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_HproseEncodeDecodeWithReferences);

void BM_HproseUntypedDecode(benchmark::State& state) {
  // Encoded once, ahead of the timed loop, so only building a Reader and decoding are measured.
  const std::string wire = crontab::hprose::Marshal(MakeData());
  for (auto _ : state) {
    crontab::hprose::Reader r(wire);
    auto v = r.ReadValue();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_HproseUntypedDecode);

// Baseline: the same document as JSON, dumped and parsed by nlohmann/json.
void BM_NlohmannDumpParse(benchmark::State& state) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, v] : MakeData()) {
    // JSON object keys are text, so the integer ids are converted here, outside the timing.
    doc[std::to_string(id)] = {{"before", v.Before}, {"value", v.Value}, {"after", v.After}};
  }
  std::string text;
  for (auto _ : state) {
    text = doc.dump();
    nlohmann::json back = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(back);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NlohmannDumpParse);

}  // namespace

BENCHMARK_MAIN();
