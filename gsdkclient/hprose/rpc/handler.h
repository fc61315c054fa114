// Handler and filter types of the call pipeline.
//
// A call runs through three chains: invoke handlers (name, arguments,
// context -> results, error), before-filter handlers (request bytes, context
// -> reply bytes, error) and after-filter handlers (the same, around the
// transport). Each handler gets the rest of its chain as `next`; it may change
// what it passes on or skip `next`. A Filter transforms the request on its way
// out (OutputFilter) and the reply on its way in (InputFilter).
//
// Anything a handler or filter throws is caught by the chain and becomes the
// call's error (a PanicError, see errors.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/rpc/context.h"
#include "gsdkclient/hprose/rpc/value.h"
#include "utils/error.h"

namespace crontab::rpc {

// What an invoke chain returns: the results (empty when there are none) and
// the call's error.
struct CallResult {
  Results results;
  Error err;
};

// What a filter chain returns: the reply bytes and the exchange's error.
struct FilterResult {
  std::string data;
  Error err;
};

using NextInvokeHandler =
    std::function<CallResult(const std::string& name, const Args& args, Context& ctx)>;
using InvokeHandler = std::function<CallResult(const std::string& name, const Args& args,
                                               Context& ctx, const NextInvokeHandler& next)>;
using NextFilterHandler = std::function<FilterResult(std::string_view request, Context& ctx)>;
using FilterHandler = std::function<FilterResult(std::string_view request, Context& ctx,
                                                 const NextFilterHandler& next)>;
// Receives the outcome of an asynchronous call (Go).
using Callback = std::function<void(Results results, Error err)>;

class Filter {
 public:
  virtual ~Filter() = default;
  // Applied to a reply, last filter first.
  virtual std::string InputFilter(std::string data, Context& ctx) = 0;
  // Applied to a request, first filter first.
  virtual std::string OutputFilter(std::string data, Context& ctx) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

class Client;

// Optional client events; an empty member is not called.
struct ClientEvent {
  // A task ended with an error nobody else receives (Go callbacks,
  // asynchronous stubs).
  std::function<void(const std::string& name, const Error& err)> OnError;
  // The client moved to another URI after a transport error.
  std::function<void(Client& client)> OnFailswitch;
};

}  // namespace crontab::rpc
