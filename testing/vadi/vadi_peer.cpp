/*
 * Plays the server side of a signed card service, keeping counts per user and id in memory. Each
 * request enters through handle, which counts it, checks its signature and passes it to getProp or
 * opDataX. Tests set rules and hooks per user beforehand, and these decide whether a call is
 * answered, refused, held or cut off. One mutex guards the counts, rules, hooks and records,
 * because tests read them while the server is answering.
 */
#include "testing/vadi/vadi_peer.h"

#include <optional>

#include "utils/md5.h"

namespace crontab::fakes {
namespace {

using hprose::Value;

std::optional<int64_t> Int(const Value& v) { return v.ToInt64(); }

// A map of integers as the client writes one ({258: 3000}).
bool IntMap(const Value& v, std::map<int64_t, int64_t>& out) {
  const Value::Map* m = v.get_if<Value::Map>();
  // Null passes as an empty map. A bad entry fails the call but leaves earlier entries in out, so
  // the caller must discard out on false.
  if (m == nullptr) return v.is_null();
  for (const auto& [k, val] : *m) {
    auto key = k.ToInt64();
    auto n = val.ToInt64();
    if (!key || !n) return false;
    out[*key] = *n;
  }
  return true;
}

Value DataValue(int64_t before, int64_t value, int64_t after) {
  hprose::Object o;
  o.class_name = "DataValue";
  o.field_names = {"before", "value", "after"};
  o.field_values = {Value(before), Value(value), Value(after)};
  return Value(std::move(o));
}

}  // namespace

VadiPeer::VadiPeer(std::string appID, std::string key)
    : appID_(std::move(appID)), key_(std::move(key)) {
  server_.SetScript([this](const FakeHproseServer::Request& r) { return handle(r); });
}

void VadiPeer::SetCards(int64_t user, int64_t count) {
  std::lock_guard lock(mu_);
  // Only the count under id 258 is replaced; the user's other ids keep theirs.
  cards_[user][258] = count;
}

int64_t VadiPeer::Cards(int64_t user, int64_t id) {
  std::lock_guard lock(mu_);
  auto u = cards_.find(user);
  if (u == cards_.end()) return 0;
  auto c = u->second.find(id);
  return c == u->second.end() ? 0 : c->second;
}

void VadiPeer::OnOpDataX(int64_t user, Fault fault, int times) {
  std::lock_guard lock(mu_);
  // Replaces an earlier rule for this user, along with whatever was left of its count.
  opRules_[user] = Rule{fault, times};
}

void VadiPeer::OnGetProp(int64_t user, Fault fault, int times) {
  std::lock_guard lock(mu_);
  propRules_[user] = Rule{fault, times};
}

void VadiPeer::BeforeOpDataX(int64_t user, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_[user] = std::move(hook);
}

int VadiPeer::Calls(const std::string& method) {
  std::lock_guard lock(mu_);
  return calls_[method];
}

bool VadiPeer::WaitCalls(const std::string& method, int n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Calls are counted on arrival, before any check or change, so a true result does not mean that
  // the call has taken effect. Wait for its reply or look at Gifts for that.
  return cv_.wait_for(lock, wait, [&] { return calls_[method] >= n; });
}

std::vector<VadiPeer::Gift> VadiPeer::Gifts() {
  std::lock_guard lock(mu_);
  return gifts_;
}

std::vector<std::string> VadiPeer::SignErrors() {
  std::lock_guard lock(mu_);
  return signErrors_;
}

// The caller must hold mu_, since the remaining count is changed here. With times at 2 the fault
// comes back twice and then kNone; a negative times never runs out.
VadiPeer::Fault VadiPeer::take(std::map<int64_t, Rule>& rules, int64_t user) {
  auto it = rules.find(user);
  if (it == rules.end() || it->second.times == 0) return Fault::kNone;
  if (it->second.times > 0) --it->second.times;
  return it->second.fault;
}

// Splits a prefix of the form app|stamp|sign followed directly by the client info, where sign
// takes 32 characters. With "7|100|" in front, the bars are at 1 and 5, the sign fills positions 6
// to 37 and the info starts at 38, so a prefix shorter than 38 is rejected.
bool VadiPeer::checkSign(const std::string& prefix, std::string* info) {
  const size_t bar1 = prefix.find('|');
  if (bar1 == std::string::npos) return false;
  const size_t bar2 = prefix.find('|', bar1 + 1);
  if (bar2 == std::string::npos || prefix.size() < bar2 + 1 + 32) return false;
  const std::string app = prefix.substr(0, bar1);
  const std::string stamp = prefix.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string sign = prefix.substr(bar2 + 1, 32);
  if (app != appID_ || stamp.empty() ||
      stamp.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *info = prefix.substr(bar2 + 1 + 32);
  // By now info is filled in even if the sign does not match, so it counts only when the result is
  // true.
  return sign == utils::Md5Sum(app + "&" + stamp + "&" + key_);
}

VadiPeer::Action VadiPeer::handle(const FakeHproseServer::Request& req) {
  {
    std::lock_guard lock(mu_);
    ++calls_[req.method];
  }
  // Notifying after the lock is released lets a woken WaitCalls take the mutex at once.
  cv_.notify_all();
  std::string info;
  // The signature comes before the decoding error, so a call with both problems is answered with
  // "sign error" and recorded in signErrors_.
  if (!checkSign(req.prefix, &info)) {
    std::lock_guard lock(mu_);
    signErrors_.push_back(req.prefix);
    return Action::Reply(FakeHproseServer::ErrorOf("sign error"));
  }
  if (!req.decodeError.empty()) {
    return Action::Reply(FakeHproseServer::ErrorOf("bad call: " + req.decodeError));
  }
  if (req.method == "GetProp") return getProp(req);
  if (req.method == "OpDataX") return opDataX(req, info);
  return Action::Reply(FakeHproseServer::ErrorOf("Can't find this method " + req.method));
}

VadiPeer::Action VadiPeer::getProp(const FakeHproseServer::Request& req) {
  std::optional<int64_t> user = req.args.size() == 2 ? Int(req.args[0]) : std::nullopt;
  const Value::List* ids = req.args.size() == 2 ? req.args[1].get_if<Value::List>() : nullptr;
  if (!user || ids == nullptr) return Action::Reply(FakeHproseServer::ErrorOf("bad arguments"));
  std::lock_guard lock(mu_);
  const Fault fault = take(propRules_, *user);
  switch (fault) {
    // A read changes no counts, so closing before or after it is the same here.
    case Fault::kCloseBefore:
    case Fault::kCloseAfter:
      return Action::Close();
    case Fault::kServiceStopped:
      return Action::Reply(FakeHproseServer::ErrorOf("service stopped"));
    case Fault::kNoReply:
      return Action::NoReply();
    default:
      break;
  }
  Value::Map out;
  auto u = cards_.find(*user);
  for (const Value& id : *ids) {
    auto key = id.ToInt64();
    // Ids that are not integers, and ids the user has no count for, are left out of the reply
    // instead of being reported as 0.
    if (!key || u == cards_.end()) continue;
    if (auto c = u->second.find(*key); c != u->second.end()) {
      out.emplace_back(Value(*key), Value(c->second));
    }
  }
  std::string reply = FakeHproseServer::ResultOf(Value(std::move(out)));
  // Both faults are handled after the map is built because a held reply carries the real counts.
  if (fault == Fault::kHold) return Action::Hold(std::move(reply));
  if (fault == Fault::kRefuse) return Action::Reply(FakeHproseServer::ErrorOf("refused"));
  return Action::Reply(std::move(reply));
}

VadiPeer::Action VadiPeer::opDataX(const FakeHproseServer::Request& req,
                                   const std::string& clientInfo) {
  Gift g;
  g.clientInfo = clientInfo;
  bool ok = req.args.size() == 5;
  if (ok) {
    const std::string* op = req.args[0].get_if<std::string>();
    auto user = Int(req.args[1]);
    auto options = Int(req.args[3]);
    const Value::List* ext = req.args[4].get_if<Value::List>();
    // A null options map or ext list is accepted as empty. IntMap fills g.data while it checks,
    // which does no harm on failure because g is then dropped.
    ok = op != nullptr && user && options && IntMap(req.args[2], g.data) &&
         (ext != nullptr || req.args[4].is_null());
    if (ok) {
      g.op = *op;
      g.user = *user;
      g.options = *options;
      for (const Value& e : ext != nullptr ? *ext : Value::List{}) {
        const std::string* t = e.get_if<std::string>();
        // Entries of ext that are not strings are skipped without failing the call.
        if (t != nullptr) g.ext.push_back(*t);
      }
    }
  }
  if (!ok) return Action::Reply(FakeHproseServer::ErrorOf("bad arguments"));

  // The hook is copied under the lock but run without it, so it can call methods such as SetCards
  // that lock mu_ themselves. What it changes is seen by the code below, which locks again.
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (auto h = hooks_.find(g.user); h != hooks_.end()) hook = h->second;
  }
  if (hook) hook();

  std::lock_guard lock(mu_);
  const Fault fault = take(opRules_, g.user);
  // These faults return before any count changes, so the call leaves no gift behind. The ones in
  // the second switch come after the change.
  switch (fault) {
    case Fault::kRefuse:
      return Action::Reply(
          FakeHproseServer::ResultOf(Value::MakeList({Value("refused"), Value(Value::Map{})})));
    case Fault::kCloseBefore:
      return Action::Close();
    case Fault::kServiceStopped:
      return Action::Reply(FakeHproseServer::ErrorOf("service stopped"));
    case Fault::kDrop:
      return Action::NoReply();
    default:
      break;
  }
  Value::Map changed;
  for (const auto& [id, n] : g.data) {
    // An id not seen before starts at 0. With a count of 5 and n of -2, the entry reads before 5,
    // value -2, after 3, and the stored count becomes 3.
    int64_t& count = cards_[g.user][id];
    changed.emplace_back(Value(id), DataValue(count, n, count + n));
    count += n;
  }
  // Recorded before the reply is chosen, so a gift whose answer is then lost or replaced by an
  // error still shows in Gifts. A test can thus tell an applied call from a dropped one, and a
  // repeated call adds a second gift.
  gifts_.push_back(g);
  std::string reply =
      FakeHproseServer::ResultOf(Value::MakeList({Value("ok"), Value(std::move(changed))}));
  switch (fault) {
    case Fault::kCloseAfter:
      return Action::Close();
    case Fault::kHold:
      return Action::Hold(std::move(reply));
    case Fault::kNoReply:
      return Action::NoReply();
    case Fault::kErrorAfter:
      return Action::Reply(FakeHproseServer::ErrorOf(kErrorAfterText));
    default:
      return Action::Reply(std::move(reply));
  }
}

}  // namespace crontab::fakes
