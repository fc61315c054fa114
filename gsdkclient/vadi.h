// VADI: the facade application code uses to call the VADI service. One
// method per remote method of the service (VadiAPIs, vadi_apis.h) plus a few
// of its own; each calls the instance's bound stub and turns the answer into
// what callers want.
//
// Kinds of facade methods (named in each method's comment):
//   plain   the member's results unchanged; Msg untouched.
//   status  the member returns one status text: Msg = it; true exactly when
//           it is the two bytes "ok" ("OK" and "ok " are false).
//   error   the member's results unchanged; when its error is set, Msg = the
//           error's text.
//   record  the member's JSON text decoded into a new record (records.h); a
//           decoding failure writes the JsonDecode line to standard error and
//           leaves the record as far as it was filled; the record is returned
//           in every case; Msg untouched.
//   code    the member returns (code, text): Msg = text; returns
//           (text, code == 0).
//   pair kinds: see the methods.
// Trailing "T..." arguments of the service are std::vector<T> here, sent as
// separate arguments.
//
// Failure: service refusals (a status other than "ok", a non-zero code, an
// error value) land in Msg as the kinds say and never throw. A failed call
// (transport, protocol, a reply of the wrong shape; after the instance's
// reconnects) of a member WITHOUT an error result throws rpc::FatalError
// (a std::runtime_error, whose error() is the call's Error); members with an
// error result return it, as do TryGetProp and TryOpDataX.
//
// Thread-safety: a facade is for one task at a time (its fields are plain);
// facades of one instance may be used from any number of tasks at once.
// Facades are cheap: take one per unit of work (gsdk::Client(), or
// Instance::GetClient / PutClient).
//
// Ownership: a facade keeps its instance (the RPC client and its connection)
// alive, so it stays usable after the default instance is replaced.
//
// Example:
//   auto v = gsdk::Client();
//   std::map<int64_t, int64_t> props = v->GetProp(hprose::Value(userID), {258});
//   bool ok = v->OpDataX("receivecard", hprose::Value(userID), {{258, n}}, {});
//   if (!ok) log::Error("OpDataX:", v->Msg);
//
//   Result<bool> gift = v->TryOpDataX("receivecard", hprose::Value(userID), {{258, n}}, {});
//   if (!gift.ok()) ... gift.error().code() == ErrorCode::kNotSent: nothing was applied ...
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/io/value.h"
#include "gsdkclient/records.h"
#include "utils/error.h"

namespace crontab::gsdk {

struct VadiAPIs;
class Instance;

// Value types of the service's interface.
using Any = hprose::Value;  // a user id (integer) or a token (text), or any value
using Bytes = hprose::Bytes;
using AnyMap = std::map<std::string, hprose::Value>;
using TextMap = std::map<std::string, std::string>;
using PropMap = std::map<int64_t, int64_t>;
using DataValueMap = std::map<int64_t, std::shared_ptr<DataValue>>;

class VADI {
 public:
  // The service's message of the last call that sets it (see the kinds).
  std::string Msg;
  // The data of the last successful OpDataX (data id -> change). An entry
  // is null when the service sent null for it.
  DataValueMap LastOpDataRet;

  // ---- Own methods ----

  // Empties the client info and Msg and drops LastOpDataRet; the binding
  // to the instance stays.
  VADI& Reset();
  // Client info sent with OpDataX calls: "|<appID>|<channelID>|<region>".
  VADI& SetClientInfo(int64_t appID, int64_t channelID, int64_t region);
  const std::string& ClientInfo() const { return clientInfo_; }

  // ---- The service's methods ----

  std::string Test(std::string str);                              // plain
  User UserInfo(Any userIDorToken);                               // record
  User UserInfoNoLoginData(Any userIDorToken);                    // record
  User UserInfoWithoutCache(uint64_t userID);                     // record
  std::tuple<std::string, std::string> UserToken(uint64_t userID);  // plain
  // status; an empty params map returns true without a call (Msg untouched).
  bool SetUserInfo(Any userIDorToken, AnyMap params);
  bool SetUserApp(Any userIDorToken, int64_t appID, int64_t channelID);  // status
  bool SetDevicecode(Any userIDorToken, std::string devicecode);         // status
  bool SetUserTireTime(Any userIDorToken, int64_t tireTime);             // status
  // A new record with Status -1; Msg = the service's text, which is then
  // decoded into the record; on a decoding error Msg = the error's text.
  // The record is returned in every case.
  RealauthResult RealAuth(std::string idcard, std::string realname);
  int64_t IsRegistered(std::string username, int64_t userfrom);  // plain
  bool Activate(Any userIDorToken, AnyMap params);               // status
  std::tuple<uint64_t, std::string> Register(AnyMap params);     // plain
  std::tuple<int64_t, std::string> RegisterGuest(AnyMap params);  // plain
  bool Password(Any userIDorToken, std::string pass);            // status
  bool PasswordByOld(Any userIDorToken, std::string oldPass, std::string newPass);  // status
  std::tuple<std::vector<TextMap>, Error> GetAccounts(uint64_t userID);  // error
  Error AddAccount(uint64_t userID, std::string username, std::string password, int64_t userfrom,
                   int64_t appID, int64_t channelID, std::string devicecode);  // error
  Error DelAccount(uint64_t userID, std::string username, int64_t userfrom);  // error
  std::tuple<int64_t, Error> BanAllAccounts(uint64_t userID, int64_t state, std::string expire,
                                            std::string cause);  // error
  Error BanAccount(uint64_t userID, std::string username, int64_t userfrom, int64_t state,
                   std::string expire, std::string cause);  // error
  std::tuple<int64_t, Error> UnbanAllAccounts(uint64_t userID,
                                              std::vector<int64_t> state = {});  // error
  Error UnbanAccount(uint64_t userID, std::string username, int64_t userfrom);  // error
  bool Username(Any userIDorToken, int64_t userfrom, std::string username);  // status
  Error AddUserRelation(uint64_t userID, uint64_t friendID,
                        std::vector<std::string> event = {});  // plain
  // Msg = the status; "ok" and a user whose id is not 0 -> the user (decoded
  // with the JsonDecode line on failure); otherwise none.
  std::optional<User> GuestLogin(std::string username, std::string devicecode, int64_t userfrom);
  // plain: the service's map as sent (data id -> amount); a data id it does
  // not send is absent. Throws when the call fails.
  PropMap GetProp(Any userIDorToken, std::vector<int64_t> dataID);
  // GetProp with the failed call's Error (its code says whether the request
  // may have reached the service, rpc/errors.h) instead of a throw.
  Result<PropMap> TryGetProp(const Any& userIDorToken, const std::vector<int64_t>& dataID);
  // Changes data of a user. options = extArg[0] | extArg[1] | extArg[2]
  // (0 without extArg; further values ignored). Sends the facade's client
  // info in the request prefix and (opType, userIDorToken, data, options,
  // ext) as the call's arguments. Status "ok": LastOpDataRet = the answer's
  // map, returns true, Msg untouched. Another status: Msg = it, returns
  // false, LastOpDataRet untouched. Throws when the call fails.
  bool OpDataX(std::string opType, Any userIDorToken, PropMap data, std::vector<std::string> ext,
               const std::vector<int64_t>& extArg = {});
  // OpDataX with the failed call's Error instead of a throw: an error coded
  // kNotSent never reached the service; any other may have been applied.
  Result<bool> TryOpDataX(std::string opType, const Any& userIDorToken, const PropMap& data,
                          const std::vector<std::string>& ext,
                          const std::vector<int64_t>& extArg = {});
  // Status "ok" -> the map; otherwise Msg = the status and none.
  std::optional<PropMap> GetEffortEx(Any userIDorToken, std::vector<int64_t> dataID, bool daily);
  bool Kick(uint64_t userID, std::vector<bool> isClosure = {});  // status
  bool Dissolve(uint64_t userID);                                // status
  // Msg = the status; "ok" -> (true, key); otherwise (false, "").
  std::pair<bool, std::string> LockUser(uint64_t userID, std::vector<int64_t> lockTimeout = {});
  bool UnlockUser(uint64_t userID, std::string key);  // status
  // Sends msgMap as URL form text (keys in ascending byte order, key=value
  // escaped as URL query components, joined by "&"); then status.
  bool CmdMsg(Any userIDorToken, const TextMap& msgMap);
  bool SysMsg(TextMap params);                                     // status
  std::pair<std::string, bool> LuaCMD(TextMap params);             // code
  std::pair<std::string, bool> MLuaCMD(std::map<std::string, TextMap> params);  // code
  std::pair<std::string, bool> RoomShell(int64_t roomID, int64_t serverID, std::string cmdTag,
                                         std::vector<std::string> params = {});  // code
  std::tuple<double, Error> SAFPhone(std::string phone, std::vector<bool> onlyDB = {});  // plain
  bool RemoveSAFPhone(std::string phone);                                  // plain
  std::tuple<int64_t, double, Error> RiskLevelPhone(std::string phone);    // plain
  Error ProcessRiskPhoneUser(uint64_t userID, std::string phone);         // plain
  std::tuple<std::vector<TextMap>, int64_t, Error> QueryDangerPhone(
      double minScore, double maxScore, std::string minTime, std::string maxTime, int64_t offset,
      int64_t count, std::vector<int64_t> status = {});  // plain
  Error ProcessDangerPhone(uint64_t userID, int8_t status);  // plain
  Any Procedure(std::string procName, std::vector<Any> args = {});      // plain
  Any ProcedureGame(std::string procName, std::vector<Any> args = {});  // plain, calls "Procedure"
  bool InsertPromotionData(AnyMap data);                   // status
  bool UpdatePromotionData(uint64_t userID, AnyMap data);  // status
  // The answer must hold exactly 2 entries, otherwise false (Msg
  // untouched); "success" holding true -> true; otherwise Msg = "msg" when
  // it holds a text, and false.
  bool SmsCaptcha(std::string phone, std::string code);
  std::string HasBadWord(std::string str);     // plain
  std::string RemoveBadWord(std::string str);  // plain
  std::string WriteKafka(std::string topic, std::string val, std::vector<int64_t> ts = {});  // plain
  std::string InsertSLS(std::string table, TextMap data);  // plain
  std::string IPInfoJSON(std::string ip);                  // plain
  gsdk::IPInfo IPInfo(std::string ip);                     // record of IPInfoJSON's text
  std::tuple<Bytes, Error> AesEncrypt(Bytes content, Bytes key);     // plain
  std::tuple<Bytes, Error> AesDecrypt(Bytes ciphertext, Bytes key);  // plain
  // Msg = the status; returns (result, status is "ok").
  std::pair<std::string, bool> AesEncryptStr(std::string content, std::string key);
  std::pair<std::string, bool> AesDecryptStr(std::string ciphertext, std::string key);
  void Maintain(bool isMaintain, std::string msg);  // plain
  // Msg = the status; returns (value, status is "ok").
  std::pair<std::map<int64_t, std::string>, bool> GetPkgGameNames(int64_t productID, int64_t appID,
                                                                  int64_t channelID,
                                                                  std::string version);
  std::pair<std::vector<int64_t>, bool> GetClubOnlineUsers(int64_t clubID);
  std::pair<std::map<int64_t, std::map<std::string, int64_t>>, bool>
  GetClubOnlineUserWithLogoutTime(int64_t clubID);
  std::pair<std::string, bool> SystemUserCount();  // code
  // plain: (reachable, round-trip time).
  std::tuple<bool, std::chrono::nanoseconds> PingIP(std::string host,
                                                    std::vector<int64_t> timeout = {});

 private:
  friend class Instance;
  // `api` points into an instance and shares its ownership.
  explicit VADI(std::shared_ptr<const VadiAPIs> api) : api_(std::move(api)) {}

  const VadiAPIs& api() const { return *api_; }
  bool status(const std::string& s);
  std::pair<std::string, bool> code(std::tuple<int64_t, std::string> r);
  template <typename V>
  std::pair<V, bool> valueAlways(std::tuple<std::string, V> r);

  std::shared_ptr<const VadiAPIs> api_;
  std::string clientInfo_;
};

// The facade's printed form for the start-up line "vadi init:%v", e.g.
//   &{clientInfo:|7|8|9 Msg:ok LastOpDataRet:map[258:{Before:0 Value:3000 After:3000}]}
// It holds no secret (the signing key lives only in the instance).
std::string Format(const VADI& v);
std::ostream& operator<<(std::ostream& os, const VADI& v);

}  // namespace crontab::gsdk
