#include "gsdkclient/instance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "gsdkclient/hprose/rpc/retry_pause.h"
#include "gsdkclient/vadi_apis.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "pkg/metrics/service.h"
#include "utils/md5.h"

namespace crontab::gsdk {

namespace {

constexpr int64_t kDefaultMaxConcurrentRequests = 51200;
constexpr int64_t kDefaultRetryInterval = 500;
constexpr int64_t kDefaultRetryCount = 10;
constexpr size_t kDefaultMaxPoolSize = 64;

constexpr std::string_view kClientInfoKey = "clientinfo";
const std::string kServiceStopped = "service stopped";

void ApplyDefaults(Option& o) {
  if (o.MaxConcurrentRequests <= 0) o.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  if (o.RetryInterval == 0) o.RetryInterval = kDefaultRetryInterval;
  if (o.RetryCount == 0) o.RetryCount = kDefaultRetryCount;
}

// The service refused the call and asked for time.
bool ServiceStopped(const Error& err) {
  return err.code() == ErrorCode::kPeer && err.text() == kServiceStopped;
}

// Errors after which the call may be sent again: the service's "service
// stopped", or a request that surely never left because no connection was
// there (see the header). Decided on codes: the service's own texts never
// count as a refused connection or a closed client.
bool Retried(const Error& err) {
  if (err.code() == ErrorCode::kPeer) return ServiceStopped(err);
  return err.code() == ErrorCode::kNotSent &&
         (err.Is(rpc::ErrClientIsAlreadyClosed) || rpc::DialRefused(err));
}

void Pause(int64_t ms) {
  if (ms > 0) rpc::RetryPause(std::chrono::milliseconds(ms));
}

// Counts one call in progress for its whole life, and its length
// (crontab_vadi_call_duration_seconds).
class InProgress {
 public:
  InProgress(std::atomic<int64_t>& cur, std::atomic<int64_t>& max) : cur_(cur) {
    const int64_t now = cur_.fetch_add(1) + 1;
    int64_t seen = max.load();
    while (seen < now && !max.compare_exchange_weak(seen, now)) {
    }
  }
  ~InProgress() {
    cur_.fetch_sub(1);
    metrics::VadiCall(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  std::atomic<int64_t>& cur_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void ReportSlow(const std::string& method, int64_t slowLimit) {
  const std::string line =
      "[" + method + "] vadi call times exceeds " + std::to_string(slowLimit) + " seconds\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string URIOf(const Option& option) {
  return "tcp4://" + option.IP + ":" + std::to_string(option.Port) + "/";
}

Instance::Instance(Key, const Option& option)
    : option_(option), api_(std::make_unique<VadiAPIs>()) {}

Instance::~Instance() = default;

std::shared_ptr<Instance> NewInstance(Option& option) {
  ApplyDefaults(option);
  auto instance = std::make_shared<Instance>(Instance::Key{}, option);
  instance->connect();
  // The thread holds no reference to the instance (that would keep it
  // alive); the instance's destruction stops and joins it first.
  instance->keeper_ =
      std::jthread([in = instance.get()](std::stop_token stop) { in->keepConnected(stop); });
  return instance;
}

void Instance::keepConnected(std::stop_token stop) {
  while (clock::Pause(kReconnectEvery, stop)) {
    if (client_->Connected()) continue;
    WriterMutexLock lock(&rmu);
    // A call's reconnect may have come first.
    if (stop.stop_requested() || client_->Connected()) continue;
    metrics::VadiReconnect();
    // A failure is tried again at the next turn; a call meanwhile tries on
    // its own.
    (void)client_->Init();
  }
}

struct Instance::Handlers {
  // One attempt: encoded, signed and sent by `next` under rmu held shared.
  static rpc::CallResult attempt(Instance& in, const std::string& name, const rpc::Args& args,
                                 rpc::Context& ctx, const rpc::NextInvokeHandler& next) {
    const Option& o = in.option_;
    ReaderMutexLock lock(&in.rmu);
    if (o.SlowLimit <= 0) return next(name, args, ctx);
    const auto start = std::chrono::steady_clock::now();
    rpc::CallResult r = next(name, args, ctx);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (took.count() >= o.SlowLimit) ReportSlow(name, o.SlowLimit);
    return r;
  }

  static rpc::CallResult invoke(Instance& in, const std::string& name, const rpc::Args& args,
                                rpc::Context& ctx, const rpc::NextInvokeHandler& next);
  static rpc::FilterResult sign(const Instance& in, std::string_view request, rpc::Context& ctx,
                                const rpc::NextFilterHandler& next);
};

rpc::CallResult Instance::Handlers::invoke(Instance& in, const std::string& name,
                                           const rpc::Args& args, rpc::Context& ctx,
                                           const rpc::NextInvokeHandler& next) {
  const Option& o = in.option_;
  InProgress counted(in.curConcurrent_, in.maxConcurrent_);

  // OpDataX carries the facade's client info as its first argument; it goes
  // into the request prefix, not to the service.
  const rpc::Args* sent = &args;
  rpc::Args rest;
  if (name == "OpDataX") {
    const std::string* info = args.empty() ? nullptr : args.front().As<std::string>();
    if (info == nullptr) {
      return {{},
              Error(ErrorCode::kNotSent,
                    "vadi: OpDataX needs the client info text as its first argument")};
    }
    ctx.SetString(std::string(kClientInfoKey), *info);
    rest.assign(args.begin() + 1, args.end());
    sent = &rest;
  }

  const int64_t maxResends = std::max<int64_t>(o.RetryCount, 1);
  int64_t failedReconnects = 0;
  int64_t resends = 0;
  for (;;) {
    rpc::CallResult r = attempt(in, name, *sent, ctx, next);
    if (r.err.ok() || !Retried(r.err)) return r;
    // The re-send bound is checked before reconnecting: once it is reached
    // the call ends with the last attempt's own error.
    if (resends >= maxResends) return r;
    {
      WriterMutexLock lock(&in.rmu);
      metrics::VadiReconnect();
      if (Error err = in.client_->Init()) {
        if (failedReconnects >= o.RetryCount) return {std::move(r.results), err};
        // Still exclusive: no call of any task goes out during the pause.
        Pause(o.RetryInterval);
        ++failedReconnects;
        continue;
      }
    }
    ++resends;
    if (ServiceStopped(r.err)) Pause(o.RetryInterval);
  }
}

rpc::FilterResult Instance::Handlers::sign(const Instance& in, std::string_view request,
                                           rpc::Context& ctx, const rpc::NextFilterHandler& next) {
  const Option& o = in.option_;
  const std::string t = std::to_string(ctime::Now().Unix());
  const std::string signature = utils::Md5Sum(o.AppID + "&" + t + "&" + o.AuthKey);
  const std::string clientInfo = ctx.GetString(std::string(kClientInfoKey));
  std::string body;
  body.reserve(o.AppID.size() + t.size() + signature.size() + clientInfo.size() + 3 +
               request.size());
  body.append(o.AppID).append("|").append(t).append("|").append(signature);
  body.append(clientInfo).push_back('\0');
  body.append(request);
  return next(body, ctx);
}

bool Instance::Connected() const { return client_ && client_->Connected(); }

void Instance::connect() {
  client_ = std::make_unique<rpc::FullDuplexTCPClient>(std::vector<std::string>{URIOf(option_)});
  client_->MaxConcurrentRequests = option_.MaxConcurrentRequests;
  if (Error err = client_->Init()) throw rpc::FatalError(err);

  client_->AddInvokeHandler({[this](const std::string& name, const rpc::Args& args,
                                    rpc::Context& ctx, const rpc::NextInvokeHandler& next) {
    return Handlers::invoke(*this, name, args, ctx, next);
  }});
  client_->AddAfterFilterHandler(
      {[this](std::string_view request, rpc::Context& ctx, const rpc::NextFilterHandler& next) {
        return Handlers::sign(*this, request, ctx, next);
      }});
  BindVadiAPIs(*client_, *api_);
}

// The facade's api points into this instance and shares its ownership.
std::shared_ptr<const VadiAPIs> Instance::sharedAPI() {
  return std::shared_ptr<const VadiAPIs>(shared_from_this(), api_.get());
}

std::unique_ptr<VADI> Instance::NewClient() {
  return std::unique_ptr<VADI>(new VADI(sharedAPI()));
}

std::unique_ptr<VADI> Instance::GetClient() {
  std::unique_ptr<VADI> v;
  {
    MutexLock lock(&poolMu_);
    if (!clientPool.empty()) {
      v = std::move(clientPool.back());
      clientPool.pop_back();
    }
  }
  if (!v) return NewClient();
  v->api_ = sharedAPI();
  return v;
}

void Instance::PutClient(std::unique_ptr<VADI> v) {
  if (!v || v->api_.get() != api_.get()) return;
  v->Reset();
  v->api_.reset();
  const size_t cap =
      option_.MaxPoolSize > 0 ? static_cast<size_t>(option_.MaxPoolSize) : kDefaultMaxPoolSize;
  MutexLock lock(&poolMu_);
  if (clientPool.size() < cap) clientPool.push_back(std::move(v));
}

}  // namespace crontab::gsdk
