// VadiAPIs: the VADI service's remote methods as one table of stubs.
//
// Package-private: included by this package's .cpp files only (it brings in
// the RPC client's binding templates). Application code uses the VADI facade.
//
// CRONTAB_VADI_METHODS is the one list of the 63 methods, as
// X(Name, signature): it declares the members of VadiAPIs and, in
// vadi_apis.cpp, the binding table, so a member cannot exist without its
// binding. The member's name is the remote method's name. Members whose
// last result is an Error return a failed call there; all others throw
// rpc::FatalError from the stub when the call fails. GetProp and OpDataX,
// the card gift's, return theirs, so that the facade offers them with the
// call's Error (TryGetProp, TryOpDataX) besides the throwing forms.
//
// Type mapping of the service's interface: int -> int64_t, uint -> uint64_t,
// int8 -> int8_t, float -> double, bytes -> Bytes, any -> Any, list ->
// std::vector, map -> std::map, duration -> int64_t nanoseconds, T... ->
// rpc::Variadic<T> (sent as separate arguments).
//
// Thread-safety: bound once by the instance before any call, then only
// read; the stubs may be called from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gsdkclient/hprose/io/codec.h"
#include "gsdkclient/hprose/rpc/service.h"
#include "gsdkclient/vadi.h"

// DataValue as the serializer reads it: fields matched by name, exactly or
// else without regard to case, from an object or a map.
template <>
struct crontab::hprose::Record<crontab::gsdk::DataValue> {
  using T = crontab::gsdk::DataValue;
  static constexpr std::string_view kName = "DataValue";
  static constexpr auto kFields = std::make_tuple(
      Field("before", &T::Before), Field("value", &T::Value), Field("after", &T::After));
};

namespace crontab::gsdk {

using rpc::Variadic;
using DataValueReply = std::tuple<std::string, DataValueMap, Error>;
using ClubLogoutTimes = std::map<int64_t, std::map<std::string, int64_t>>;

// clang-format off
#define CRONTAB_VADI_METHODS(X)                                                                  \
  X(Test, std::string(std::string))                                                              \
  X(UserInfo, std::string(Any))                                                                  \
  X(UserInfoNoLoginData, std::string(Any))                                                       \
  X(UserInfoWithoutCache, std::string(uint64_t))                                                 \
  X(UserToken, std::tuple<std::string, std::string>(uint64_t))                                   \
  X(SetUserInfo, std::string(Any, AnyMap))                                                       \
  X(SetUserApp, std::string(Any, int64_t, int64_t))                                              \
  X(SetDevicecode, std::string(Any, std::string))                                                \
  X(SetUserTireTime, std::string(Any, int64_t))                                                  \
  X(RealAuth, std::string(std::string, std::string))                                             \
  X(IsRegistered, int64_t(std::string, int64_t))                                                 \
  X(Activate, std::string(Any, AnyMap))                                                          \
  X(Register, std::tuple<uint64_t, std::string>(AnyMap))                                         \
  X(RegisterGuest, std::tuple<int64_t, std::string>(AnyMap))                                     \
  X(Password, std::string(Any, std::string))                                                     \
  X(PasswordByOld, std::string(Any, std::string, std::string))                                   \
  X(GetAccounts, std::tuple<std::vector<TextMap>, Error>(uint64_t))                              \
  X(AddAccount, Error(uint64_t, std::string, std::string, int64_t, int64_t, int64_t,             \
                      std::string))                                                              \
  X(DelAccount, Error(uint64_t, std::string, int64_t))                                           \
  X(BanAllAccounts, std::tuple<int64_t, Error>(uint64_t, int64_t, std::string, std::string))     \
  X(BanAccount, Error(uint64_t, std::string, int64_t, int64_t, std::string, std::string))        \
  X(UnbanAllAccounts, std::tuple<int64_t, Error>(uint64_t, Variadic<int64_t>))                   \
  X(UnbanAccount, Error(uint64_t, std::string, int64_t))                                         \
  X(Username, std::string(Any, int64_t, std::string))                                            \
  X(AddUserRelation, Error(uint64_t, uint64_t, Variadic<std::string>))                           \
  X(GuestLogin, std::tuple<std::string, std::string>(std::string, std::string, int64_t))         \
  X(GetProp, std::tuple<PropMap, Error>(Any, std::vector<int64_t>))                              \
  X(OpDataX, DataValueReply(std::string, std::string, Any, PropMap, int64_t,                     \
                            std::vector<std::string>))                                           \
  X(GetEffortEx, std::tuple<std::string, PropMap>(Any, std::vector<int64_t>, bool))              \
  X(Kick, std::string(uint64_t, Variadic<bool>))                                                 \
  X(Dissolve, std::string(uint64_t))                                                             \
  X(LockUser, std::tuple<std::string, std::string>(uint64_t, Variadic<int64_t>))                 \
  X(UnlockUser, std::string(uint64_t, std::string))                                              \
  X(CmdMsg, std::string(Any, std::string))                                                       \
  X(SysMsg, std::string(TextMap))                                                                \
  X(LuaCMD, std::tuple<int64_t, std::string>(TextMap))                                           \
  X(MLuaCMD, std::tuple<int64_t, std::string>(std::map<std::string, TextMap>))                   \
  X(RoomShell, std::tuple<int64_t, std::string>(int64_t, int64_t, std::string,                   \
                                                Variadic<std::string>))                          \
  X(SAFPhone, std::tuple<double, Error>(std::string, Variadic<bool>))                            \
  X(RemoveSAFPhone, bool(std::string))                                                           \
  X(RiskLevelPhone, std::tuple<int64_t, double, Error>(std::string))                             \
  X(ProcessRiskPhoneUser, Error(uint64_t, std::string))                                          \
  X(QueryDangerPhone, std::tuple<std::vector<TextMap>, int64_t, Error>(                          \
                          double, double, std::string, std::string, int64_t, int64_t,            \
                          Variadic<int64_t>))                                                    \
  X(ProcessDangerPhone, Error(uint64_t, int8_t))                                                 \
  X(Procedure, Any(std::string, Variadic<Any>))                                                  \
  X(InsertPromotionData, std::string(AnyMap))                                                    \
  X(UpdatePromotionData, std::string(uint64_t, AnyMap))                                          \
  X(SmsCaptcha, AnyMap(std::string, std::string))                                                \
  X(HasBadWord, std::string(std::string))                                                        \
  X(RemoveBadWord, std::string(std::string))                                                     \
  X(WriteKafka, std::string(std::string, std::string, Variadic<int64_t>))                        \
  X(InsertSLS, std::string(std::string, TextMap))                                                \
  X(IPInfoJSON, std::string(std::string))                                                        \
  X(AesEncrypt, std::tuple<Bytes, Error>(Bytes, Bytes))                                          \
  X(AesDecrypt, std::tuple<Bytes, Error>(Bytes, Bytes))                                          \
  X(AesEncryptStr, std::tuple<std::string, std::string>(std::string, std::string))               \
  X(AesDecryptStr, std::tuple<std::string, std::string>(std::string, std::string))               \
  X(Maintain, void(bool, std::string))                                                           \
  X(GetPkgGameNames, std::tuple<std::string, std::map<int64_t, std::string>>(                    \
                         int64_t, int64_t, int64_t, std::string))                                \
  X(GetClubOnlineUsers, std::tuple<std::string, std::vector<int64_t>>(int64_t))                  \
  X(GetClubOnlineUserWithLogoutTime, std::tuple<std::string, ClubLogoutTimes>(int64_t))          \
  X(SystemUserCount, std::tuple<int64_t, std::string>())                                         \
  X(PingIP, std::tuple<bool, int64_t>(std::string, Variadic<int64_t>))
// clang-format on

#define CRONTAB_VADI_MEMBER(name, ...) std::function<__VA_ARGS__> name;
struct VadiAPIs {
  CRONTAB_VADI_METHODS(CRONTAB_VADI_MEMBER)
};
#undef CRONTAB_VADI_MEMBER

#define CRONTAB_VADI_COUNT(name, ...) +1
inline constexpr int kVadiMethodCount = 0 CRONTAB_VADI_METHODS(CRONTAB_VADI_COUNT);
#undef CRONTAB_VADI_COUNT
static_assert(kVadiMethodCount == 63, "the VADI service has 63 remote methods");
// Every member comes from the list: a member added by hand would change the size.
static_assert(sizeof(VadiAPIs) == kVadiMethodCount * sizeof(std::function<void()>),
              "VadiAPIs members must be declared through CRONTAB_VADI_METHODS");

// Binds every member of `api` to the remote method of its name on `client`
// (no namespace). REQUIRES: `client` outlives every call of the stubs.
void BindVadiAPIs(rpc::BaseClient& client, VadiAPIs& api);

}  // namespace crontab::gsdk
