// RPC client benchmarks, each against a baseline measured in the same run:
//
// 1. A GetProp-shaped call (an integer and a one-element list in, a one-entry
//    map out) through the whole client over loopback to the in-process test
//    server, with 1, 4, 16 and 128 calling threads, against the same request and
//    reply bytes sent as frames over one plain blocking socket per thread to
//    the same server. Counters: calls per second (items_per_second) and
//    median_us, each calling thread's median latency of one call averaged
//    over the threads (with one thread, simply the median).
//    The same call through the half-duplex pool (TCPClient, 32 pooled
//    connections) and through HTTP (HTTPClient with its defaults: 10
//    requests in flight, 10 idle connections), against the same baseline.
// 2. Encoding plus decoding a 1,000-entry map of integer to record with the
//    Hprose serializer, against msgpack-cxx packing and unpacking the same
//    map with each record as a positional array (the baseline), and
//    nlohmann/json dumping and parsing the equivalent document; besides, for
//    comparison, the same round trip with the reference table, and the map
//    read untyped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gsdkclient/hprose/io/codec.h"
#include "gsdkclient/hprose/rpc/call_codec.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "gsdkclient/hprose/rpc/http_client.h"
#include "gsdkclient/hprose/rpc/socket_client.h"
#include "testing/hprose/fake_hprose_server.h"
#include "testing/hprose/records.h"

namespace {

using crontab::fakes::FakeHproseServer;
using crontab::rpc::Arg;
using crontab::rpc::Args;
using crontab::rpc::CallResult;
using crontab::rpc::FullDuplexTCPClient;
using crontab::rpc::InvokeSettings;
using crontab::rpc::ResultTypeOf;
using Props = std::map<int, int64_t>;
using Clock = std::chrono::steady_clock;

const char kReply[] = "Rm1{i258;i3000;}z";

FakeHproseServer& Server() {
  static FakeHproseServer* server = [] {
    auto* s = new FakeHproseServer();  // lives for the whole run
    s->SetRecordRequests(false);
    s->SetScript(
        [](const FakeHproseServer::Request&) { return FakeHproseServer::Action::Reply(kReply); });
    return s;
  }();
  return *server;
}

FullDuplexTCPClient& Client() {
  static FullDuplexTCPClient* client = [] {
    auto* c = new FullDuplexTCPClient({Server().URI()});
    c->MaxConcurrentRequests = 51200;
    if (c->Init()) std::abort();
    return c;
  }();
  return *client;
}

const InvokeSettings& GetPropSettings() {
  static const InvokeSettings s = [] {
    InvokeSettings x;
    x.ResultTypes = {ResultTypeOf<Props>()};
    return x;
  }();
  return s;
}

void ReportMedian(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] =
      benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
}

void BM_ClientGetProp(benchmark::State& state) {
  FullDuplexTCPClient& client = Client();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    CallResult r = client.Invoke("GetProp", {Arg(int64_t{10086}), Arg(std::vector<int>{258})},
                                 &GetPropSettings());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (r.err || std::any_cast<Props>(&r.results[0])->at(258) != 3000) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ReportMedian(state, micros);
}

bool WriteAll(int fd, const std::string& data) {
  size_t put = 0;
  while (put < data.size()) {
    ssize_t k = ::send(fd, data.data() + put, data.size() - put, MSG_NOSIGNAL);
    if (k <= 0) return false;
    put += static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void BM_BaselineBlockingSocket(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Server().Port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string body = crontab::rpc::EncodeCall(
      "GetProp", {Arg(int64_t{10086}), Arg(std::vector<int>{258})}, GetPropSettings());
  uint32_t id = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::string frame;
  char head[8];
  std::string reply;
  for (auto _ : state) {
    auto start = Clock::now();
    ++id;
    frame.clear();
    uint32_t word = htonl(static_cast<uint32_t>(body.size()) | 0x80000000u);
    uint32_t nid = htonl(id);
    frame.append(reinterpret_cast<const char*>(&word), 4);
    frame.append(reinterpret_cast<const char*>(&nid), 4);
    frame += body;
    bool ok = WriteAll(fd, frame) && ReadAll(fd, head, 8);
    uint32_t len = 0;
    if (ok) {
      std::memcpy(&len, head, 4);
      len = ntohl(len) & 0x7fffffffu;
      reply.resize(len);
      ok = ReadAll(fd, reply.data(), len);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok || reply != kReply) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  ReportMedian(state, micros);
}

FakeHproseServer& HTTPServer() {
  static FakeHproseServer* server = [] {
    FakeHproseServer::Options o;
    o.kind = FakeHproseServer::Options::Kind::kHTTP;
    auto* s = new FakeHproseServer(o);  // lives for the whole run
    s->SetRecordRequests(false);
    s->SetScript(
        [](const FakeHproseServer::Request&) { return FakeHproseServer::Action::Reply(kReply); });
    return s;
  }();
  return *server;
}

crontab::rpc::BaseClient& HalfDuplexClient() {
  static crontab::rpc::TCPClient* client = [] {
    auto* c = new crontab::rpc::TCPClient({Server().URI()});
    c->SetMaxPoolSize(32);
    return c;
  }();
  return *client;
}

crontab::rpc::BaseClient& HTTPClient() {
  static auto* client = new crontab::rpc::HTTPClient({HTTPServer().URI()});
  return *client;
}

void RunGetProp(benchmark::State& state, crontab::rpc::BaseClient& client) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    CallResult r = client.Invoke("GetProp", {Arg(int64_t{10086}), Arg(std::vector<int>{258})},
                                 &GetPropSettings());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (r.err || std::any_cast<Props>(&r.results[0])->at(258) != 3000) {
      state.SkipWithError(r.err ? r.err.text().c_str() : "bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ReportMedian(state, micros);
}

void BM_HalfDuplexPoolGetProp(benchmark::State& state) { RunGetProp(state, HalfDuplexClient()); }
void BM_HTTPGetProp(benchmark::State& state) { RunGetProp(state, HTTPClient()); }

BENCHMARK(BM_BaselineBlockingSocket)->Threads(1)->Threads(4)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK(BM_ClientGetProp)->Threads(1)->Threads(4)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK(BM_HalfDuplexPoolGetProp)->Threads(1)->Threads(4)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK(BM_HTTPGetProp)->Threads(1)->Threads(4)->Threads(16)->Threads(128)->UseRealTime();

// ---- Serializer against msgpack-cxx and nlohmann/json ----

using crontab::fakes::DataValue;

}  // namespace

// The baseline's record: a positional array of its three integers.
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {
  template <>
  struct pack<DataValue> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& o, const DataValue& v) const {
      o.pack_array(3);
      o.pack(v.Before);
      o.pack(v.Value);
      o.pack(v.After);
      return o;
    }
  };
  template <>
  struct convert<DataValue> {
    const msgpack::object& operator()(const msgpack::object& o, DataValue& v) const {
      if (o.type != msgpack::type::ARRAY || o.via.array.size != 3) throw msgpack::type_error();
      v.Before = o.via.array.ptr[0].as<int64_t>();
      v.Value = o.via.array.ptr[1].as<int64_t>();
      v.After = o.via.array.ptr[2].as<int64_t>();
      return o;
    }
  };
  }  // namespace adaptor
}
}  // namespace msgpack

namespace {

std::map<int, DataValue> MakeData() {
  std::map<int, DataValue> m;
  for (int i = 0; i < 1000; ++i) m[i * 7 + 100] = DataValue{i * 1000LL, i, i * 1001LL};
  return m;
}

void BM_HproseMapOfRecords(benchmark::State& state) {
  const auto data = MakeData();
  for (auto _ : state) {
    std::string bytes = crontab::hprose::Marshal(data);
    std::map<int, DataValue> back;
    if (crontab::hprose::Unmarshal(bytes, back) || back.size() != data.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}

void BM_MsgpackMapOfRecords(benchmark::State& state) {
  const auto data = MakeData();
  for (auto _ : state) {
    msgpack::sbuffer bytes;
    msgpack::pack(bytes, data);
    msgpack::object_handle doc = msgpack::unpack(bytes.data(), bytes.size());
    std::map<int, DataValue> back;
    doc.get().convert(back);
    if (back.size() != data.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}

void BM_JsonMapOfRecords(benchmark::State& state) {
  const auto data = MakeData();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : data) {
      doc[std::to_string(k)] = {{"before", v.Before}, {"value", v.Value}, {"after", v.After}};
    }
    std::string text = doc.dump();
    nlohmann::json parsed = nlohmann::json::parse(text);
    std::map<int, DataValue> back;
    for (const auto& [k, v] : parsed.items()) {
      back[std::stoi(k)] = DataValue{v.at("before").get<int64_t>(), v.at("value").get<int64_t>(),
                                     v.at("after").get<int64_t>()};
    }
    if (back.size() != data.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}

// For comparison only: BM_HproseMapOfRecords with the reference table (not
// simple mode); like it, a fresh writer, reader and map per round trip.
void BM_HproseMapOfRecordsWithReferences(benchmark::State& state) {
  const auto data = MakeData();
  for (auto _ : state) {
    crontab::hprose::Writer w(/*simple=*/false);
    w.Write(data);
    std::string bytes = w.Take();
    crontab::hprose::Reader r(bytes, /*simple=*/false);
    std::map<int, DataValue> back;
    if (r.Read(back) || !r.AtEnd() || back.size() != data.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}

void BM_HproseUntypedDecode(benchmark::State& state) {
  const std::string wire = crontab::hprose::Marshal(MakeData());
  for (auto _ : state) {
    crontab::hprose::Reader r(wire);
    auto v = r.ReadValue();
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BM_MsgpackMapOfRecords);
BENCHMARK(BM_JsonMapOfRecords);
BENCHMARK(BM_HproseMapOfRecords);
BENCHMARK(BM_HproseMapOfRecordsWithReferences);
BENCHMARK(BM_HproseUntypedDecode);

}  // namespace

BENCHMARK_MAIN();
