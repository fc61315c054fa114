// Per-call settings (InvokeSettings) and the per-call context that handlers
// and filters receive (Context, ClientContext).
//
// User data is a map from text to std::any. The typed getters follow an
// exact-type rule: GetInt returns a value only when an `int` is stored under
// the key (an int64_t is not an int), otherwise the default given, otherwise
// zero. Get and GetInterface return whatever is stored.
//
// Thread-safety: a context belongs to one call; it is not safe to share
// between threads while the call runs (a Oneway call's background send gets
// the context after Invoke has stopped touching it).
//
// Example:
//   ctx.SetString("clientinfo", "|7|8|9");
//   std::string info = ctx.GetString("clientinfo");   // "|7|8|9"
//   ctx.SetInt64("n", 5);
//   int n = ctx.GetInt("n", -1);                      // -1: stored as int64_t
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace crontab::rpc {

class CallCanceler;
class Client;
struct ResultType;

using UserDataMap = std::unordered_map<std::string, std::any>;

// How the result of a call is returned.
enum class ResultMode : int64_t {
  Normal = 0,         // results decoded into the call's result types
  Serialized = 1,     // the first result is the serialized bytes of the result value
  Raw = 2,            // the whole reply without its final end tag
  RawWithEndTag = 3,  // the whole reply
};

// "Normal", "Serialized", "Raw", "RawWithEndTag"; any other value throws
// FatalError("unknown value of ResultMode").
std::string ToString(ResultMode mode);

struct InvokeSettings {
  bool ByRef = false;           // the reply may send arguments back into the caller's targets
  bool Simple = false;          // write the call without references
  bool Idempotent = false;      // may be re-sent after a transport error
  bool Failswitch = false;      // on a transport error, move to the next URI
  bool Oneway = false;          // do not wait for a reply
  bool JSONCompatible = false;  // read maps as text-keyed maps
  int64_t Retry = 0;            // re-sends an idempotent call may make; 0 or less: client default
  ResultMode Mode = ResultMode::Normal;
  std::chrono::nanoseconds Timeout{0};  // one exchange's limit; 0 or less: client default
  std::vector<const ResultType*> ResultTypes;
  UserDataMap userData;  // copied into the call's context
  // Ends the call early when it fires (cancel.h); null: only the deadline
  // does. The push topics give each subscription's calls one.
  std::shared_ptr<CallCanceler> Cancel;

  void SetUserData(UserDataMap data) { userData = std::move(data); }
};

class Context {
 public:
  virtual ~Context() = default;
  virtual UserDataMap& UserData() = 0;

  // Any stored value, or an empty std::any.
  std::any Get(const std::string& key);
  void Set(const std::string& key, std::any value) { UserData()[key] = std::move(value); }

  int GetInt(const std::string& key, int def = 0) { return GetAs<int>(key, def); }
  void SetInt(const std::string& key, int v) { Set(key, v); }
  unsigned GetUInt(const std::string& key, unsigned def = 0) { return GetAs<unsigned>(key, def); }
  void SetUInt(const std::string& key, unsigned v) { Set(key, v); }
  int64_t GetInt64(const std::string& key, int64_t def = 0) { return GetAs<int64_t>(key, def); }
  void SetInt64(const std::string& key, int64_t v) { Set(key, v); }
  uint64_t GetUInt64(const std::string& key, uint64_t def = 0) {
    return GetAs<uint64_t>(key, def);
  }
  void SetUInt64(const std::string& key, uint64_t v) { Set(key, v); }
  double GetFloat(const std::string& key, double def = 0) { return GetAs<double>(key, def); }
  void SetFloat(const std::string& key, double v) { Set(key, v); }
  bool GetBool(const std::string& key, bool def = false) { return GetAs<bool>(key, def); }
  void SetBool(const std::string& key, bool v) { Set(key, v); }
  std::string GetString(const std::string& key, const std::string& def = "") {
    return GetAs<std::string>(key, def);
  }
  void SetString(const std::string& key, std::string v) { Set(key, std::move(v)); }
  std::any GetInterface(const std::string& key, std::any def = {});
  void SetInterface(const std::string& key, std::any v) { Set(key, std::move(v)); }

 private:
  template <typename T>
  T GetAs(const std::string& key, const T& def) {
    UserDataMap& m = UserData();
    auto it = m.find(key);
    if (it == m.end()) return def;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return def;
  }
};

class BaseContext : public Context {
 public:
  BaseContext() = default;
  // Gives the context a new empty map.
  void InitBaseContext() { userData = UserDataMap(); }
  UserDataMap& UserData() override { return userData; }

 protected:
  UserDataMap userData;
};

// One call's context: its user data, its own copy of the settings, the
// re-sends made so far and the client running the call.
class ClientContext : public BaseContext {
 public:
  InvokeSettings settings;
  int64_t Retried = 0;
  Client* client = nullptr;
};

}  // namespace crontab::rpc
