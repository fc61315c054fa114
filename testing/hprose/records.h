// Records shaped like the game-SDK service's, for the serializer's tests,
// fuzz target and benchmarks: a prop change (before, value, after) and a
// login with a 64-bit id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "gsdkclient/hprose/io/codec.h"

namespace crontab::fakes {

struct DataValue {
  std::int64_t Before = 0;
  std::int64_t Value = 0;
  std::int64_t After = 0;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct LoginData {
  std::uint64_t ID = 0;
  std::string Session;
  friend bool operator==(const LoginData&, const LoginData&) = default;
};

}  // namespace crontab::fakes

template <>
struct crontab::hprose::Record<crontab::fakes::DataValue> {
  using T = crontab::fakes::DataValue;
  static constexpr std::string_view kName = "DataValue";
  static constexpr auto kFields = std::make_tuple(
      Field("before", &T::Before), Field("value", &T::Value), Field("after", &T::After));
};

template <>
struct crontab::hprose::Record<crontab::fakes::LoginData> {
  using T = crontab::fakes::LoginData;
  static constexpr std::string_view kName = "LoginData";
  static constexpr auto kFields =
      std::make_tuple(Field("id", &T::ID), Field("session", &T::Session));
};
