// The transport-independent RPC client: settings and URI list, the handler
// chains and the filter list, the call message and reply decoding, retry and
// fail-over. The client owns one Transport (transport.h), which carries one
// request's bytes to the server and returns the reply's; each client kind
// installs its own in its constructor (Install) and adds its settings.
//
// A call (Invoke) runs: the invoke chain (user handlers, then the core, which
// encodes the call) -> the before-filter chain (user handlers, then the core,
// which runs the Filters' OutputFilter) -> the after-filter chain (user
// handlers, then the core, which calls the transport and retries) and back:
// InputFilters, then reply decoding. An idempotent call that fails is sent
// again up to its Retry count, after pauses of 500 ms, 1 s, ... (at most 5 s;
// fewer with fail-over) taken with RetryPause (retry_pause.h).
//
// Thread-safety: Invoke, Go and bound stubs may run from any number of
// threads. Handlers are added during set-up, before calls start (the chains
// are not locked). The filter list, the URI state, the settings, the event
// and the client id are locked and may change at any time.
//
// Lock order: no lock of the client is held across a call: AutoID marks its
// fetch in flight under idMu_ and calls without it (other callers wait on
// idCond_ for that one fetch). filterMu_ (shared, for a pass over the
// filters), poolMu_, dataMu_, uriMu_, idMu_, the push topics' locks and the
// transport's own are never held together, and no user code (handlers,
// events, callbacks) runs under any of them, except the filters themselves
// under filterMu_ shared.
//
// Lifetime: the destructor first refuses new calls (ErrClientIsAlreadyClosed)
// and removes every push subscription (so no round follows, and the pending
// ones are canceled), then waits for
// the tasks started by Go, asynchronous stubs and one-way calls (each ends by
// its deadline), then closes and destroys the transport. The client's
// operations are final (a kind only checks its URI list in SetURIList), so a
// task or a transport thread still running calls nothing virtual while the
// kind's part is being destroyed; and a transport keeps every setting it
// reads in itself (a client kind's public fields refer into it), never in the
// derived client, which is gone by then.
//
// Example:
//   FullDuplexTCPClient client({"tcp4://127.0.0.1:9000/"});
//   client.MaxConcurrentRequests = 100;
//   if (Error err = client.Init()) ...
//   client.AddInvokeHandler({[](const std::string& name, const Args& args, Context& ctx,
//                               const NextInvokeHandler& next) { return next(name, args, ctx); }});
//   CallResult r = client.Invoke("Hello", {Arg(std::string("world"))});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/context.h"
#include "gsdkclient/hprose/rpc/handler.h"
#include "gsdkclient/hprose/rpc/transport.h"
#include "gsdkclient/hprose/rpc/url.h"
#include "gsdkclient/hprose/rpc/value.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

// A push-topic callback with the types it takes the message in: none means
// the untyped message (one hprose::Value); one type, the message read as
// that type; several, a list message whose elements fill the types in order.
struct TopicCallback {
  std::vector<const ResultType*> resultTypes;
  std::function<void(Results results, Error err)> fn;
};

// The operations every client kind offers. Operations returning Client&
// return the client itself, for chaining.
class Client {
 public:
  virtual ~Client() = default;

  virtual Client& AddInvokeHandler(const std::vector<InvokeHandler>& handlers) = 0;
  virtual Client& AddBeforeFilterHandler(const std::vector<FilterHandler>& handlers) = 0;
  virtual Client& AddAfterFilterHandler(const std::vector<FilterHandler>& handlers) = 0;
  virtual Client& SetFilter(const std::vector<FilterPtr>& filters) = 0;
  virtual Client& AddFilter(const std::vector<FilterPtr>& filters) = 0;
  virtual bool RemoveFilter(const std::vector<FilterPtr>& filters) = 0;
  virtual bool RemoveFilterByIndex(int index) = 0;
  virtual FilterPtr Filter() = 0;
  virtual FilterPtr FilterByIndex(int index) = 0;
  virtual int NumFilter() = 0;

  virtual CallResult Invoke(const std::string& name, const Args& args,
                            const InvokeSettings* settings = nullptr) = 0;
  virtual void Go(const std::string& name, Args args, std::optional<InvokeSettings> settings,
                  Callback callback) = 0;
  virtual Result<std::string> AutoID() = 0;
  virtual std::string ID() = 0;
  virtual Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                          TopicCallback callback) = 0;
  virtual void Unsubscribe(const std::string& name, const std::vector<std::string>& ids) = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual std::vector<std::string> SubscribedList() = 0;
  virtual void Close() = 0;

  virtual std::string URI() = 0;
  virtual std::vector<std::string> URIList() = 0;
  virtual std::optional<rpc::URL> URL() = 0;
  virtual void SetURI(const std::string& uri) = 0;
  virtual void SetURIList(const std::vector<std::string>& uris) = 0;
  virtual int64_t Failround() = 0;
  virtual int64_t Retry() = 0;
  virtual void SetRetry(int64_t n) = 0;
  virtual std::chrono::nanoseconds Timeout() = 0;
  virtual void SetTimeout(std::chrono::nanoseconds d) = 0;
  virtual void SetEvent(std::shared_ptr<const ClientEvent> event) = 0;
  virtual void SetUserData(UserDataMap data) = 0;
};

class topicManager;

// Checks a URI list for a client kind: throws FatalError(ErrURIListEmpty)
// for an empty list, FatalError(<parse error>) for a URI that does not parse,
// FatalError("This client desn't support <scheme> scheme.") when the first
// scheme is not one of `schemes`, FatalError(ErrNotSupportMultpleProtocol)
// when another URI has a different scheme. Returns the scheme.
std::string CheckAddresses(const std::vector<std::string>& uris,
                           const std::vector<std::string>& schemes);

class BaseClient : public Client {
 public:
  BaseClient();
  ~BaseClient() override;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // Handlers. Adding an empty list changes nothing. The first handler added
  // runs first.
  Client& AddInvokeHandler(const std::vector<InvokeHandler>& handlers) final;
  Client& Use(const std::vector<InvokeHandler>& handlers) { return AddInvokeHandler(handlers); }
  Client& AddBeforeFilterHandler(const std::vector<FilterHandler>& handlers) final;
  Client& AddAfterFilterHandler(const std::vector<FilterHandler>& handlers) final;
  // BeforeFilter.Use(...) and AfterFilter.Use(...) add filter handlers.
  struct FilterUse {
    BaseClient* client;
    bool before;
    Client& Use(const std::vector<FilterHandler>& handlers) {
      return before ? client->AddBeforeFilterHandler(handlers)
                    : client->AddAfterFilterHandler(handlers);
    }
  };
  FilterUse BeforeFilter{this, true};
  FilterUse AfterFilter{this, false};

  // Filters (compared by identity).
  Client& SetFilter(const std::vector<FilterPtr>& filters) final;
  Client& AddFilter(const std::vector<FilterPtr>& filters) final;
  // Removes the first occurrence of each given filter; true when any was.
  bool RemoveFilter(const std::vector<FilterPtr>& filters) final;
  bool RemoveFilterByIndex(int index) final;
  FilterPtr Filter() final;  // the first filter, or nullptr
  FilterPtr FilterByIndex(int index) final;
  int NumFilter() final;

  // One synchronous call; `settings` may be null (client defaults).
  CallResult Invoke(const std::string& name, const Args& args,
                    const InvokeSettings* settings = nullptr) final;
  // Runs Invoke on a new task, then callback(results, err). A throwing
  // callback is reported to the event's OnError as a PanicError.
  void Go(const std::string& name, Args args, std::optional<InvokeSettings> settings,
          Callback callback) final;
  // Binds a service struct's members to remote methods (see service.h, which
  // defines it).
  template <typename S, typename... Ns>
  void UseService(S* service, const Ns&... namespaces);

  // The client id from the server (method "#"), asked once and kept.
  // Concurrent callers share one fetch; after a failed one the next caller
  // asks again.
  Result<std::string> AutoID() final EXCLUDES(idMu_);
  std::string ID() final;
  // Push topics (push_topics.h). Subscribe calls the topic's remote method
  // with the subscriber's id until Unsubscribe, handing each message to the
  // callbacks; an empty id takes AutoID's (its error is returned). `settings`
  // may be null; given, it is changed in place: Timeout 300 s when 0 or
  // less, then ByRef false, Idempotent true, Mode Normal, Oneway false,
  // Simple true. A second subscription of the same (name, id) adds its
  // callback to the running one. An empty callback gives "Subscribe:
  // callback must be a function". A callback that throws is reported to the
  // event's OnError and the subscription goes on.
  Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                  TopicCallback callback) final;
  // A callback taking the message as T.
  template <typename T>
  Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                  std::function<void(T message, Error err)> callback) {
    if (!callback) return Subscribe(name, std::move(id), settings, TopicCallback{});
    return Subscribe(
        name, std::move(id), settings,
        TopicCallback{{ResultTypeOf<T>()}, [cb = std::move(callback)](Results r, Error err) {
                        cb(std::any_cast<T>(std::move(r.at(0))), std::move(err));
                      }});
  }
  // Removes the given ids from the topic; with none, the client's id when it
  // has one, else the whole topic. A topic left without ids is removed. The
  // removed subscriptions' pending calls are canceled, and a delivery of
  // theirs running on another thread is waited for: once it returns they
  // deliver nothing more.
  void Unsubscribe(const std::string& name, const std::vector<std::string>& ids = {}) final;
  bool IsSubscribed(const std::string& name) final;
  // Topic names, in no fixed order.
  std::vector<std::string> SubscribedList() final;

  // Closes the transport; later calls fail with ErrClientIsAlreadyClosed
  // (a kind that can reconnect, as FullDuplexTCPClient::Init, may open it
  // again).
  void Close() final;

  std::string URI() final;
  std::vector<std::string> URIList() final;
  std::optional<rpc::URL> URL() final;
  void SetURI(const std::string& uri) override { SetURIList({uri}); }
  // Shuffles the list, stores it and makes its first element current. The
  // client kinds check it first (CheckAddresses).
  void SetURIList(const std::vector<std::string>& uris) override;
  int64_t Failround() final;
  int64_t Retry() final { return retry_.load(); }
  void SetRetry(int64_t n) final { retry_.store(n); }
  std::chrono::nanoseconds Timeout() final { return std::chrono::nanoseconds(timeout_.load()); }
  void SetTimeout(std::chrono::nanoseconds d) final { timeout_.store(d.count()); }
  void SetEvent(std::shared_ptr<const ClientEvent> event) final;
  void SetUserData(UserDataMap data) final;

  // Takes a context from the pool and prepares it for a call with `settings`
  // (null: client defaults). Give it back with PutClientContext.
  std::unique_ptr<ClientContext> GetClientContext(const InvokeSettings* settings);
  void PutClientContext(std::unique_ptr<ClientContext> ctx);

  // Reports err to the event's OnError, when both exist.
  void FireError(const std::string& name, const Error& err);
  // Runs f on a new task that the client waits for before it goes away.
  void StartTask(std::function<void()> f);
  // Waits for every task started by StartTask to end (Go, asynchronous
  // stubs, one-way calls, push rounds: a live subscription's never do).
  void WaitTasks();

  // One exchange of raw bytes through the transport, below the handler
  // chains and the filters (no retry); ErrClientIsAlreadyClosed once the
  // client is being destroyed, ErrCanceled once the call's canceler
  // (InvokeSettings::Cancel) has fired.
  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx);

 protected:
  // Installs the client kind's transport (in its constructor, before any
  // call) and returns it.
  template <typename T>
  T& Install(std::unique_ptr<T> transport) {
    T& t = *transport;
    transport_ = std::move(transport);
    return t;
  }


 private:
  struct TaskState {
    Mutex mu;
    CondVar cv;
    int running GUARDED_BY(mu) = 0;
  };

  void rebuildInvokeChain();
  void rebuildBeforeChain();
  void rebuildAfterChain();
  CallResult invokeCore(const std::string& name, const Args& args, Context& ctx);
  FilterResult beforeFilterCore(std::string_view request, Context& ctx);
  FilterResult afterFilterCore(std::string_view request, Context& ctx);
  void failswitch() EXCLUDES(uriMu_);
  std::shared_ptr<const ClientEvent> event() EXCLUDES(dataMu_);

  // Handler chains: set up before calls start, then only read.
  std::vector<InvokeHandler> invokeHandlers_;
  std::vector<FilterHandler> beforeFilterHandlers_;
  std::vector<FilterHandler> afterFilterHandlers_;
  NextInvokeHandler defaultInvokeHandler_;
  NextFilterHandler defaultBeforeFilterHandler_;
  NextFilterHandler defaultAfterFilterHandler_;
  NextInvokeHandler invokeHandler_;
  NextFilterHandler beforeFilterHandler_;
  NextFilterHandler afterFilterHandler_;

  // The filter list; each pass holds the read lock for the whole pass.
  SharedMutex filterMu_;
  std::vector<FilterPtr> filters_ GUARDED_BY(filterMu_);

  // The client id; fetchingID_ marks AutoID's one fetch in flight.
  Mutex idMu_;
  CondVar idCond_;  // the fetch ended
  std::string id_ GUARDED_BY(idMu_);
  bool fetchingID_ GUARDED_BY(idMu_) = false;

  // Push subscriptions; removed first by the destructor.
  std::unique_ptr<topicManager> topics_;

  // URI state.
  Mutex uriMu_;
  std::optional<rpc::URL> url_ GUARDED_BY(uriMu_);
  std::string uri_ GUARDED_BY(uriMu_);
  std::vector<std::string> uriList_ GUARDED_BY(uriMu_);
  std::atomic<uint32_t> index_{0};  // written under uriMu_
  int64_t failround_ GUARDED_BY(uriMu_) = 0;

  std::atomic<int64_t> retry_{10};
  std::atomic<int64_t> timeout_{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

  Mutex dataMu_;
  std::shared_ptr<const ClientEvent> event_ GUARDED_BY(dataMu_);
  std::shared_ptr<const UserDataMap> userData_ GUARDED_BY(dataMu_);

  Mutex poolMu_;
  std::vector<std::unique_ptr<ClientContext>> contextPool_ GUARDED_BY(poolMu_);

  std::shared_ptr<TaskState> tasks_ = std::make_shared<TaskState>();
  std::atomic<bool> destroying_{false};   // set first by the destructor
  std::unique_ptr<Transport> transport_;  // installed by the kind, then fixed
};

}  // namespace crontab::rpc
