/*
 * Turns JSON text into a JsonValue tree in two passes: nlohmann parses the whole text, then
 * Convert copies that tree node by node. Both passes report failure by exception, and
 * JsonDecodeWithError turns either kind into an Error. JsonDecode builds on it, trading the Error
 * for a line on standard error and a null value.
 */
#include "utils/json.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/clock/clock.h"

namespace crontab::utils {
namespace {

// Deeper documents are refused rather than converted on the stack.
constexpr int kMaxDepth = 1000;

struct TooDeep {};

JsonValue Convert(const nlohmann::json& j, int depth) {
  // The root is level 1 and a scalar counts as a level too: 1000 nested arrays pass when the
  // innermost is empty, but a number inside it would be level 1001.
  if (depth > kMaxDepth) throw TooDeep{};
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return JsonValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return JsonValue(j.get<double>());
    case nlohmann::json::value_t::string:
      return JsonValue(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      JsonValue::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(Convert(e, depth + 1));
      return JsonValue(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      JsonValue::Object o;
      for (const auto& [k, e] : j.items()) o.emplace(k, Convert(e, depth + 1));
      return JsonValue(std::move(o));
    }
    default:
      return JsonValue();
  }
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  const Object* o = Get<Object>();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Result<JsonValue> JsonDecodeWithError(std::string_view str) {
  try {
    return Convert(nlohmann::json::parse(str), 1);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  }
}

JsonValue JsonDecode(std::string_view str) {
  Result<JsonValue> r = JsonDecodeWithError(str);
  if (!r.ok()) {
    internal::WriteJsonDecodeError(str, r.error());
    // A document that is just null gives the same value; only JsonDecodeWithError tells the two
    // apart.
    return JsonValue();
  }
  return std::move(r).value();
}

namespace internal {

void WriteJsonDecodeError(std::string_view str, const Error& err) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // With a four-digit year this is 20 characters, trailing blank included, so 32 bytes hold it.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append("Json Decode[").append(str).append("] Error:").append(err.text()).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace internal

}  // namespace crontab::utils
