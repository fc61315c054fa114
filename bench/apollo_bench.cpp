// Benchmarks of the configuration-service client, each against a baseline
// measured in the same run; the ratios are printed at the end.
//
// 1. Change latency: from a publish on the fake service, while the client's
//    poll is held open, to the change callback; median and 99th percentile
//    as multiples of one plain HTTP GET round trip to the same service.
// 2. Applying a 10,000-key reply with 100 keys changed, and decoding a
//    200 KB YAML document into EntityServer, as multiples of yaml-cpp
//    parsing the same document alone.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "agollo/agollo.h"
#include "testing/apollo/client_test_peer.h"
#include "configs/entity_fields.h"
#include "testing/apollo/fake_apollo.h"

namespace {

using crontab::agollo::ChangeEvent;
using crontab::agollo::Client;
using crontab::agollo::ClientOptions;
using crontab::agollo::ClientTestPeer;
using crontab::agollo::Conf;
using crontab::testing::FakeApollo;
using Clock = std::chrono::steady_clock;

// Takes the value at index p * size of the sorted copy, clamped to the last one. With 300 samples,
// 0.5 picks index 150 and 0.99 picks index 297. v must not be empty, since size() - 1 would wrap
// around.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each iteration times one plain GET, waits until the fake service holds a poll, then times a
// publish up to the client's callback. Both samples come from the same iteration, so they are
// taken under the same load and their ratio says more than the absolute times.
void BM_ChangeLatency(benchmark::State& state) {
  FakeApollo fake(FakeApollo::Options{std::chrono::seconds(60)});
  fake.Start();
  fake.Publish("application", {{"k", "0"}});
  Conf conf;
  conf.AppID = "bench";
  conf.Cluster = "default";
  conf.IP = fake.Address();
  conf.NameSpaceNames = {"application"};
  ClientOptions opts;
  opts.PollInterval = std::chrono::milliseconds(1);
  auto client = crontab::agollo::NewClient(conf, opts);
  if (client->Start()) {
    state.SkipWithError("start failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  // Written by the callback and read by the waiting loop, both under mu.
  uint64_t seen = 0;
  client->OnConfigChange([&](const ChangeEvent&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
  });
  crontab::agollo::HttpRequester plain(std::chrono::seconds(5));
  const std::string url = "http://" + fake.Address() + "/configs/bench/default/application";

  std::vector<double> rtt, latency;
  uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain.Request(url));
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    while (fake.Held() == 0) std::this_thread::yield();
    // The clock restarts only once a poll is held, so the time the client needs to open its next
    // poll is not part of the latency.
    t0 = Clock::now();
    fake.Publish("application", {{"k", std::to_string(++n)}});
    std::unique_lock lock(mu);
    // The callback may run before this thread takes the lock. The predicate then already holds and
    // wait returns at once, so an early notification is not lost. n counts the publishes and seen
    // the callbacks.
    cv.wait(lock, [&] { return seen >= n; });
    const auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    latency.push_back(dt);
    // Manual time is given in seconds while dt is in microseconds.
    state.SetIterationTime(dt / 1e6);
  }
  (void)client->Stop();
  const double rtt_median = Percentile(rtt, 0.5);
  state.counters["rtt_median_us"] = rtt_median;
  state.counters["latency_median_us"] = Percentile(latency, 0.5);
  state.counters["latency_p99_us"] = Percentile(latency, 0.99);
  state.counters["median_in_rtts"] = Percentile(latency, 0.5) / rtt_median;
  state.counters["p99_in_rtts"] = Percentile(latency, 0.99) / rtt_median;
}
// Manual time keeps the GET and the wait for a held poll out of the reported figure. The fixed
// count gives the percentiles 300 samples.
BENCHMARK(BM_ChangeLatency)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// About 200 KB: the service's keys, a long recipient list and an unknown
// section that the decoder skips.
const std::string& BigDocument() {
  // Built once, on first use, and shared by the parse and decode benchmarks, so both work on the
  // same bytes.
  static const std::string doc = [] {
    std::string d =
        "http: 8080\nbrand: {id: 1, tag: brivel, domain: d, name: n}\n"
        "log: {dir: /var/log, file: f.log, level: 2, savefile: false}\n"
        "mysql_log: {addr: \"127.0.0.1:3306\", user: u, password: p, db: log, max_open: 10}\n"
        "redis5: {host: r, pwd: \"\", port: 6379, db: 0}\n"
        "vadi: {app: \"10001\", key: k, addr: v, port: 9000}\n"
        "mail: {user: m, pass: p, host: h, port: 465}\nfish_send_money: 1000\n"
        "fish_rank_mail_to:\n";
    // The recipients come to about 74 KB; the unknown section below fills the rest.
    for (int n = 0; n < 2500; ++n) d += "  - recipient" + std::to_string(n) + "@example.com\n";
    d += "extra:\n";
    while (d.size() < 200 * 1024) {
      // The current size serves as the key's suffix. It grows with each line, so no key repeats.
      // The loop ends with the first line that reaches 204,800 bytes.
      d += "  key" + std::to_string(d.size()) + ": {a: 1, b: text, c: [1, 2.5, true]}\n";
    }
    return d;
  }();
  return doc;
}

// The baseline of the ratios that main prints: yaml-cpp building its node tree, with no decoding
// into a struct.
void BM_YamlCppParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(BigDocument()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigDocument().size()));
}
BENCHMARK(BM_YamlCppParse)->Unit(benchmark::kMillisecond);

// A client that its users never start; they hand it replies through ClientTestPeer instead, so the
// address is only a placeholder and no service is needed.
std::shared_ptr<Client> OfflineClient() {
  Conf conf;
  conf.AppID = "bench";
  conf.Cluster = "default";
  conf.IP = "127.0.0.1:1";
  conf.OneNamespaceMode = true;
  conf.TagName = "yaml";
  return crontab::agollo::NewClient(conf);
}

// The document is applied once, before the loop, so the timed part is Unmarshal alone. Each
// iteration decodes into a new record, so no value of an earlier pass can hide a field that was
// not filled.
void BM_DecodeEntityServer(benchmark::State& state) {
  auto client = OfflineClient();
  (void)ClientTestPeer::HandleResult(*client, {"crontab.yaml", {{"content", BigDocument()}}, "r"});
  for (auto _ : state) {
    crontab::configs::EntityServer s;
    if (client->Unmarshal(s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigDocument().size()));
}
BENCHMARK(BM_DecodeEntityServer)->Unit(benchmark::kMillisecond);

// Applies two replies in turn that differ in 100 of 10,000 keys. Alternating matters: applying the
// same reply twice would leave nothing changed the second time.
void BM_Apply10kKeys100Changed(benchmark::State& state) {
  auto client = OfflineClient();
  crontab::agollo::result a{"application", {}, "r1"};
  for (int n = 0; n < 10000; ++n) {
    a.Configurations["key." + std::to_string(n)] = "value-" + std::to_string(n);
  }
  crontab::agollo::result b = a;
  b.ReleaseKey = "r2";
  // Steps of 100 touch key.0, key.100 and so on up to key.9900, which makes 100 keys; key.100 goes
  // from "value-100" to "value-100x".
  for (int n = 0; n < 10000; n += 100) b.Configurations["key." + std::to_string(n)] += "x";
  (void)ClientTestPeer::HandleResult(*client, a);
  // a was applied above, so the first timed reply must be b.
  bool flip = false;
  for (auto _ : state) {
    auto e = ClientTestPeer::HandleResult(*client, flip ? a : b);
    // Checks that the work measured is the intended one: an apply that found no change, or another
    // number of them, would give a time that means something else.
    if (!e || e->Changes.size() != 100) state.SkipWithError("expected 100 changes");
    flip = !flip;
  }
}
BENCHMARK(BM_Apply10kKeys100Changed)->Unit(benchmark::kMillisecond);

// Prints to the console as usual and also keeps each benchmark's time per iteration, so that main
// can compute ratios after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows such as mean or stddev are left out. With repetitions, a later run replaces
      // the earlier one under the same name.
      if (r.run_type == Run::RT_Iteration) time_ns[r.run_name.function_name] = ns(r);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double ns(const Run& r) {
    // The adjusted time is per iteration in the run's own unit, so 2.5 at kMillisecond becomes
    // 2.5e6 ns. One common unit lets times of different benchmarks be divided.
    return r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                      : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                               : 1.0);
  }
  std::map<std::string, double> time_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.time_ns;
  // A benchmark filter can leave some of the three out. Without this check, operator[] would
  // insert a zero for the absent one, and a zero base would make the ratios meaningless.
  if (t.count("BM_YamlCppParse") && t.count("BM_DecodeEntityServer") &&
      t.count("BM_Apply10kKeys100Changed")) {
    // With a parse of 10 ms, a decode of 12 ms and an apply of 5 ms, the lines below show 1.2, 0.5
    // and 1.7, which meets the target of 2.
    const double base = t["BM_YamlCppParse"];
    std::cout << "\nratios to yaml-cpp parsing the same 200 KB document alone:\n"
              << "  decode into EntityServer:        " << t["BM_DecodeEntityServer"] / base << "\n"
              << "  apply 10,000-key reply:          " << t["BM_Apply10kKeys100Changed"] / base
              << "\n"
              << "  apply + decode (target <= 2):    "
              << (t["BM_DecodeEntityServer"] + t["BM_Apply10kKeys100Changed"]) / base << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
