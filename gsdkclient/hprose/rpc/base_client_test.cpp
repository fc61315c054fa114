/*
 * Drives the client core from Invoke, Go and AutoID down to an in-memory transport, so no socket
 * is opened. Each test builds a MemoryClient, swaps in a transport function that answers with
 * literal hprose bytes or an error, makes calls and then compares what came back with what was
 * recorded. Requests pass through the real handler chains, filters and retry loop before they are
 * recorded, so the recorded bytes are what a server would get. Retry pauses go to a recording
 * clock, which lets tests check long back-off sequences without waiting. Set the transport
 * function before the first call, because it is read without a lock while calls run.
 */
#include "gsdkclient/hprose/rpc/base_client.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "gsdkclient/hprose/rpc/errors.h"
#include "testing/hprose/pause_recorder.h"

namespace crontab::rpc {
namespace {

using namespace std::chrono_literals;

// A transport that hands each exchange to a function.
class funcTransport : public Transport {
 public:
  // The function is fixed here, so a test that wants to change the answer replaces
  // MemoryClient::transport, which the installed function looks up on each exchange.
  explicit funcTransport(std::function<FilterResult(std::string_view, ClientContext&)> f)
      : f_(std::move(f)) {}
  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) override {
    return f_(request, ctx);
  }
  void Close() override {}

 private:
  std::function<FilterResult(std::string_view, ClientContext&)> f_;
};

// A client over an in-memory transport that records what it is given.
class MemoryClient : public BaseClient {
 public:
  // The installed lambda captures this, which ties the transport to this object's members. It runs
  // only when a call is made, so members initialized before this constructor body are ready by
  // then.
  explicit MemoryClient(std::vector<std::string> uris = {"tcp://a:1/"}) {
    SetURIList(uris);
    Install(std::make_unique<funcTransport>([this](std::string_view request, ClientContext& ctx) {
      // Held for the whole exchange, including the test's transport function, so exchanges run one
      // at a time. A transport function must not lock mu itself, or it would deadlock.
      std::lock_guard lock(mu);
      // Everything is recorded before the transport function runs, so an exchange that fails or
      // throws still counts, and the URI is the one in use before any fail-over.
      requests.emplace_back(request);
      retried.push_back(ctx.Retried);
      uris_seen.push_back(URI());
      seen = ctx.settings;
      return transport(request, ctx);
    }));
  }
  // The transport records into members of this class: the tasks that may
  // still call it end first.
  ~MemoryClient() override { WaitTasks(); }

  std::function<FilterResult(std::string_view, ClientContext&)> transport = [](std::string_view,
                                                                               ClientContext&) {
    // An hprose reply: R opens the result, s2"ok" is a string of length 2, and z ends the message.
    return FilterResult{"Rs2\"ok\"z", Error()};
  };
  // Guards the recorded fields below while calls run. The tests read those fields without it, so
  // they must do so only after the calls that fill them have ended.
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<int64_t> retried;
  std::vector<std::string> uris_seen;
  InvokeSettings seen;
  // The retry pauses, recorded by the clock put in place for the client's
  // life; they pass at once.
  std::vector<int64_t> Pauses() { return clock_->PausesMs(); }

 private:
  // Must stay declared before scope_, which is initialized from it. Members are destroyed in
  // reverse order, so the scope ends while this recorder still exists.
  std::shared_ptr<fakes::PauseRecorder> clock_ = std::make_shared<fakes::PauseRecorder>();
  clock::ScopedClock scope_{clock_};
};

// Logs each pass with its direction and tag and hands the data on unchanged, so the log shows the
// filter order alone. The log is borrowed and must outlive the filter.
class RecordingFilter : public Filter {
 public:
  RecordingFilter(std::string tag, std::vector<std::string>* log)
      : tag_(std::move(tag)), log_(log) {}
  std::string InputFilter(std::string data, Context&) override {
    log_->push_back("in:" + tag_);
    return data;
  }
  std::string OutputFilter(std::string data, Context&) override {
    log_->push_back("out:" + tag_);
    return data;
  }

 private:
  std::string tag_;
  std::vector<std::string>* log_;
};

TEST(BaseClientTest, InvokeWithoutSettingsUsesClientDefaultsAndNeverResends) {
  MemoryClient c;
  c.transport = [](std::string_view, ClientContext&) { return FilterResult{{}, Error("down")}; };
  CallResult r = c.Invoke("Ping", {});
  EXPECT_EQ(r.err.text(), "down");
  EXPECT_EQ(c.seen.Timeout, 30s);
  // The default Retry reaches the transport as 10, yet one request is sent: without Idempotent the
  // count is not used, since repeating the call could run it twice on the server.
  EXPECT_EQ(c.seen.Retry, 10);
  EXPECT_EQ(c.requests.size(), 1u);
  EXPECT_TRUE(c.Pauses().empty());
}

TEST(BaseClientTest, FailedCallStillGivesTypedZeroResults) {
  MemoryClient c;
  c.transport = [](std::string_view, ClientContext&) { return FilterResult{{}, Error("down")}; };
  InvokeSettings s;
  // Each requested type gets a default value of that exact type even on failure, so a caller can
  // any_cast the results before looking at err.
  s.ResultTypes = {ResultTypeOf<std::string>(), ResultTypeOf<int64_t>()};
  CallResult r = c.Invoke("X", {}, &s);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(r.results[0]), "");
  EXPECT_EQ(std::any_cast<int64_t>(r.results[1]), 0);
}

// The pause grows by 500 ms per retry up to 5000 ms, so 12 retries give ten rising steps and then
// 5000 twice more. With fail-over the first pauses are shortened by the list size: for 3 URIs the
// sequence is -500, 0, 500, 1000, and only positive values are waited for.
TEST(BaseClientTest, RetryPauses) {
  const struct {
    int uris;
    bool failswitch;
    int64_t retry;
    std::vector<int64_t> pauses;
  } cases[] = {
      {1, false, 3, {500, 1000, 1500}},
      {1, false, 12, {500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5000, 5000}},
      {3, true, 4, {500, 1000}},  // 0 and -500 ms are skipped
  };
  for (const auto& c : cases) {
    std::vector<std::string> uris;
    for (int i = 0; i < c.uris; ++i) uris.push_back("tcp://h" + std::to_string(i) + ":1/");
    MemoryClient client(uris);
    int n = 0;
    client.transport = [&n](std::string_view, ClientContext&) {
      return FilterResult{{}, Error("fail " + std::to_string(++n))};
    };
    InvokeSettings s;
    s.Idempotent = true;
    s.Failswitch = c.failswitch;
    s.Retry = c.retry;
    CallResult r = client.Invoke("X", {}, &s);
    EXPECT_EQ(client.Pauses(), c.pauses);
    // Retry counts the repeats and not the first send, so Retry 3 means 4 requests. The caller
    // gets the last error, "fail 4", and the last context has Retried equal to 3.
    EXPECT_EQ(client.requests.size(), static_cast<size_t>(c.retry + 1));
    EXPECT_EQ(r.err.text(), "fail " + std::to_string(c.retry + 1));
    EXPECT_EQ(client.retried.back(), c.retry);
  }
}

TEST(BaseClientTest, FailswitchMovesThroughTheListAndWraps) {
  MemoryClient c({"tcp://a:1/", "tcp://b:1/", "tcp://c:1/"});
  // The list is shuffled when set, so expectations are written against this copy and not against
  // the order given above.
  const std::vector<std::string> list = c.URIList();
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()),
            (std::set<std::string>{"tcp://a:1/", "tcp://b:1/", "tcp://c:1/"}));
  EXPECT_EQ(c.URI(), list[0]);
  int switches = 0;
  auto event = std::make_shared<ClientEvent>();
  event->OnFailswitch = [&](Client& client) {
    EXPECT_EQ(&client, &c);
    ++switches;
  };
  c.SetEvent(event);
  c.transport = [](std::string_view, ClientContext&) { return FilterResult{{}, Error("x")}; };
  InvokeSettings s;
  s.Idempotent = true;
  s.Failswitch = true;
  s.Retry = 3;
  (void)c.Invoke("X", {}, &s);
  // Four sends use positions 0, 1, 2 and, after the wrap, 0 again. The wrap makes Failround 1. The
  // last failure switches too although nothing is sent after it, hence 4 switches and a current
  // URI at position 1.
  EXPECT_EQ(c.uris_seen, (std::vector<std::string>{list[0], list[1], list[2], list[0]}));
  EXPECT_EQ(c.Failround(), 1);
  EXPECT_EQ(switches, 4);
  EXPECT_EQ(c.URI(), list[1]);
  ASSERT_TRUE(c.URL().has_value());
  EXPECT_EQ(c.URL()->Host, list[1].substr(6, 3));
}

TEST(BaseClientTest, HandlersRunInOrderAndShareTheContext) {
  MemoryClient c;
  std::vector<std::string> log;
  c.AddInvokeHandler(
      {[&](const std::string& name, const Args& args, Context& ctx, const NextInvokeHandler& next) {
         log.push_back("h1:" + name);
         ctx.SetString("clientinfo", "|1|2|3");
         // The name passed to next replaces the original for everything further down, so the
         // second handler and the encoded request both see "Renamed".
         return next("Renamed", args, ctx);
       },
       [&](const std::string& name, const Args& args, Context& ctx, const NextInvokeHandler& next) {
         log.push_back("h2:" + name);
         return next(name, args, ctx);
       }});
  c.AddInvokeHandler({});  // changes nothing
  c.BeforeFilter.Use({[&](std::string_view req, Context& ctx, const NextFilterHandler& next) {
    log.push_back("before");
    return next(req, ctx);
  }});
  c.AfterFilter.Use({[&](std::string_view req, Context& ctx, const NextFilterHandler& next) {
    log.push_back("after:" + ctx.GetString("clientinfo"));
    // Runs after the output filters and just above the transport, so the prefix appears in the
    // sent bytes but no filter sees it.
    return next("prefix|" + std::string(req), ctx);
  }});
  std::vector<std::string> filters;
  auto f1 = std::make_shared<RecordingFilter>("f1", &filters);
  auto f2 = std::make_shared<RecordingFilter>("f2", &filters);
  c.SetFilter({f1, f2});
  CallResult r = c.Invoke("Orig", {});
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(log, (std::vector<std::string>{"h1:Orig", "h2:Renamed", "before", "after:|1|2|3"}));
  // Output filters run in list order and input filters in reverse, so the transformation applied
  // last to a request is undone first on its reply.
  EXPECT_EQ(filters, (std::vector<std::string>{"out:f1", "out:f2", "in:f2", "in:f1"}));
  EXPECT_EQ(c.requests[0], "prefix|Cs7\"Renamed\"z");
}

TEST(BaseClientTest, FilterListOperations) {
  MemoryClient c;
  std::vector<std::string> log;
  auto f1 = std::make_shared<RecordingFilter>("f1", &log);
  auto f2 = std::make_shared<RecordingFilter>("f2", &log);
  auto f3 = std::make_shared<RecordingFilter>("f3", &log);
  // The same filter may be listed twice. Removing f1 once leaves f2, f1; removing index 0 then
  // leaves f1 alone, and index 5 is out of range, which returns false and changes nothing.
  c.AddFilter({f1, f2, f1});
  EXPECT_EQ(c.NumFilter(), 3);
  EXPECT_TRUE(c.RemoveFilter({f1}));  // first occurrence only
  EXPECT_EQ(c.Filter(), f2);
  EXPECT_EQ(c.FilterByIndex(1), f1);
  EXPECT_FALSE(c.RemoveFilter({f3}));
  EXPECT_TRUE(c.RemoveFilterByIndex(0));
  EXPECT_FALSE(c.RemoveFilterByIndex(5));
  EXPECT_EQ(c.NumFilter(), 1);
  c.SetFilter({f3, f2});
  EXPECT_EQ(c.FilterByIndex(0), f3);
  EXPECT_EQ(c.FilterByIndex(1), f2);
  EXPECT_EQ(c.FilterByIndex(2), nullptr);
  c.SetFilter({});
  EXPECT_EQ(c.Filter(), nullptr);
}

// Throws in one direction only, so a test can tell a failure while sending from one while
// receiving.
class ThrowingFilter : public Filter {
 public:
  explicit ThrowingFilter(bool on_input) : on_input_(on_input) {}
  std::string InputFilter(std::string data, Context&) override {
    if (on_input_) throw std::runtime_error("input filter broke");
    return data;
  }
  std::string OutputFilter(std::string data, Context&) override {
    if (!on_input_) throw std::runtime_error("output filter broke");
    return data;
  }

 private:
  bool on_input_;
};

// Puts a throw at each stage of a call and expects Invoke to return it as an error, never to let
// it escape. Each case has its own client, so handlers and filters do not add up.
TEST(BaseClientTest, EveryLinkTurnsAThrowIntoAPanicError) {
  const struct {
    const char* where;
    std::function<void(MemoryClient&)> setup;
    std::string want;
  } cases[] = {
      {"invoke handler",
       [](MemoryClient& c) {
         c.AddInvokeHandler({[](const std::string&, const Args&, Context&, const NextInvokeHandler&)
                                 -> CallResult { throw std::runtime_error("invoke broke"); }});
       },
       "invoke broke"},
      {"before handler",
       [](MemoryClient& c) {
         c.AddBeforeFilterHandler(
             {[](std::string_view, Context&, const NextFilterHandler&) -> FilterResult {
               throw std::logic_error("before broke");
             }});
       },
       "before broke"},
      {"after handler",
       [](MemoryClient& c) {
         c.AddAfterFilterHandler(
             {[](std::string_view, Context&, const NextFilterHandler&) -> FilterResult {
               // A thrown std::string is not a std::exception, so its text has to be picked up
               // separately from what().
               throw std::string("after broke");
             }});
       },
       "after broke"},
      {"output filter",
       [](MemoryClient& c) { c.AddFilter({std::make_shared<ThrowingFilter>(false)}); },
       "output filter broke"},
      {"input filter",
       [](MemoryClient& c) { c.AddFilter({std::make_shared<ThrowingFilter>(true)}); },
       "input filter broke"},
      {"transport",
       [](MemoryClient& c) {
         // The throw unwinds through the recording lambda, whose lock_guard releases mu on the way
         // out.
         c.transport = [](std::string_view, ClientContext&) -> FilterResult {
           throw std::runtime_error("transport broke");
         };
       },
       "transport broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    MemoryClient client;
    c.setup(client);
    CallResult r = client.Invoke("X", {});
    EXPECT_EQ(r.err.text(), c.want);
    auto panic = AsPanicError(r.err);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->Panic, c.want);
    EXPECT_FALSE(panic->Stack.empty());
  }
  // An ordinary error is not taken for a panic: the lookup gives null, so callers must check
  // before dereferencing.
  EXPECT_EQ(AsPanicError(Error("plain")), nullptr);
}

// The stack trace travels inside the error: an early panic keeps it however
// many panics come after it.
TEST(BaseClientTest, APanicKeepsItsStackHoweverManyFollow) {
  auto panicOf = [](const std::string& text) {
    try {
      throw std::runtime_error(text);
    } catch (...) {
      // Must be called inside the catch block, since it reads the exception being handled.
      return ErrorFromCurrentException();
    }
  };
  const Error first = panicOf("first");
  for (int i = 0; i < 2000; ++i) {
    Error later = panicOf("later");
    ASSERT_NE(AsPanicError(later), nullptr);
  }
  // The lookup goes through a copy because errors are passed on by value, and the panic details
  // must survive that.
  const Error copy = first;
  const PanicError* p = AsPanicError(copy);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Panic, "first");
  EXPECT_FALSE(p->Stack.empty());
}

TEST(BaseClientTest, SettingsUserDataOverridesClientUserData) {
  MemoryClient c;
  c.SetUserData({{"a", std::string("client")}, {"b", std::string("client")}});
  std::string a, b;
  // The values are copied out while the call runs, since contexts are pooled and belong to the
  // call only until it ends.
  c.AddAfterFilterHandler({[&](std::string_view req, Context& ctx, const NextFilterHandler& next) {
    a = ctx.GetString("a");
    b = ctx.GetString("b");
    return next(req, ctx);
  }});
  InvokeSettings s;
  s.SetUserData({{"b", std::string("call")}});
  (void)c.Invoke("X", {}, &s);
  EXPECT_EQ(a, "client");
  EXPECT_EQ(b, "call");
}

TEST(BaseClientTest, AutoIDAsksOnce) {
  MemoryClient c;
  c.transport = [](std::string_view, ClientContext&) {
    return FilterResult{"Rs3\"abc\"z", Error()};
  };
  // ID only reports what is already known and sends nothing, which is why one request is counted
  // at the end.
  EXPECT_EQ(c.ID(), "");
  Result<std::string> id = c.AutoID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "abc");
  EXPECT_EQ(*c.AutoID(), "abc");
  EXPECT_EQ(c.ID(), "abc");
  EXPECT_EQ(c.requests,
            (std::vector<std::string>{"Cu#z"}));  // a one-character name is written as u
}

// An empty or null answer is no id: an error, and the next call asks again.
TEST(BaseClientTest, AutoIDRefusesAnAnswerThatIsNoID) {
  // In hprose, e is the empty string and n is null. Both arrive as successful replies, so the
  // refusal comes after the exchange and is not re-sent as a transport failure would be. Two
  // AutoID calls therefore make exactly two requests.
  for (const char* reply : {"Rez", "Rnz"}) {
    SCOPED_TRACE(reply);
    MemoryClient c;
    c.transport = [&](std::string_view, ClientContext&) { return FilterResult{reply, Error()}; };
    Result<std::string> id = c.AutoID();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().text(), "AutoID: the server's answer is no client id");
    EXPECT_FALSE(c.AutoID().ok());
    EXPECT_EQ(c.requests.size(), 2u);
  }
}

TEST(BaseClientTest, AutoIDFetchesWithoutHoldingTheClientAndRetriesAfterAFailure) {
  MemoryClient c;
  c.SetRetry(0);  // "#" is idempotent: the failure must come back, not be re-sent
  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> fetches{0};
  c.transport = [&](std::string_view, ClientContext&) {
    // The first fetch fails at once; the second signals that it has started and then blocks until
    // the test lets it answer.
    if (++fetches == 1) return FilterResult{{}, Error("no id yet")};
    asked.set_value();
    answered.wait();
    return FilterResult{"Rs3\"abc\"z", Error()};
  };
  Result<std::string> failed = c.AutoID();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no id yet");

  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&c] { return c.AutoID(); }));
  }
  // Waits until a fetch is really in flight, so that the ID call below would hang if AutoID kept
  // idMu_ during the exchange.
  asked.get_future().wait();
  EXPECT_EQ(c.ID(), "");  // the fetch in flight holds no lock of the client
  answer.set_value();
  for (auto& f : callers) {
    Result<std::string> id = f.get();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "abc");
  }
  // One failed fetch plus one successful one. A caller that arrives late finds the kept id, so the
  // count does not depend on how the four threads are scheduled.
  EXPECT_EQ(fetches.load(), 2);  // the waiting callers shared the one fetch
}

TEST(BaseClientTest, GoRunsTheCallbackAndReportsItsThrow) {
  MemoryClient c;
  std::promise<std::pair<std::string, std::string>> reported;
  auto event = std::make_shared<ClientEvent>();
  event->OnError = [&](const std::string& name, const Error& err) {
    reported.set_value({name, err.text()});
  };
  c.SetEvent(event);
  std::promise<std::string> got;
  InvokeSettings s;
  s.ResultTypes = {ResultTypeOf<std::string>()};
  c.Go("Hello", {}, s, [&](Results results, Error err) {
    // The result is handed over before the throw, so the test can check both the delivered value
    // and the error report, which carries the method name.
    got.set_value(std::any_cast<std::string>(results.at(0)) + (err ? err.text() : ""));
    throw std::runtime_error("callback broke");
  });
  EXPECT_EQ(got.get_future().get(), "ok");
  auto [name, text] = reported.get_future().get();
  EXPECT_EQ(name, "Hello");
  EXPECT_EQ(text, "callback broke");
}

TEST(BaseClientTest, OnewayReturnsAtOnceAndSendsInTheBackground) {
  MemoryClient c;
  std::promise<void> returned;
  std::shared_future<void> invoke_returned = returned.get_future().share();
  std::promise<std::pair<std::string, bool>> sent;
  c.transport = [&](std::string_view req, ClientContext& ctx) {
    EXPECT_TRUE(ctx.settings.Oneway);
    // The send cannot finish before Invoke has returned; a call that waited
    // for it would see this wait run out instead of hanging the test.
    const bool after_return = invoke_returned.wait_for(5s) == std::future_status::ready;
    sent.set_value({std::string(req), after_return});
    // Not a valid reply. Invoke has already returned an empty success by then, so these bytes
    // cannot reach the caller.
    return FilterResult{"garbage", Error()};
  };
  InvokeSettings s;
  s.Oneway = true;
  CallResult r = c.Invoke("Notify", {Arg(1)}, &s);
  returned.set_value();
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(r.results.empty());
  auto [request, after_return] = sent.get_future().get();
  EXPECT_TRUE(after_return) << "Invoke waited for the one-way send";
  // C opens the call, s6 gives the name and its length, and a1{1} is a list of one argument, the
  // integer 1.
  EXPECT_EQ(request, "Cs6\"Notify\"a1{1}z");
}

TEST(BaseClientTest, CheckAddresses) {
  EXPECT_EQ(CheckAddresses({"tcp4://a:1/", "tcp4://b:2"}, {"tcp", "tcp4"}), "tcp4");
  // The scheme is compared and returned in lower case, so callers can match it against lower-case
  // names.
  EXPECT_EQ(CheckAddresses({"HTTP://a/"}, {"http"}), "http");
  const struct {
    std::vector<std::string> uris;
    std::string want;
  } bad[] = {
      {{}, "uriList must contain at least one uri"},
      {{"unix:/tmp/s"}, "This client desn't support unix scheme."},
      {{"tcp://a:1", "tcp4://b:1"}, "Not support multiple protocol"},
      {{"tcp://a:1", "://b"}, "parse \"://b\": missing protocol scheme"},
  };
  for (const auto& c : bad) {
    try {
      (void)CheckAddresses(c.uris, {"tcp", "tcp4", "tcp6"});
      ADD_FAILURE() << c.want;
    } catch (const FatalError& e) {
      // The whole text is compared, so rewording a message in the client means changing this table
      // as well.
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(BaseClientTest, EmptyURIListKeepsTheCurrentURI) {
  MemoryClient c({"tcp://a:1/"});
  // This calls the base operation, which does not check the list, so an empty one is stored
  // without a throw. With no first element to make current, the URI in use stays.
  c.SetURIList({});
  EXPECT_EQ(c.URI(), "tcp://a:1/");
  EXPECT_TRUE(c.URIList().empty());
}

}  // namespace
}  // namespace crontab::rpc
