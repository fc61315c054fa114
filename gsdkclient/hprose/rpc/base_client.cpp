/*
 * Runs a remote call from arguments to decoded results and holds the state that calls share. A
 * call borrows a pooled context, passes the invoke handlers, is encoded, and then goes through the
 * before-filter handlers, the output filters and the after-filter handlers to the transport; the
 * reply returns through the same layers in reverse. Failures travel as error values, because each
 * link of a chain catches what is thrown beneath it. Retries and the switch to another address
 * happen in the innermost step, so handlers and filters see one request however often it is sent.
 * Background work is counted, and destruction waits for that count to reach zero before the
 * transport goes away.
 */
#include "gsdkclient/hprose/rpc/base_client.h"

#include <algorithm>
#include <random>
#include <thread>

#include "gsdkclient/hprose/rpc/call_codec.h"
#include "gsdkclient/hprose/rpc/cancel.h"
#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/push_topics.h"
#include "gsdkclient/hprose/rpc/retry_pause.h"

namespace crontab::rpc {

namespace {

// Uses the pointer form of dynamic_cast, so a handler that passes on a foreign context gets a
// FatalError with a clear text, which the surrounding chain link turns into the call's error.
ClientContext& AsClientContext(Context& ctx) {
  auto* c = dynamic_cast<ClientContext*>(&ctx);
  if (c == nullptr) throw FatalError("rpc: the call context is not a ClientContext");
  return *c;
}

// Built once, on first use, and shared by all clients, so it must stay constant. Simple,
// Idempotent and Failswitch let the id request be resent, to another address if there is one. A
// Timeout or Retry that is not positive is filled from the client by GetClientContext.
const InvokeSettings& AutoIDSettings() {
  static const InvokeSettings kSettings = [] {
    InvokeSettings s;
    s.Simple = true;
    s.Idempotent = true;
    s.Failswitch = true;
    s.ResultTypes = {ResultTypeOf<std::string>()};
    return s;
  }();
  return kSettings;
}

}  // namespace

// Returns the one scheme shared by the whole list. The first address decides it and must be among
// the supported schemes; the others need only match it, so an http address followed by a tcp one
// throws even if both are supported.
std::string CheckAddresses(const std::vector<std::string>& uris,
                           const std::vector<std::string>& schemes) {
  if (uris.empty()) throw FatalError(ErrURIListEmpty);
  Result<rpc::URL> first = ParseURL(uris[0]);
  if (!first.ok()) throw FatalError(first.error());
  const std::string scheme = first->Scheme;
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    throw FatalError("This client desn't support " + scheme + " scheme.");
  }
  for (size_t i = 1; i < uris.size(); ++i) {
    Result<rpc::URL> u = ParseURL(uris[i]);
    if (!u.ok()) throw FatalError(u.error());
    if (u->Scheme != scheme) throw FatalError(ErrNotSupportMultpleProtocol);
  }
  return scheme;
}

// The default handlers must be assigned before the rebuild calls at the end, since each chain
// takes a copy of its default handler as the innermost link.
BaseClient::BaseClient() : topics_(std::make_unique<topicManager>(*this)) {
  // Each default handler calls its core step; the chain links around it turn
  // anything thrown into the call's error.
  defaultInvokeHandler_ = [this](const std::string& name, const Args& args, Context& ctx) {
    try {
      return invokeCore(name, args, ctx);
    } catch (...) {
      return CallResult{{}, ErrorFromCurrentException()};
    }
  };
  defaultBeforeFilterHandler_ = [this](std::string_view request, Context& ctx) {
    try {
      return beforeFilterCore(request, ctx);
    } catch (...) {
      return FilterResult{{}, ErrorFromCurrentException()};
    }
  };
  defaultAfterFilterHandler_ = [this](std::string_view request, Context& ctx) {
    try {
      return afterFilterCore(request, ctx);
    } catch (...) {
      return FilterResult{{}, ErrorFromCurrentException()};
    }
  };
  rebuildInvokeChain();
  rebuildBeforeChain();
  rebuildAfterChain();
}

// Waits without a time limit for running tasks, so the client must not be destroyed from inside
// one of them, such as a Go callback: that task would wait for itself.
BaseClient::~BaseClient() {
  // The one shutdown order of every kind: no new calls, then the client's
  // own tasks end (they may still use the transport), then the transport.
  destroying_.store(true);
  topics_.reset();  // no further round; the pending ones are canceled
  WaitTasks();
  if (transport_) transport_->Close();
  transport_.reset();
}

// Closes only the transport. Tasks keep running and new calls are not refused here; that starts
// with the destructor.
void BaseClient::Close() {
  if (transport_) transport_->Close();
}

// Both early returns come before the transport is touched. A missing transport throws instead of
// returning an error, which leaves the loop in afterFilterCore at once, so it is not retried.
FilterResult BaseClient::SendAndReceive(std::string_view request, ClientContext& ctx) {
  if (destroying_.load()) return FilterResult{{}, ErrClientIsAlreadyClosed};
  if (IsCanceled(ctx.settings.Cancel)) return FilterResult{{}, ErrCanceled};
  if (!transport_) throw FatalError("rpc: no transport installed");
  FilterResult reply = transport_->SendAndReceive(request, ctx);
  // A transport ends a canceled call by whatever breaks its wait (a shut
  // down socket, an aborted transfer): the call's error says why.
  if (reply.err && IsCanceled(ctx.settings.Cancel)) return FilterResult{{}, ErrCanceled};
  return reply;
}

// ---- Handler chains ----

void BaseClient::rebuildInvokeChain() {
  NextInvokeHandler next = defaultInvokeHandler_;
  // Wrapping from last to first makes the handler added first the outermost one: with A and B
  // added in that order, a call runs A, then B, then invokeCore. Each link owns its own copy of
  // the handler and of the rest of the chain.
  for (auto it = invokeHandlers_.rbegin(); it != invokeHandlers_.rend(); ++it) {
    next = [h = *it, next = std::move(next)](const std::string& name, const Args& args,
                                             Context& ctx) {
      try {
        // A handler decides whether the call goes on: it may return without calling next, or call
        // it more than once.
        return h(name, args, ctx, next);
      } catch (...) {
        return CallResult{{}, ErrorFromCurrentException()};
      }
    };
  }
  invokeHandler_ = std::move(next);
}

namespace {

// Same nesting as the invoke chain, shared by the two filter chains, which differ only in their
// innermost handler and handler list.
NextFilterHandler BuildFilterChain(const NextFilterHandler& last,
                                   const std::vector<FilterHandler>& handlers) {
  NextFilterHandler next = last;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    next = [h = *it, next = std::move(next)](std::string_view request, Context& ctx) {
      try {
        return h(request, ctx, next);
      } catch (...) {
        return FilterResult{{}, ErrorFromCurrentException()};
      }
    };
  }
  return next;
}

}  // namespace

void BaseClient::rebuildBeforeChain() {
  beforeFilterHandler_ = BuildFilterChain(defaultBeforeFilterHandler_, beforeFilterHandlers_);
}

void BaseClient::rebuildAfterChain() {
  afterFilterHandler_ = BuildFilterChain(defaultAfterFilterHandler_, afterFilterHandlers_);
}

// New handlers go nearest to the core, inside those added earlier. Built links hold copies, so a
// change to the list has no effect until the chain is rebuilt. No lock is taken here, so add
// handlers before calls are running.
Client& BaseClient::AddInvokeHandler(const std::vector<InvokeHandler>& handlers) {
  if (handlers.empty()) return *this;
  invokeHandlers_.insert(invokeHandlers_.end(), handlers.begin(), handlers.end());
  rebuildInvokeChain();
  return *this;
}

Client& BaseClient::AddBeforeFilterHandler(const std::vector<FilterHandler>& handlers) {
  if (handlers.empty()) return *this;
  beforeFilterHandlers_.insert(beforeFilterHandlers_.end(), handlers.begin(), handlers.end());
  rebuildBeforeChain();
  return *this;
}

Client& BaseClient::AddAfterFilterHandler(const std::vector<FilterHandler>& handlers) {
  if (handlers.empty()) return *this;
  afterFilterHandlers_.insert(afterFilterHandlers_.end(), handlers.begin(), handlers.end());
  rebuildAfterChain();
  return *this;
}

// ---- Filters ----

Client& BaseClient::SetFilter(const std::vector<FilterPtr>& filters) {
  WriterMutexLock lock(&filterMu_);
  filters_ = filters;
  return *this;
}

Client& BaseClient::AddFilter(const std::vector<FilterPtr>& filters) {
  WriterMutexLock lock(&filterMu_);
  filters_.insert(filters_.end(), filters.begin(), filters.end());
  return *this;
}

// Each entry given removes at most one match, the first in the list, so a filter added twice must
// be named twice to disappear. Returns true if at least one was removed.
bool BaseClient::RemoveFilter(const std::vector<FilterPtr>& filters) {
  WriterMutexLock lock(&filterMu_);
  bool any = false;
  for (const FilterPtr& f : filters) {
    auto it = std::find(filters_.begin(), filters_.end(), f);
    if (it != filters_.end()) {
      filters_.erase(it);
      any = true;
    }
  }
  return any;
}

bool BaseClient::RemoveFilterByIndex(int index) {
  WriterMutexLock lock(&filterMu_);
  if (index < 0 || static_cast<size_t>(index) >= filters_.size()) return false;
  filters_.erase(filters_.begin() + index);
  return true;
}

FilterPtr BaseClient::Filter() {
  ReaderMutexLock lock(&filterMu_);
  return filters_.empty() ? nullptr : filters_.front();
}

FilterPtr BaseClient::FilterByIndex(int index) {
  ReaderMutexLock lock(&filterMu_);
  if (index < 0 || static_cast<size_t>(index) >= filters_.size()) return nullptr;
  return filters_[static_cast<size_t>(index)];
}

int BaseClient::NumFilter() {
  ReaderMutexLock lock(&filterMu_);
  return static_cast<int>(filters_.size());
}

// ---- Contexts ----

std::unique_ptr<ClientContext> BaseClient::GetClientContext(const InvokeSettings* settings) {
  std::unique_ptr<ClientContext> ctx;
  {
    // The lock covers only the pool access; the context is set up outside it, when no other call
    // can reach it.
    MutexLock lock(&poolMu_);
    if (!contextPool_.empty()) {
      ctx = std::move(contextPool_.back());
      contextPool_.pop_back();
    }
  }
  if (!ctx) ctx = std::make_unique<ClientContext>();
  ctx->InitBaseContext();
  ctx->client = this;
  // A pooled context still carries the count of its last call, which would use up this call's
  // retries in afterFilterCore.
  ctx->Retried = 0;
  std::shared_ptr<const UserDataMap> shared;
  {
    MutexLock lock(&dataMu_);
    // Only the pointer is taken under the lock. SetUserData installs a new map and leaves the old
    // one unchanged, so this one can be copied after the lock is released.
    shared = userData_;
  }
  UserDataMap& data = ctx->UserData();
  if (shared) data = *shared;
  if (settings == nullptr) {
    ctx->settings = InvokeSettings();
    ctx->settings.Timeout = Timeout();
    ctx->settings.Retry = Retry();
  } else {
    // The call's entries are laid over the client's: a client map {a:1, b:2} and call settings
    // {b:3} give {a:1, b:3}.
    for (const auto& [k, v] : settings->userData) data[k] = v;
    ctx->settings = *settings;
    if (ctx->settings.Timeout.count() <= 0) ctx->settings.Timeout = Timeout();
    // A Retry of 0 therefore means the client's value, not "no retries"; a call that must not be
    // resent needs Idempotent to be false.
    if (ctx->settings.Retry <= 0) ctx->settings.Retry = Retry();
  }
  return ctx;
}

void BaseClient::PutClientContext(std::unique_ptr<ClientContext> ctx) {
  // Drop what the call left behind before the context waits in the pool.
  ctx->InitBaseContext();
  // Also releases what the settings hold, such as the cancel handle and user data, rather than
  // keeping it alive while the context is idle.
  ctx->settings = InvokeSettings();
  MutexLock lock(&poolMu_);
  contextPool_.push_back(std::move(ctx));
}

// ---- Calls ----

CallResult BaseClient::Invoke(const std::string& name, const Args& args,
                              const InvokeSettings* settings) {
  std::unique_ptr<ClientContext> ctx = GetClientContext(settings);
  CallResult r = invokeHandler_(name, args, *ctx);
  // Callers that named result types can index the results even after an error or a one-way call:
  // each missing value is the zero of its type. The error is left as it is.
  if (r.results.empty() && !ctx->settings.ResultTypes.empty()) {
    for (const ResultType* t : ctx->settings.ResultTypes) r.results.push_back(t->zero());
  }
  PutClientContext(std::move(ctx));
  return r;
}

// The request string lives here until the reply is back, which is what lets the inner steps pass
// it on as a view.
CallResult BaseClient::invokeCore(const std::string& name, const Args& args, Context& ctx) {
  ClientContext& c = AsClientContext(ctx);
  std::string request = EncodeCall(name, args, c.settings);
  FilterResult reply = beforeFilterHandler_(request, ctx);
  if (reply.err) return CallResult{{}, reply.err};
  return DecodeReply(reply.data, args, c.settings);
}

FilterResult BaseClient::beforeFilterCore(std::string_view request, Context& ctx) {
  ClientContext& c = AsClientContext(ctx);
  // The request's bytes are copied only when a filter changes them or a
  // one-way call sends them later; otherwise they go to the transport as
  // they were encoded.
  std::string filtered;
  bool changed = false;
  {
    // Filters run while the shared lock is held, so a filter must not change the filter list
    // itself: it would wait for its own lock. The lock is released before the send, so a slow
    // server does not hold up SetFilter.
    ReaderMutexLock lock(&filterMu_);
    if (!filters_.empty()) {
      filtered.assign(request);
      for (const FilterPtr& f : filters_) filtered = f->OutputFilter(std::move(filtered), ctx);
      changed = true;
    }
  }
  const std::string_view data = changed ? std::string_view(filtered) : request;
  if (c.settings.Oneway) {
    // The call's own context goes back to the pool when Invoke returns, so
    // the background send works on a copy of it.
    auto copy = std::make_shared<ClientContext>(c);
    // The view is turned into an owned string, since both buffers it may point to are gone once
    // the call returns. Retries still apply in the background, but the outcome is dropped and the
    // input filters do not run.
    StartTask([this, data = std::string(data), copy] {
      FilterResult ignored = afterFilterHandler_(data, *copy);
      (void)ignored;
    });
    return FilterResult{};
  }
  FilterResult reply = afterFilterHandler_(data, ctx);
  if (reply.err) return reply;
  ReaderMutexLock lock(&filterMu_);
  // Input filters run in reverse, undoing the output filters layer by layer: if A then B changed
  // the request, B sees the reply first, then A.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    reply.data = (*it)->InputFilter(std::move(reply.data), ctx);
  }
  return reply;
}

FilterResult BaseClient::afterFilterCore(std::string_view request, Context& ctx) {
  ClientContext& c = AsClientContext(ctx);
  for (;;) {
    FilterResult reply = SendAndReceive(request, c);
    // No retry while shutting down, nor of a canceled call.
    if (!reply.err || destroying_.load() || IsCanceled(c.settings.Cancel)) return reply;
    // Switches even when this call will not be resent, so that later calls use the next address.
    if (c.settings.Failswitch) failswitch();
    // Retry counts the resends, not the sends: a Retry of 3 allows up to four attempts.
    if (c.settings.Idempotent && c.Retried < c.settings.Retry) {
      const int64_t r = c.Retried;
      c.Retried = r + 1;
      int64_t pause = 500 * (r + 1);
      if (c.settings.Failswitch) {
        int64_t n;
        {
          MutexLock lock(&uriMu_);
          n = static_cast<int64_t>(uriList_.size());
        }
        // Lets the call try the other addresses before it starts to pause. With three addresses
        // the first resend gives 500 - 1000 = -500 and the second 1000 - 1000 = 0, so neither
        // waits; the third waits 500 ms.
        pause -= 500 * (n - 1);
      }
      // Without Failswitch the pause grows by 500 ms per resend and reaches this cap at the tenth.
      pause = std::min<int64_t>(pause, 5000);
      if (pause > 0) RetryPause(std::chrono::milliseconds(pause));
      continue;
    }
    return FilterResult{{}, reply.err};
  }
}

// Arguments and settings are owned by the task, so the caller's may go away at once. The callback
// runs on the task's thread and receives the call's error; FireError is used only when the
// callback itself throws. Without a callback the result is dropped.
void BaseClient::Go(const std::string& name, Args args, std::optional<InvokeSettings> settings,
                    Callback callback) {
  StartTask([this, name, args = std::move(args), settings = std::move(settings),
             callback = std::move(callback)] {
    CallResult r = Invoke(name, args, settings ? &*settings : nullptr);
    if (!callback) return;
    try {
      callback(std::move(r.results), r.err);
    } catch (...) {
      FireError(name, ErrorFromCurrentException());
    }
  });
}

// At most one caller asks the server at a time, and the others wait for its answer. If it fails,
// the id stays empty and one of the woken callers becomes the next to ask, so a failure is not
// remembered.
Result<std::string> BaseClient::AutoID() {
  MutexLock lock(&idMu_);
  while (id_.empty() && fetchingID_) idCond_.Wait(&idMu_);
  if (!id_.empty()) return id_;
  fetchingID_ = true;  // this caller fetches; the call runs without the lock
  lock.Unlock();
  CallResult r = Invoke("#", {}, &AutoIDSettings());
  const std::string* text =
      r.err || r.results.empty() ? nullptr : std::any_cast<std::string>(&r.results[0]);
  lock.Lock();
  fetchingID_ = false;
  if (text != nullptr) id_ = *text;
  idCond_.SignalAll();
  if (r.err) return r.err;
  // Anything but a non-empty text would give every such client one id.
  if (id_.empty()) {
    return Error(ErrorCode::kMaybeSent, "AutoID: the server's answer is no client id");
  }
  return id_;
}

// Returns the stored id without asking the server; it is empty until AutoID has succeeded.
std::string BaseClient::ID() {
  MutexLock lock(&idMu_);
  return id_;
}

Error BaseClient::Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                            TopicCallback callback) {
  return topics_->Subscribe(name, std::move(id), settings, std::move(callback));
}

void BaseClient::Unsubscribe(const std::string& name, const std::vector<std::string>& ids) {
  topics_->Unsubscribe(name, ids);
}

bool BaseClient::IsSubscribed(const std::string& name) { return topics_->IsSubscribed(name); }

std::vector<std::string> BaseClient::SubscribedList() { return topics_->SubscribedList(); }

// ---- URIs ----

std::string BaseClient::URI() {
  MutexLock lock(&uriMu_);
  return uri_;
}

std::vector<std::string> BaseClient::URIList() {
  MutexLock lock(&uriMu_);
  return uriList_;
}

std::optional<rpc::URL> BaseClient::URL() {
  MutexLock lock(&uriMu_);
  return url_;
}

int64_t BaseClient::Failround() {
  MutexLock lock(&uriMu_);
  return failround_;
}

// Shuffling lets clients given the same list start at different addresses. Position, round count
// and list change under one lock, so failswitch cannot see a new list with an old index.
void BaseClient::SetURIList(const std::vector<std::string>& uris) {
  std::vector<std::string> list = uris;
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::nanoseconds(1)));
  std::shuffle(list.begin(), list.end(), rng);
  MutexLock lock(&uriMu_);
  index_.store(0);
  failround_ = 0;
  uriList_ = std::move(list);
  if (!uriList_.empty()) {
    uri_ = uriList_[0];
    Result<rpc::URL> u = ParseURL(uri_);
    url_ = u.ok() ? std::optional<rpc::URL>(*u) : std::nullopt;
  }
}

// Steps to the next address and counts a round at each wrap: with three addresses the index goes
// 0, 1, 2, 0 and failround_ rises on the last step. With fewer than two there is nothing to switch
// to, so each failure counts as a round.
void BaseClient::failswitch() {
  {
    MutexLock lock(&uriMu_);
    const uint32_t n = static_cast<uint32_t>(uriList_.size());
    if (n < 2) {
      ++failround_;
    } else {
      uint32_t last = n - 1;
      if (index_.compare_exchange_strong(last, 0)) {
        uri_ = uriList_[0];
        ++failround_;
      } else {
        uri_ = uriList_[index_.fetch_add(1) + 1];
      }
      Result<rpc::URL> u = ParseURL(uri_);
      url_ = u.ok() ? std::optional<rpc::URL>(*u) : std::nullopt;
    }
  }
  // Called after uriMu_ is released, so the handler may use URI() or Failround() without blocking
  // on itself.
  std::shared_ptr<const ClientEvent> e = event();
  if (e && e->OnFailswitch) e->OnFailswitch(*this);
}

// ---- Settings, events, tasks ----

void BaseClient::SetEvent(std::shared_ptr<const ClientEvent> event) {
  MutexLock lock(&dataMu_);
  event_ = std::move(event);
}

// Hands out a shared pointer, so an event object replaced by SetEvent during a callback lives
// until that callback ends.
std::shared_ptr<const ClientEvent> BaseClient::event() {
  MutexLock lock(&dataMu_);
  return event_;
}

void BaseClient::SetUserData(UserDataMap data) {
  auto shared = std::make_shared<const UserDataMap>(std::move(data));
  MutexLock lock(&dataMu_);
  userData_ = std::move(shared);
}

void BaseClient::FireError(const std::string& name, const Error& err) {
  if (err.ok()) return;
  std::shared_ptr<const ClientEvent> e = event();
  if (e && e->OnError) e->OnError(name, err);
}

void BaseClient::StartTask(std::function<void()> f) {
  {
    // Counted before the thread exists; counting inside the thread would let WaitTasks see zero
    // and return before the task had begun.
    MutexLock lock(&tasks_->mu);
    ++tasks_->running;
  }
  // Detached: the client counts its tasks and WaitTasks() waits for the count
  // to reach zero; the thread's last touch is on the shared TaskState, which
  // it keeps alive itself.
  std::thread([state = tasks_, f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      // A task's own errors are reported inside f; nothing may escape a thread.
    }
    // Destroys the captured values before the task is counted as finished, so that none of their
    // destructors runs after the client is gone.
    f = nullptr;
    MutexLock lock(&state->mu);
    if (--state->running == 0) state->cv.SignalAll();
  }).detach();
}

void BaseClient::WaitTasks() {
  TaskState& tasks = *tasks_;
  MutexLock lock(&tasks.mu);
  while (tasks.running != 0) tasks.cv.Wait(&tasks.mu);
}

}  // namespace crontab::rpc
