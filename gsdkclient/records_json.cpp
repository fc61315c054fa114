/*
 * Turns JSON text into the record structs through compile-time tables that pair each key with a
 * member. A decode call hands the text to the utils decoder, which reaches the from_json overloads
 * here; these run Decode, then Fill walks the record's table and Assign converts one value,
 * calling Fill again for a nested record. One Decoding object travels through the whole walk and
 * keeps the first mismatch. Decode throws it only after the walk ends, so a failed decode can
 * still leave the matching fields filled in the caller's record.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gsdkclient/records.h"
#include "utils/json_decode.h"
#include "utils/text.h"

namespace crontab::gsdk {
namespace {

using nlohmann::json;

// One table entry. The member's type M is part of the entry's type, which lets Assign pick its
// conversion at compile time; it is also why the tables are tuples and not arrays.
template <typename T, typename M>
struct JsonField {
  std::string_view key;
  M T::*member;
};
template <typename T, typename M>
constexpr JsonField<T, M> Key(std::string_view key, M T::*member) {
  return {key, member};
}

// One field table per record: kName and kFields (key, member), as the
// service names its keys.
template <typename T>
struct JsonRecord;

// A member missing from its table is silently never decoded, so a new field needs an entry here as
// well as in the struct. Table order matters too: it decides which of several mismatches is
// reported.
template <>
struct JsonRecord<UserLoginData> {
  using T = UserLoginData;
  static constexpr std::string_view kName = "UserLoginData";
  static constexpr auto kFields = std::make_tuple(
      Key("result", &T::Result), Key("msg", &T::Msg), Key("id", &T::ID),
      Key("ipvalue", &T::IPValue), Key("ip", &T::IP), Key("loginserver", &T::LoginServer),
      Key("hallserver", &T::HallServer), Key("session", &T::Session),
      Key("version", &T::Version), Key("app", &T::AppID), Key("channel", &T::ChannelID),
      Key("client", &T::Client));
};

// LoginData stands last, so a mismatch inside it is reported only when the fields before it
// decoded without one.
template <>
struct JsonRecord<User> {
  using T = User;
  static constexpr std::string_view kName = "User";
  static constexpr auto kFields = std::make_tuple(
      Key("result", &T::Result), Key("msg", &T::Msg), Key("brandid", &T::BrandID),
      Key("id", &T::ID), Key("username", &T::UserName), Key("nick", &T::NickName),
      Key("hasbankpass", &T::HasBankPass), Key("money", &T::Money),
      Key("bankmoney", &T::BankMoney), Key("xzmoney", &T::XZMoney), Key("lottery", &T::Ingot),
      Key("prestige", &T::Prestige), Key("cloth", &T::Cloth), Key("gender", &T::Sex),
      Key("usertype", &T::UserType), Key("avatar", &T::AvatarID),
      Key("userstate", &T::UserState), Key("lastloginip", &T::LastLoginIP),
      Key("lastloginouttime", &T::LastLoginOutTime), Key("bindmac", &T::BindMac),
      Key("from", &T::UserFrom), Key("customface", &T::AvatarImg),
      Key("devicecode", &T::DeviceCode), Key("is_pelmo", &T::IsPelmo),
      Key("regplatform", &T::RegPlatform), Key("reggame", &T::RegGame),
      Key("closure_cause", &T::ClosureCause), Key("closure_time", &T::ClosureTime),
      Key("closure_expire", &T::ClosureExpire), Key("db_brand_id", &T::DBBrandID),
      Key("appid", &T::AppID), Key("channelid", &T::ChannelID), Key("aliid", &T::AliID),
      Key("alitype", &T::AliType), Key("regdate", &T::RegDate), Key("regip", &T::RegIP),
      Key("idcard", &T::IDCard), Key("mobilephone", &T::MobilePhone),
      Key("realname", &T::RealName), Key("firstmobilephone", &T::FirstMobilePhone),
      Key("source", &T::Source), Key("vipvalue", &T::VipValue),
      Key("vipendtime", &T::VipEndTime), Key("city", &T::City),
      Key("lockroomid", &T::LockRoomID), Key("joinroomcount", &T::JoinRoomCount),
      Key("ping", &T::Ping), Key("LoginData", &T::LoginData));
};

template <>
struct JsonRecord<IPInfoDetail> {
  using T = IPInfoDetail;
  static constexpr std::string_view kName = "IPInfoDetail";
  static constexpr auto kFields = std::make_tuple(
      Key("country_name", &T::CountryName), Key("region_name", &T::RegionName),
      Key("city_name", &T::CityName), Key("owner_domain", &T::OwnerDomain),
      Key("isp_domain", &T::IspDomain), Key("latitude", &T::Latitude),
      Key("longitude", &T::Longitude), Key("timezone", &T::Timezone),
      Key("utc_offset", &T::UtcOffset), Key("china_admin_code", &T::ChinaAdminCode),
      Key("idd_code", &T::IddCode), Key("country_code", &T::CountryCode),
      Key("continent_code", &T::ContinentCode), Key("idc", &T::IDC),
      Key("base_station", &T::BaseStation), Key("country_code3", &T::CountryCode3),
      Key("european_union", &T::EuropeanUnion), Key("currency_code", &T::CurrencyCode),
      Key("currency_name", &T::CurrencyName), Key("anycast", &T::Anycast));
};

template <>
struct JsonRecord<IPInfo> {
  using T = IPInfo;
  // kName starts the path in error texts and also serves as the type name when the whole record
  // gets a wrong value.
  static constexpr std::string_view kName = "IPInfo";
  static constexpr auto kFields =
      std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("info", &T::Info));
};

template <>
struct JsonRecord<RealauthResult> {
  using T = RealauthResult;
  static constexpr std::string_view kName = "RealauthResult";
  static constexpr auto kFields = std::make_tuple(
      Key("status", &T::Status), Key("msg", &T::Msg), Key("id", &T::ID),
      Key("verify", &T::Verify), Key("sex", &T::Sex), Key("birthday", &T::Birthday),
      Key("viadb", &T::ViaDB));
};

// False for a type without a table, because the primary JsonRecord template is declared but never
// defined.
template <typename T>
concept HasJsonRecord = requires { JsonRecord<T>::kFields; };

template <typename M>
struct SharedRecord : std::false_type {};
// Only this specialization has `type`, so code must test `value` with if constexpr before naming
// it.
template <typename R>
struct SharedRecord<std::shared_ptr<R>> : std::true_type {
  using type = R;
};

// Type name for error texts, built from signedness and width: int8_t gives "int8", uint64_t gives
// "uint64". bool must be tested before the integral case, since it is an integral type itself. A
// shared record is named after the record it points to.
template <typename M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<M>) {
    return (std::is_signed_v<M> ? "int" : "uint") + std::to_string(sizeof(M) * 8);
  } else if constexpr (SharedRecord<M>::value) {
    return std::string(JsonRecord<typename SharedRecord<M>::type>::kName);
  } else {
    return std::string(JsonRecord<M>::kName);
  }
}

std::string KindOf(const json& v) {
  // The number is dump's rendering, not the source text: 1e2 is shown as 100.0.
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Collects the first type mismatch; decoding goes on past it.
struct Decoding {
  std::string firstError;
  void Mismatch(const json& v, std::string_view where, const std::string& type) {
    if (firstError.empty()) {
      // For example, {"gender":200} decoded into a User gives "json: cannot unmarshal number 200
      // into User.gender of type int8".
      firstError = "json: cannot unmarshal " + KindOf(v) + " into " + std::string(where) +
                   " of type " + type;
    }
  }
};

// The value under `key`: the exactly matching key, else a key equal without
// regard to ASCII case.
const json* FindKey(const json& object, std::string_view key) {
  // An exact match wins even when its value is null: with "id":null and "ID":5 the field stays
  // unchanged.
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  // The object iterates in sorted key order, not document order. With "Id":2 and "ID":1 and no
  // "id", "ID" sorts first and 1 is taken.
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (utils::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

template <typename T>
void Fill(const json& j, T& out, Decoding& d, std::string_view where);

// Converts one value into one member, choosing the branch by the member's type. Each check comes
// before the write, so a mismatch leaves `out` untouched. bool is handled ahead of the integers
// because it is integral too and std::in_range does not accept it.
template <typename M>
void Assign(const json& v, M& out, Decoding& d, const std::string& where) {
  if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return d.Mismatch(v, where, TypeName<M>());
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    // Only integer literals, and only within M's range: a fraction, an
    // exponent or an overflow is a mismatch, never a silent conversion.
    if (v.is_number_unsigned()) {
      // The unsigned case must come first: is_number_integer is also true for unsigned values, and
      // reading one above the int64_t maximum as int64_t would wrap to a negative number.
      const auto n = v.get<uint64_t>();
      if (!std::in_range<M>(n)) return d.Mismatch(v, where, TypeName<M>());
      out = static_cast<M>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      // Negative literals arrive here, so -1 for a uint64_t member is out of range and reported.
      if (!std::in_range<M>(n)) return d.Mismatch(v, where, TypeName<M>());
      out = static_cast<M>(n);
    } else {
      // Also reached by integer literals too large for 64 bits, which nlohmann parses as floating
      // point.
      d.Mismatch(v, where, TypeName<M>());
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return d.Mismatch(v, where, TypeName<M>());
    out = v.get_ref<const std::string&>();
  } else if constexpr (SharedRecord<M>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_object()) return d.Mismatch(v, where, TypeName<M>());
    // An existing record is reused, so its fields absent from the JSON keep their values and other
    // holders of the pointer see the update. Allocation waits until the value is known to be an
    // object, so a wrong type leaves a null pointer null, while {} yields a record of defaults.
    if (!out) out = std::make_shared<typename SharedRecord<M>::type>();
    Fill(v, *out, d, where);
  } else {
    static_assert(HasJsonRecord<M>);
    if (!v.is_object()) return d.Mismatch(v, where, TypeName<M>());
    Fill(v, out, d, where);
  }
}

template <typename T>
void Fill(const json& j, T& out, Decoding& d, std::string_view where) {
  // The comma fold runs the lambda once per entry, strictly in table order. The first mismatch is
  // therefore the first by table: {"msg":1,"result":"x"} reports User.result. A return inside the
  // lambda skips only that field.
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const json* v = FindKey(j, field.key);
              if (v == nullptr) return;
              // null leaves a field as it was; only a record reference is cleared.
              if (v->is_null() && !SharedRecord<std::decay_t<decltype(out.*field.member)>>::value) {
                return;
              }
              // The path grows by one key per level, as in User.LoginData.id, and uses the table's
              // spelling even if the document wrote the key in another case.
              Assign(*v, out.*field.member, d, std::string(where) + "." + std::string(field.key));
            }(),
            ...);
      },
      JsonRecord<T>::kFields);
}

template <typename T>
void Decode(const json& j, T& out) {
  // A top-level null counts as success and changes nothing.
  if (j.is_null()) return;
  Decoding d;
  if (!j.is_object()) {
    // Text such as [] for a User reports "json: cannot unmarshal array into value of type User".
    d.Mismatch(j, "value", std::string(JsonRecord<T>::kName));
  } else {
    Fill(j, out, d, JsonRecord<T>::kName);
  }
  // utils' JsonDecode reports nlohmann's exceptions as the decoder's error.
  if (!d.firstError.empty()) throw json::type_error::create(302, d.firstError, &j);
}

// Drops the pointer carried by the result, since the caller already holds `out`; a default Error
// stands for success.
template <typename T>
Error DecodeWithError(std::string_view text, T& out) {
  Result<T*> r = utils::JsonDecodeWithError(text, out);
  return r.ok() ? Error() : r.error();
}

}  // namespace

// Found by nlohmann's get_to through argument-dependent lookup.
void from_json(const json& j, User& out) { Decode(j, out); }
// Only the records decoded at top level have a from_json. Nested records go through Fill instead,
// so they share the parent's Decoding; a throw from a nested from_json would end the parent's walk
// early and lose the path.
void from_json(const json& j, IPInfo& out) { Decode(j, out); }
void from_json(const json& j, RealauthResult& out) { Decode(j, out); }

Error DecodeJSON(std::string_view text, User& out) { return DecodeWithError(text, out); }
Error DecodeJSON(std::string_view text, IPInfo& out) { return DecodeWithError(text, out); }
Error DecodeJSON(std::string_view text, RealauthResult& out) { return DecodeWithError(text, out); }

bool DecodeJSONOrLog(std::string_view text, User& out) {
  // The returned pointer serves only as the success flag: null means the decode failed.
  return utils::JsonDecode(text, out) != nullptr;
}
bool DecodeJSONOrLog(std::string_view text, IPInfo& out) {
  return utils::JsonDecode(text, out) != nullptr;
}

}  // namespace crontab::gsdk
