// Records of the VADI service's answers: the prop change of OpDataX
// (DataValue, read by the Hprose serializer) and the records the service
// sends as JSON text (User, UserLoginData, IPInfo, RealauthResult).
//
// JSON decoding (records_json.cpp) follows the rules of a standard JSON
// record decoder:
//   - a key matches a field's key exactly or, when no key of the object
//     matches exactly, without regard to ASCII letter case; unknown keys are
//     ignored; missing keys and null values leave the field as it was;
//   - integers must be JSON integers within the field's range (no fraction,
//     no exponent, no text); text fields take only strings, bool fields only
//     true/false; a nested record takes an object (or null);
//   - a value of the wrong type leaves its field unchanged, the other fields
//     are still filled, and the first such mismatch is reported as the error;
//   - a document that is not valid JSON fills nothing.
//
// Thread-safety: plain values; the decoders keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::gsdk {

// One changed data id of an OpDataX answer, as the service reports it.
// On the wire an object (or a map) with the fields "before", "value",
// "after", matched without regard to case.
struct DataValue {
  int64_t Before = 0;  // the amount before the change
  int64_t Value = 0;   // the change
  int64_t After = 0;   // the amount after the change
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

// JSON keys in the comments.
struct UserLoginData {
  int64_t Result = 0;        // "result"
  std::string Msg;           // "msg"
  uint64_t ID = 0;           // "id"
  int64_t IPValue = 0;       // "ipvalue"
  std::string IP;            // "ip"
  int64_t LoginServer = 0;   // "loginserver"
  int64_t HallServer = 0;    // "hallserver"
  std::string Session;       // "session"
  std::string Version;       // "version"
  uint64_t AppID = 0;        // "app"
  uint64_t ChannelID = 0;    // "channel"
  int64_t Client = 0;        // "client"
};

struct User {
  int64_t Result = 0;             // "result"
  std::string Msg;                // "msg"
  uint64_t BrandID = 0;           // "brandid"
  uint64_t ID = 0;                // "id"
  std::string UserName;           // "username"
  std::string NickName;           // "nick"
  int8_t HasBankPass = 0;         // "hasbankpass"
  int64_t Money = 0;              // "money"
  int64_t BankMoney = 0;          // "bankmoney"
  int64_t XZMoney = 0;            // "xzmoney"
  int64_t Ingot = 0;              // "lottery"
  int64_t Prestige = 0;           // "prestige"
  int64_t Cloth = 0;              // "cloth"
  int8_t Sex = 0;                 // "gender"
  int64_t UserType = 0;           // "usertype"
  int64_t AvatarID = 0;           // "avatar"
  int64_t UserState = 0;          // "userstate"
  std::string LastLoginIP;        // "lastloginip"
  std::string LastLoginOutTime;   // "lastloginouttime"
  std::string BindMac;            // "bindmac"
  int64_t UserFrom = 0;           // "from"
  std::string AvatarImg;          // "customface"
  std::string DeviceCode;         // "devicecode"
  int8_t IsPelmo = 0;             // "is_pelmo"
  std::string RegPlatform;        // "regplatform"
  std::string RegGame;            // "reggame"
  std::string ClosureCause;       // "closure_cause"
  std::string ClosureTime;        // "closure_time"
  std::string ClosureExpire;      // "closure_expire"
  uint64_t DBBrandID = 0;         // "db_brand_id"
  uint64_t AppID = 0;             // "appid"
  uint64_t ChannelID = 0;         // "channelid"
  std::string AliID;              // "aliid"
  int64_t AliType = 0;            // "alitype"
  std::string RegDate;            // "regdate"
  std::string RegIP;              // "regip"
  std::string IDCard;             // "idcard"
  std::string MobilePhone;        // "mobilephone"
  std::string RealName;           // "realname"
  std::string FirstMobilePhone;   // "firstmobilephone"
  std::string Source;             // "source"
  int64_t VipValue = 0;           // "vipvalue"
  std::string VipEndTime;         // "vipendtime"
  int64_t City = 0;               // "city"
  int64_t LockRoomID = 0;         // "lockroomid"
  int64_t JoinRoomCount = 0;      // "joinroomcount"
  int64_t Ping = 0;               // "ping"
  std::shared_ptr<UserLoginData> LoginData;  // "LoginData"; null when absent
};

// The "info" part of IPInfo: twenty texts.
struct IPInfoDetail {
  std::string CountryName;     // "country_name"
  std::string RegionName;      // "region_name"
  std::string CityName;        // "city_name"
  std::string OwnerDomain;     // "owner_domain"
  std::string IspDomain;       // "isp_domain"
  std::string Latitude;        // "latitude"
  std::string Longitude;       // "longitude"
  std::string Timezone;        // "timezone"
  std::string UtcOffset;       // "utc_offset"
  std::string ChinaAdminCode;  // "china_admin_code"
  std::string IddCode;         // "idd_code"
  std::string CountryCode;     // "country_code"
  std::string ContinentCode;   // "continent_code"
  std::string IDC;             // "idc"
  std::string BaseStation;     // "base_station"
  std::string CountryCode3;    // "country_code3"
  std::string EuropeanUnion;   // "european_union"
  std::string CurrencyCode;    // "currency_code"
  std::string CurrencyName;    // "currency_name"
  std::string Anycast;         // "anycast"
};

struct IPInfo {
  int64_t Code = 0;   // "code"
  std::string Msg;    // "msg"
  IPInfoDetail Info;  // "info"
};

struct RealauthResult {
  int64_t Status = 0;    // "status"
  std::string Msg;       // "msg"
  int64_t ID = 0;        // "id"
  bool Verify = false;   // "verify"
  int64_t Sex = 0;       // "sex"
  std::string Birthday;  // "birthday"
  bool ViaDB = false;    // "viadb"
};

// Decode the JSON document `text` into `out` (rules above). The error is the
// decoder's: a syntax error, or the first type mismatch.
// (Not named JsonDecode: utils' JsonDecode templates call JsonDecodeWithError
// unqualified, and overloads of that name here would be picked for these
// records by argument-dependent lookup.)
[[nodiscard]] Error DecodeJSON(std::string_view text, User& out);
[[nodiscard]] Error DecodeJSON(std::string_view text, IPInfo& out);
[[nodiscard]] Error DecodeJSON(std::string_view text, RealauthResult& out);

// As DecodeJSON, but a failure is written to standard error as utils'
// JsonDecode line "YYYY/MM/DD hh:mm:ss Json Decode[<text>] Error:<error>"
// instead of being returned. True on success.
bool DecodeJSONOrLog(std::string_view text, User& out);
bool DecodeJSONOrLog(std::string_view text, IPInfo& out);

}  // namespace crontab::gsdk
