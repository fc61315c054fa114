// libFuzzer target for the Hprose reader.
//
// The first input byte chooses the reader's modes (bit 0: simple, bit 1:
// JSON-compatible); the rest is the serialized data. Each input is read
// untyped, raw, and into the typed targets the VADI calls use. Crashes,
// sanitizer reports and hangs are the findings; besides, an untyped value
// that was read must serialize to bytes that read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsdkclient/hprose/io/codec.h"
#include "testing/hprose/records.h"

namespace {

using crontab::fakes::DataValue;
using crontab::fakes::LoginData;

struct User {
  std::int32_t Result = 0;
  std::string Msg;
  std::uint64_t ID = 0;
  std::int8_t Sex = 0;
  bool Verify = false;
  double Score = 0;
  std::vector<std::string> Tags;
  std::shared_ptr<LoginData> Login;
  std::optional<std::int64_t> Money;
  crontab::hprose::Value Extra;
  crontab::hprose::Bytes Raw;
  crontab::hprose::DateTime When;
};

}  // namespace

namespace crontab::hprose {

template <>
struct Record<User> {
  static constexpr std::string_view kName = "User";
  static constexpr auto kFields = std::make_tuple(
      Field("result", &User::Result), Field("msg", &User::Msg), Field("id", &User::ID),
      Field("sex", &User::Sex), Field("verify", &User::Verify), Field("score", &User::Score),
      Field("tags", &User::Tags), Field("LoginData", &User::Login), Field("money", &User::Money),
      Field("extra", &User::Extra), Field("raw", &User::Raw), Field("when", &User::When));
};

}  // namespace crontab::hprose

namespace {

using crontab::Error;
using namespace crontab::hprose;

// Reads `data` into a fresh T, then keeps reading further values into T until
// the input ends or fails: references and class definitions carry over.
template <typename T>
void ReadAll(std::string_view data, bool simple, bool json) {
  Reader r(data, simple, json);
  for (int i = 0; i < 8 && !r.AtEnd(); ++i) {
    T out{};
    if (r.Read(out)) return;
  }
}

void CheckUntypedRoundTrip(std::string_view data, bool simple, bool json) {
  Reader r(data, simple, json);
  crontab::Result<Value> v = r.ReadValue();
  if (!v.ok()) return;
  for (bool write_simple : {true, false}) {
    Writer w(write_simple);
    w.WriteValue(*v);
    Reader again(w.data(), write_simple);
    crontab::Result<Value> back = again.ReadValue();
    if (!back.ok() || !again.AtEnd()) __builtin_trap();
    Writer w2(write_simple);
    w2.WriteValue(*back);
    if (w2.data() != w.data()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const bool simple = (bytes[0] & 1) != 0;
  const bool json = (bytes[0] & 2) != 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  CheckUntypedRoundTrip(data, simple, json);

  {
    Reader r(data, simple, json);
    while (!r.AtEnd()) {
      crontab::Result<std::string_view> raw = r.ReadRaw();
      if (!raw.ok()) break;
    }
  }
  {
    // The shape of an RPC reply: a tag, a value, maybe arguments, an end.
    Reader r(data, simple, json);
    if (r.ReadTag().ok()) {
      crontab::Result<std::size_t> n = r.ReadListHeader();
      if (n.ok()) {
        for (std::size_t i = 0; i < *n; ++i) {
          if (r.Skip()) break;
        }
        (void)r.ReadListEnd();
      }
    }
  }

  ReadAll<std::int64_t>(data, simple, json);
  ReadAll<std::uint8_t>(data, simple, json);
  ReadAll<double>(data, simple, json);
  ReadAll<bool>(data, simple, json);
  ReadAll<std::string>(data, simple, json);
  ReadAll<Bytes>(data, simple, json);
  ReadAll<DateTime>(data, simple, json);
  ReadAll<std::vector<std::int32_t>>(data, simple, json);
  ReadAll<std::map<std::int32_t, std::int64_t>>(data, simple, json);
  ReadAll<std::map<std::int64_t, std::shared_ptr<DataValue>>>(data, simple, json);
  ReadAll<std::map<std::string, Value>>(data, simple, json);
  ReadAll<std::vector<std::map<std::string, std::string>>>(data, simple, json);
  ReadAll<User>(data, simple, json);
  ReadAll<std::vector<User>>(data, simple, json);
  return 0;
}
