// UseService: binds a service record - a struct of std::function members -
// to remote methods, turning each member into a stub that calls the method
// through a client.
//
// C++ has no run-time description of a struct's members, so each service
// struct comes with one declarative table: a function RemoteMethods(const S*)
// found by argument-dependent lookup (declare it beside the struct), that
// returns a tuple of entries in declaration order:
//   Method("Name", &S::Member, {{"name", "remote_name"}, {"idempotent", "true"}})
//   SubService("Name", &S::Member)   a nested service struct (or shared_ptr to
//                                    one), bound under the namespace
//                                    <namespace>_<Name> (or <Name>)
//   Embedded(&S::Member)             a nested service bound with the same namespace
// Members missing from the table, and every member that is not a function or
// a service, are reset to their zero value: the bound struct replaces the
// caller's.
//
// Method options (key/value texts): name, byref, simple, idempotent,
// failswitch, oneway, jsoncompat (true for "1", "t", "T", "TRUE", "true",
// "True"), retry and timeout (decimal; nanoseconds for timeout), result
// ("normal", "serialized", "raw", "rawwithendtag", any case) and userdata (a
// JSON object).
//
// Stub shapes, taken from the member's std::function signature:
//   R(A...)        synchronous. R is void, T, Error, or std::tuple<T..., [Error]>;
//                  a last Error receives the call's error. Without one, a
//                  failed call throws FatalError (a PanicError as its value,
//                  "\r\n" and its stack).
//   void(std::function<void(T..., [Error])>, A...)
//                  asynchronous: returns at once; the callback gets the
//                  results on another task. Without an Error parameter the
//                  call's error goes to the client's OnError event.
// A trailing Variadic<T> parameter is spread into separate arguments. A
// parameter of type T* (T not const) is passed by reference: with the byref
// option the value the server sends back is written into *T.
//
// Lifetime: stubs refer to the client; the client must outlive every call of
// them. Binding is not thread-safe with calls of the same struct.
//
// Example:
//   struct ShopApi { std::function<std::string(int64_t)> Buy; };
//   struct Acc {
//     std::function<std::tuple<std::string, Error>(std::string)> Login;
//     ShopApi Shop;
//   };
//   inline auto RemoteMethods(const ShopApi*) {
//     return std::make_tuple(Method("Buy", &ShopApi::Buy));
//   }
//   inline auto RemoteMethods(const Acc*) {
//     return std::make_tuple(Method("Login", &Acc::Login), SubService("Shop", &Acc::Shop));
//   }
//   Acc acc;
//   client.UseService(&acc, "Acc");   // remote names Acc_Login, Acc_Shop_Buy
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/value.h"

namespace crontab::rpc {

using Options = std::vector<std::pair<std::string, std::string>>;

// The settings a member's options describe (missing retry/timeout are 0, so
// the client's defaults apply at call time).
InvokeSettings SettingsFromOptions(const Options& options);
// The remote name: the "name" option when present and not empty, else the
// member's name; prefixed by namespace + "_" when a namespace is set.
std::string RemoteName(const std::string& member, const Options& options, const std::string& ns);

// A trailing list whose elements a stub sends as separate arguments.
template <typename T>
struct Variadic {
  using value_type = T;
  Variadic() = default;
  Variadic(std::initializer_list<T> v) : values(v) {}  // NOLINT
  Variadic(std::vector<T> v) : values(std::move(v)) {}  // NOLINT
  std::vector<T> values;
};

template <typename S, typename F>
struct MethodEntry {
  std::string name;
  std::function<F> S::*member;
  Options options;
};
template <typename S, typename M>
struct SubServiceEntry {
  std::string name;
  M S::*member;
  bool embedded;
};

template <typename S, typename F>
MethodEntry<S, F> Method(std::string name, std::function<F> S::*member, Options options = {}) {
  return {std::move(name), member, std::move(options)};
}
template <typename S, typename M>
SubServiceEntry<S, M> SubService(std::string name, M S::*member) {
  return {std::move(name), member, false};
}
template <typename S, typename M>
SubServiceEntry<S, M> Embedded(M S::*member) {
  return {"", member, true};
}

// Throws the error of a failed call from a stub without an error result.
[[noreturn]] void RaiseCallError(const Error& err);

namespace internal {

template <typename T>
struct IsFunction : std::false_type {};
template <typename F>
struct IsFunction<std::function<F>> : std::true_type {};

template <typename T>
struct IsVariadic : std::false_type {};
template <typename T>
struct IsVariadic<Variadic<T>> : std::true_type {};

template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <typename T>
struct SharedPtrOf {
  using type = void;
};
template <typename T>
struct SharedPtrOf<std::shared_ptr<T>> {
  using type = T;
};

// The results a return type carries, as a tuple, and whether the last is an Error.
template <typename R>
struct ReturnTuple {
  using type = std::tuple<R>;
};
template <typename... T>
struct ReturnTuple<std::tuple<T...>> {
  using type = std::tuple<T...>;
};
template <>
struct ReturnTuple<void> {
  using type = std::tuple<>;
};

template <typename Tuple>
struct SplitError {
  static constexpr size_t kSize = std::tuple_size_v<Tuple>;
  static constexpr bool kHasError = [] {
    if constexpr (kSize == 0) {
      return false;
    } else {
      return std::is_same_v<std::tuple_element_t<kSize - 1, Tuple>, Error>;
    }
  }();
  static constexpr size_t kCount = kHasError ? kSize - 1 : kSize;
  template <size_t I>
  using At = std::tuple_element_t<I, Tuple>;

  template <size_t... I>
  static std::vector<const ResultType*> TypesOf(std::index_sequence<I...>) {
    return {ResultTypeOf<std::decay_t<At<I>>>()...};
  }
  static std::vector<const ResultType*> Types() { return TypesOf(std::make_index_sequence<kCount>()); }

  template <typename T>
  static T Convert(Results& results, size_t i) {
    if (i >= results.size()) return T{};
    if (T* v = std::any_cast<T>(&results[i])) return std::move(*v);
    if constexpr (std::is_same_v<T, hprose::Bytes>) {
      if (auto* s = std::any_cast<std::string>(&results[i])) return T(s->begin(), s->end());
    }
    return T{};
  }
  template <size_t... I>
  static auto ValuesOf(Results& results, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<At<I>>...>(Convert<std::decay_t<At<I>>>(results, I)...);
  }
  static auto Values(Results& results) { return ValuesOf(results, std::make_index_sequence<kCount>()); }
};

template <typename A>
void AppendArg(Args& args, A&& a) {
  using D = std::decay_t<A>;
  if constexpr (IsVariadic<D>::value) {
    // By value type, not auto&: std::vector<bool> hands out proxies.
    for (const typename D::value_type& v : a.values) args.emplace_back(v);
  } else if constexpr (std::is_pointer_v<D> && !std::is_const_v<std::remove_pointer_t<D>>) {
    args.push_back(Arg::Ref(a));
  } else {
    args.emplace_back(std::forward<A>(a));
  }
}

template <typename F>
struct Stub;

template <typename R, typename... A>
struct Stub<R(A...)> {
  using Split = SplitError<typename ReturnTuple<R>::type>;

  static std::function<R(A...)> Make(BaseClient& client, std::string name,
                                     std::shared_ptr<InvokeSettings> settings) {
    settings->ResultTypes = Split::Types();
    return [&client, name = std::move(name), settings = std::shared_ptr<const InvokeSettings>(
                                                 std::move(settings))](A... a) -> R {
      Args args;
      args.reserve(sizeof...(A));
      (AppendArg(args, std::forward<A>(a)), ...);
      CallResult r = client.Invoke(name, args, settings.get());
      if constexpr (!Split::kHasError) {
        if (r.err) RaiseCallError(r.err);
      }
      if constexpr (std::is_void_v<R>) {
        return;
      } else if constexpr (std::is_same_v<R, Error>) {
        return r.err;
      } else if constexpr (IsTuple<R>::value) {
        if constexpr (Split::kHasError) {
          return std::tuple_cat(Split::Values(r.results), std::tuple<Error>(r.err));
        } else {
          return Split::Values(r.results);
        }
      } else {
        return std::get<0>(Split::Values(r.results));
      }
    };
  }
};

template <typename... C, typename... A>
struct Stub<void(std::function<void(C...)>, A...)> {
  using Split = SplitError<std::tuple<std::decay_t<C>...>>;
  using Callback = std::function<void(C...)>;

  static constexpr bool kVariadicCallback = [] {
    if constexpr (sizeof...(C) == 0) {
      return false;
    } else {
      return IsVariadic<std::decay_t<std::tuple_element_t<sizeof...(C) - 1, std::tuple<C...>>>>::value;
    }
  }();

  static std::function<void(Callback, A...)> Make(BaseClient& client, std::string name,
                                                  std::shared_ptr<InvokeSettings> settings) {
    if constexpr (kVariadicCallback) {
      throw FatalError("callback can't be variadic function");
    } else {
      settings->ResultTypes = Split::Types();
      return [&client, name = std::move(name),
              settings = std::shared_ptr<const InvokeSettings>(std::move(settings))](Callback cb,
                                                                                     A... a) {
        Args args;
        args.reserve(sizeof...(A));
        (AppendArg(args, std::forward<A>(a)), ...);
        client.StartTask([&client, name, settings, cb = std::move(cb), args = std::move(args)] {
          CallResult r = client.Invoke(name, args, settings.get());
          try {
            if (cb) {
              if constexpr (Split::kHasError) {
                std::apply(cb, std::tuple_cat(Split::Values(r.results), std::tuple<Error>(r.err)));
              } else {
                std::apply(cb, Split::Values(r.results));
              }
            }
          } catch (...) {
            client.FireError(name, ErrorFromCurrentException());
          }
          if constexpr (!Split::kHasError) client.FireError(name, r.err);
        });
      };
    }
  }
};

template <typename S>
void Bind(BaseClient& client, S& target, const std::string& ns);

template <typename S, typename F>
void BindEntry(BaseClient& client, S& target, const MethodEntry<S, F>& e, const std::string& ns) {
  auto settings = std::make_shared<InvokeSettings>(SettingsFromOptions(e.options));
  target.*(e.member) = Stub<F>::Make(client, RemoteName(e.name, e.options, ns), std::move(settings));
}

template <typename S, typename M>
void BindEntry(BaseClient& client, S& target, const SubServiceEntry<S, M>& e,
               const std::string& ns) {
  std::string sub = e.embedded ? ns : (ns.empty() ? e.name : ns + "_" + e.name);
  using Pointee = typename SharedPtrOf<M>::type;
  if constexpr (std::is_void_v<Pointee>) {
    Bind(client, target.*(e.member), sub);
  } else {
    auto fresh = std::make_shared<Pointee>();
    Bind(client, *fresh, sub);
    target.*(e.member) = std::move(fresh);
  }
}

template <typename S>
void Bind(BaseClient& client, S& target, const std::string& ns) {
  S fresh{};
  std::apply([&](const auto&... e) { (BindEntry(client, fresh, e, ns), ...); },
             RemoteMethods(static_cast<const S*>(nullptr)));
  target = std::move(fresh);
}

template <typename S>
struct ServiceOf {
  using type = S;
};
template <typename S>
struct ServiceOf<std::shared_ptr<S>> {
  using type = S;
};

}  // namespace internal

// Binds *service (a service struct, or a shared_ptr to one, which is pointed
// at a fresh struct). The namespace is the one text given when exactly one is
// given, otherwise none. Throws FatalError("UseService: remoteService argument
// must be a pointer") for a null pointer, and FatalError("callback can't be
// variadic function") for such an asynchronous member.
template <typename S, typename... Ns>
void UseService(BaseClient& client, S* service, const Ns&... namespaces) {
  if (service == nullptr) throw FatalError("UseService: remoteService argument must be a pointer");
  std::string ns;
  if constexpr (sizeof...(Ns) == 1) ns = std::string(namespaces...);
  using Svc = typename internal::ServiceOf<S>::type;
  if constexpr (std::is_same_v<Svc, S>) {
    internal::Bind(client, *service, ns);
  } else {
    auto fresh = std::make_shared<Svc>();
    internal::Bind(client, *fresh, ns);
    *service = std::move(fresh);
  }
}

template <typename S, typename... Ns>
void BaseClient::UseService(S* service, const Ns&... namespaces) {
  rpc::UseService(*this, service, namespaces...);
}

}  // namespace crontab::rpc
