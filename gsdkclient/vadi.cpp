/*
 * Forwards calls to the stub table behind api() and reshapes the answers. A typical method moves
 * its arguments into the stub and passes the answer to the helper that fits its shape: status,
 * code, valueAlways or NoteError, which write Msg, or DecodeRecord, which does not. Msg therefore
 * carries over from call to call, and methods that bypass those helpers may leave an older text in
 * it. OpDataX uses further state: it sends the clientInfo_ set beforehand and replaces
 * LastOpDataRet when the service accepts. Format prints these three fields.
 */
#include "gsdkclient/vadi.h"

#include <ostream>
#include <sstream>

#include "gsdkclient/url_form.h"
#include "gsdkclient/vadi_apis.h"

namespace crontab::gsdk {

namespace {

// Compared byte for byte, without trimming or case folding.
const std::string kOK = "ok";

// The error kind: the results unchanged; a set error's text goes to Msg.
Error NoteError(std::string& msg, Error err) {
  // Success does not clear msg, so an older error text can still be there; callers must test the
  // returned error, not Msg.
  if (err) msg = err.text();
  return err;
}
// Overload for answers that carry values before the error. The error must be the last element: for
// (int64_t, Error), sizeof...(T) - 1 is 1, which picks the Error. The values are returned even
// when it is set.
template <typename... T>
std::tuple<T...> NoteError(std::string& msg, std::tuple<T...> r) {
  if (const Error& err = std::get<sizeof...(T) - 1>(r)) msg = err.text();
  return r;
}

// The record kind: a new record, filled as far as the text allows.
template <typename R>
R DecodeRecord(const std::string& json) {
  R record;
  // The bool result is dropped, so a caller notices a failed decode just by the record's fields;
  // GuestLogin, for one, tests ID for 0.
  DecodeJSONOrLog(json, record);
  return record;
}

// Marks a vector for sending as separate trailing arguments: {3, 4} becomes two arguments, and an
// empty vector adds none. A vector passed without Spread, such as dataID in GetProp, travels as
// one list argument.
template <typename T>
Variadic<T> Spread(std::vector<T> values) {
  return Variadic<T>(std::move(values));
}

}  // namespace

// ---- The kinds ----

bool VADI::status(const std::string& s) {
  // Msg is written on success too and then reads "ok", so a non-empty Msg is no sign of failure.
  Msg = s;
  return s == kOK;
}

std::pair<std::string, bool> VADI::code(std::tuple<int64_t, std::string> r) {
  auto& [code, text] = r;
  // Copies the text before the return statement moves it out; in the other order Msg could end up
  // empty. On code 0 Msg holds the result text as well.
  Msg = text;
  return {std::move(text), code == 0};
}

// For answers with the status first and the value second. The value is handed back even when the
// status is a refusal, so callers must look at the bool before using it.
template <typename V>
std::pair<V, bool> VADI::valueAlways(std::tuple<std::string, V> r) {
  auto& [st, value] = r;
  return {std::move(value), status(st)};
}

// ---- Own methods ----

VADI& VADI::Reset() {
  // Left in place, the old client info would go out with the next OpDataX call of whoever uses the
  // facade next.
  clientInfo_.clear();
  Msg.clear();
  LastOpDataRet.clear();
  return *this;
}

// Replaces the whole text: (7, 8, 9) gives "|7|8|9". It has to run before the OpDataX calls it
// should apply to, because the text is read at call time. Returning the facade allows chaining
// after Reset.
VADI& VADI::SetClientInfo(int64_t appID, int64_t channelID, int64_t region) {
  clientInfo_ = "|" + std::to_string(appID) + "|" + std::to_string(channelID) + "|" +
                std::to_string(region);
  return *this;
}

// ---- The service's methods ----

std::string VADI::Test(std::string str) { return api().Test(std::move(str)); }

User VADI::UserInfo(Any userIDorToken) {
  return DecodeRecord<User>(api().UserInfo(std::move(userIDorToken)));
}
User VADI::UserInfoNoLoginData(Any userIDorToken) {
  return DecodeRecord<User>(api().UserInfoNoLoginData(std::move(userIDorToken)));
}
User VADI::UserInfoWithoutCache(uint64_t userID) {
  return DecodeRecord<User>(api().UserInfoWithoutCache(userID));
}

std::tuple<std::string, std::string> VADI::UserToken(uint64_t userID) {
  return api().UserToken(userID);
}

bool VADI::SetUserInfo(Any userIDorToken, AnyMap params) {
  // Returns before the service is asked, so Msg may still hold the text of an earlier call.
  if (params.empty()) return true;
  return status(api().SetUserInfo(std::move(userIDorToken), std::move(params)));
}
bool VADI::SetUserApp(Any userIDorToken, int64_t appID, int64_t channelID) {
  return status(api().SetUserApp(std::move(userIDorToken), appID, channelID));
}
bool VADI::SetDevicecode(Any userIDorToken, std::string devicecode) {
  return status(api().SetDevicecode(std::move(userIDorToken), std::move(devicecode)));
}
bool VADI::SetUserTireTime(Any userIDorToken, int64_t tireTime) {
  return status(api().SetUserTireTime(std::move(userIDorToken), tireTime));
}

RealauthResult VADI::RealAuth(std::string idcard, std::string realname) {
  RealauthResult result;
  // Set before decoding, so an answer that is not JSON or lacks a status stays distinguishable
  // from one with status 0.
  result.Status = -1;
  // After a successful decode Msg keeps the raw JSON text, not "ok"; callers should judge by the
  // record's Status.
  Msg = api().RealAuth(std::move(idcard), std::move(realname));
  // Msg is both the input and the target here. That works because decoding has finished before the
  // error text is assigned.
  if (Error err = DecodeJSON(Msg, result)) Msg = err.text();
  return result;
}

int64_t VADI::IsRegistered(std::string username, int64_t userfrom) {
  return api().IsRegistered(std::move(username), userfrom);
}
bool VADI::Activate(Any userIDorToken, AnyMap params) {
  return status(api().Activate(std::move(userIDorToken), std::move(params)));
}
std::tuple<uint64_t, std::string> VADI::Register(AnyMap params) {
  return api().Register(std::move(params));
}
std::tuple<int64_t, std::string> VADI::RegisterGuest(AnyMap params) {
  return api().RegisterGuest(std::move(params));
}
bool VADI::Password(Any userIDorToken, std::string pass) {
  return status(api().Password(std::move(userIDorToken), std::move(pass)));
}
bool VADI::PasswordByOld(Any userIDorToken, std::string oldPass, std::string newPass) {
  return status(
      api().PasswordByOld(std::move(userIDorToken), std::move(oldPass), std::move(newPass)));
}

std::tuple<std::vector<TextMap>, Error> VADI::GetAccounts(uint64_t userID) {
  return NoteError(Msg, api().GetAccounts(userID));
}
Error VADI::AddAccount(uint64_t userID, std::string username, std::string password,
                       int64_t userfrom, int64_t appID, int64_t channelID,
                       std::string devicecode) {
  return NoteError(Msg, api().AddAccount(userID, std::move(username), std::move(password),
                                         userfrom, appID, channelID, std::move(devicecode)));
}
Error VADI::DelAccount(uint64_t userID, std::string username, int64_t userfrom) {
  return NoteError(Msg, api().DelAccount(userID, std::move(username), userfrom));
}
std::tuple<int64_t, Error> VADI::BanAllAccounts(uint64_t userID, int64_t state,
                                                std::string expire, std::string cause) {
  return NoteError(Msg, api().BanAllAccounts(userID, state, std::move(expire), std::move(cause)));
}
Error VADI::BanAccount(uint64_t userID, std::string username, int64_t userfrom, int64_t state,
                       std::string expire, std::string cause) {
  return NoteError(Msg, api().BanAccount(userID, std::move(username), userfrom, state,
                                         std::move(expire), std::move(cause)));
}
std::tuple<int64_t, Error> VADI::UnbanAllAccounts(uint64_t userID, std::vector<int64_t> state) {
  // With the default empty list the service receives userID alone.
  return NoteError(Msg, api().UnbanAllAccounts(userID, Spread(std::move(state))));
}
Error VADI::UnbanAccount(uint64_t userID, std::string username, int64_t userfrom) {
  return NoteError(Msg, api().UnbanAccount(userID, std::move(username), userfrom));
}

bool VADI::Username(Any userIDorToken, int64_t userfrom, std::string username) {
  return status(api().Username(std::move(userIDorToken), userfrom, std::move(username)));
}
Error VADI::AddUserRelation(uint64_t userID, uint64_t friendID, std::vector<std::string> event) {
  // Does not go through NoteError, unlike the account methods above, so the error is found in the
  // return value and Msg stays as it was.
  return api().AddUserRelation(userID, friendID, Spread(std::move(event)));
}

std::optional<User> VADI::GuestLogin(std::string username, std::string devicecode,
                                     int64_t userfrom) {
  auto [json, st] = api().GuestLogin(std::move(username), std::move(devicecode), userfrom);
  // Also stores the status in Msg, so it must run before either later return.
  if (!status(st)) return std::nullopt;
  User user = DecodeRecord<User>(json);
  // A text that cannot be decoded leaves ID at 0 and ends here, with Msg still "ok". A partly
  // decoded user passes if its id was filled: {"id":5,"gender":300} returns a user with ID 5 and
  // the default Sex.
  if (user.ID == 0) return std::nullopt;
  return user;
}

PropMap VADI::GetProp(Any userIDorToken, std::vector<int64_t> dataID) {
  auto [props, err] = api().GetProp(std::move(userIDorToken), std::move(dataID));
  // Throws, so the return below is not reached with the map of a failed call.
  if (err) rpc::RaiseCallError(err);
  // A structured binding is not moved implicitly on return; without std::move the map would be
  // copied.
  return std::move(props);
}

// Takes its arguments by const reference, so the caller still has them for another attempt after
// an error.
Result<PropMap> VADI::TryGetProp(const Any& userIDorToken, const std::vector<int64_t>& dataID) {
  auto [props, err] = api().GetProp(userIDorToken, dataID);
  if (err) return err;
  return std::move(props);
}

bool VADI::OpDataX(std::string opType, Any userIDorToken, PropMap data,
                   std::vector<std::string> ext, const std::vector<int64_t>& extArg) {
  // All the work, including the updates of Msg and LastOpDataRet, happens in TryOpDataX; this
  // method just turns its error into a throw.
  Result<bool> r = TryOpDataX(std::move(opType), userIDorToken, data, ext, extArg);
  if (!r.ok()) rpc::RaiseCallError(r.error());
  // Reached when the call itself went through; the value tells whether the service accepted the
  // change, so false means a refusal with its reason in Msg.
  return *r;
}

Result<bool> VADI::TryOpDataX(std::string opType, const Any& userIDorToken, const PropMap& data,
                              const std::vector<std::string>& ext,
                              const std::vector<int64_t>& extArg) {
  int64_t options = 0;
  // Merges bits, it does not add: {1, 2, 4, 8} gives 1 | 2 | 4 = 7 with the 8 ignored, and {1, 1}
  // gives 1. The size check comes first, so shorter lists are never read past their end.
  for (size_t i = 0; i < extArg.size() && i < 3; ++i) options |= extArg[i];
  // The instance moves clientInfo_ from the arguments into the request prefix.
  auto [st, changes, err] =
      api().OpDataX(clientInfo_, std::move(opType), userIDorToken, data, options, ext);
  // Tested before the status, which means nothing when the call failed. Msg and LastOpDataRet both
  // keep their earlier contents on this path.
  if (err) return err;
  // Compares directly instead of calling status(), which would overwrite Msg with "ok" on success.
  if (st != kOK) {
    Msg = st;
    return false;
  }
  // Replaces the whole map rather than merging: after changes to id 258 and then to id 300, just
  // the entries of the second answer remain.
  LastOpDataRet = std::move(changes);
  return true;
}

std::optional<PropMap> VADI::GetEffortEx(Any userIDorToken, std::vector<int64_t> dataID,
                                         bool daily) {
  auto [st, value] = api().GetEffortEx(std::move(userIDorToken), std::move(dataID), daily);
  // As in TryOpDataX, success leaves Msg alone, so Msg belongs to this call just when the result
  // is empty.
  if (st != kOK) {
    Msg = st;
    return std::nullopt;
  }
  return std::move(value);
}

bool VADI::Kick(uint64_t userID, std::vector<bool> isClosure) {
  return status(api().Kick(userID, Spread(isClosure)));
}
bool VADI::Dissolve(uint64_t userID) { return status(api().Dissolve(userID)); }

std::pair<bool, std::string> VADI::LockUser(uint64_t userID, std::vector<int64_t> lockTimeout) {
  auto [st, key] = api().LockUser(userID, Spread(std::move(lockTimeout)));
  // A key that arrives with another status is dropped, so true is what makes the returned key
  // valid to use.
  if (!status(st)) return {false, ""};
  return {true, std::move(key)};
}
bool VADI::UnlockUser(uint64_t userID, std::string key) {
  return status(api().UnlockUser(userID, std::move(key)));
}

bool VADI::CmdMsg(Any userIDorToken, const TextMap& msgMap) {
  // The form text is built before the stub runs. If EncodeForm throws its std::runtime_error,
  // nothing has been sent and Msg is unchanged.
  return status(api().CmdMsg(std::move(userIDorToken), EncodeForm(msgMap)));
}
bool VADI::SysMsg(TextMap params) { return status(api().SysMsg(std::move(params))); }

std::pair<std::string, bool> VADI::LuaCMD(TextMap params) {
  return code(api().LuaCMD(std::move(params)));
}
std::pair<std::string, bool> VADI::MLuaCMD(std::map<std::string, TextMap> params) {
  return code(api().MLuaCMD(std::move(params)));
}
std::pair<std::string, bool> VADI::RoomShell(int64_t roomID, int64_t serverID,
                                             std::string cmdTag,
                                             std::vector<std::string> params) {
  return code(api().RoomShell(roomID, serverID, std::move(cmdTag), Spread(std::move(params))));
}

std::tuple<double, Error> VADI::SAFPhone(std::string phone, std::vector<bool> onlyDB) {
  return api().SAFPhone(std::move(phone), Spread(onlyDB));
}
// The bool is the service's own answer, not a compared status text, so false leaves no reason in
// Msg.
bool VADI::RemoveSAFPhone(std::string phone) { return api().RemoveSAFPhone(std::move(phone)); }
std::tuple<int64_t, double, Error> VADI::RiskLevelPhone(std::string phone) {
  return api().RiskLevelPhone(std::move(phone));
}
Error VADI::ProcessRiskPhoneUser(uint64_t userID, std::string phone) {
  return api().ProcessRiskPhoneUser(userID, std::move(phone));
}
// The parameter named status hides the member function of that name inside this body. The two time
// texts are passed on without being parsed or checked here.
std::tuple<std::vector<TextMap>, int64_t, Error> VADI::QueryDangerPhone(
    double minScore, double maxScore, std::string minTime, std::string maxTime, int64_t offset,
    int64_t count, std::vector<int64_t> status) {
  return api().QueryDangerPhone(minScore, maxScore, std::move(minTime), std::move(maxTime), offset,
                                count, Spread(std::move(status)));
}
Error VADI::ProcessDangerPhone(uint64_t userID, int8_t status) {
  return api().ProcessDangerPhone(userID, status);
}

Any VADI::Procedure(std::string procName, std::vector<Any> args) {
  return api().Procedure(std::move(procName), Spread(std::move(args)));
}
Any VADI::ProcedureGame(std::string procName, std::vector<Any> args) {
  return api().Procedure(std::move(procName), Spread(std::move(args)));
}

bool VADI::InsertPromotionData(AnyMap data) {
  return status(api().InsertPromotionData(std::move(data)));
}
bool VADI::UpdatePromotionData(uint64_t userID, AnyMap data) {
  return status(api().UpdatePromotionData(userID, std::move(data)));
}

bool VADI::SmsCaptcha(std::string phone, std::string code) {
  const AnyMap answer = api().SmsCaptcha(std::move(phone), std::move(code));
  // An answer of {"success": true} alone is therefore a failure, and Msg may still hold an older
  // text.
  if (answer.size() != 2) return false;
  if (auto it = answer.find("success"); it != answer.end()) {
    // Yields null when the entry has another type, so a number 1 or the text "true" does not count
    // as success.
    const bool* success = it->second.get_if<bool>();
    if (success != nullptr && *success) return true;
  }
  // Reached when success is false, missing or not a bool. For {"success": false, "msg": "expired"}
  // Msg becomes "expired"; a msg that is not text leaves Msg as it was.
  if (auto it = answer.find("msg"); it != answer.end()) {
    if (const std::string* text = it->second.get_if<std::string>()) Msg = *text;
  }
  return false;
}

std::string VADI::HasBadWord(std::string str) { return api().HasBadWord(std::move(str)); }
std::string VADI::RemoveBadWord(std::string str) { return api().RemoveBadWord(std::move(str)); }
std::string VADI::WriteKafka(std::string topic, std::string val, std::vector<int64_t> ts) {
  return api().WriteKafka(std::move(topic), std::move(val), Spread(std::move(ts)));
}
std::string VADI::InsertSLS(std::string table, TextMap data) {
  return api().InsertSLS(std::move(table), std::move(data));
}
std::string VADI::IPInfoJSON(std::string ip) { return api().IPInfoJSON(std::move(ip)); }
// The qualified return type is needed because inside the class the plain name means this method,
// not the record.
gsdk::IPInfo VADI::IPInfo(std::string ip) {
  return DecodeRecord<gsdk::IPInfo>(api().IPInfoJSON(std::move(ip)));
}

std::tuple<Bytes, Error> VADI::AesEncrypt(Bytes content, Bytes key) {
  return api().AesEncrypt(std::move(content), std::move(key));
}
std::tuple<Bytes, Error> VADI::AesDecrypt(Bytes ciphertext, Bytes key) {
  return api().AesDecrypt(std::move(ciphertext), std::move(key));
}
std::pair<std::string, bool> VADI::AesEncryptStr(std::string content, std::string key) {
  // The stub returns the result first and the status second, the reverse of what valueAlways
  // expects. Since both are strings, passing this tuple to valueAlways would compile and silently
  // swap them.
  auto [result, st] = api().AesEncryptStr(std::move(content), std::move(key));
  return {std::move(result), status(st)};
}
std::pair<std::string, bool> VADI::AesDecryptStr(std::string ciphertext, std::string key) {
  auto [result, st] = api().AesDecryptStr(std::move(ciphertext), std::move(key));
  return {std::move(result), status(st)};
}

// There is no result to inspect; a failed call shows just as the exception.
void VADI::Maintain(bool isMaintain, std::string msg) { api().Maintain(isMaintain, std::move(msg)); }

std::pair<std::map<int64_t, std::string>, bool> VADI::GetPkgGameNames(int64_t productID,
                                                                      int64_t appID,
                                                                      int64_t channelID,
                                                                      std::string version) {
  return valueAlways(api().GetPkgGameNames(productID, appID, channelID, std::move(version)));
}
std::pair<std::vector<int64_t>, bool> VADI::GetClubOnlineUsers(int64_t clubID) {
  // An empty list can come with either outcome, so the bool is what tells a refusal from an empty
  // answer.
  return valueAlways(api().GetClubOnlineUsers(clubID));
}
std::pair<ClubLogoutTimes, bool> VADI::GetClubOnlineUserWithLogoutTime(int64_t clubID) {
  return valueAlways(api().GetClubOnlineUserWithLogoutTime(clubID));
}
std::pair<std::string, bool> VADI::SystemUserCount() { return code(api().SystemUserCount()); }

std::tuple<bool, std::chrono::nanoseconds> VADI::PingIP(std::string host,
                                                        std::vector<int64_t> timeout) {
  auto [ok, rtt] = api().PingIP(std::move(host), Spread(std::move(timeout)));
  // The stub's number is taken as nanoseconds: 1500000 becomes 1.5 ms.
  return {ok, std::chrono::nanoseconds(rtt)};
}

// ---- Printed form ----

std::string Format(const VADI& v) {
  std::ostringstream out;
  out << "&{clientInfo:" << v.ClientInfo() << " Msg:" << v.Msg << " LastOpDataRet:map[";
  bool first = true;
  // Walks the map in ascending id order, so equal contents print the same text. Entries are
  // separated by one blank, with none before the first or after the last.
  for (const auto& [id, change] : v.LastOpDataRet) {
    if (!first) out << ' ';
    first = false;
    out << id << ':';
    // Entries may be null, so this test must come before the fields are read; a null entry for id
    // 258 prints as "258:<nil>".
    if (change) {
      out << "{Before:" << change->Before << " Value:" << change->Value
          << " After:" << change->After << '}';
    } else {
      out << "<nil>";
    }
  }
  out << "]}";
  return out.str();
}

std::ostream& operator<<(std::ostream& os, const VADI& v) { return os << Format(v); }

}  // namespace crontab::gsdk

