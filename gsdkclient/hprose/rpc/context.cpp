/*
 * Turns result modes into text and looks up untyped user data through the virtual UserData().
 */
#include "gsdkclient/hprose/rpc/context.h"

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

std::string ToString(ResultMode mode) {
  switch (mode) {
    case ResultMode::Normal:
      return "Normal";
    case ResultMode::Serialized:
      return "Serialized";
    case ResultMode::Raw:
      return "Raw";
    case ResultMode::RawWithEndTag:
      return "RawWithEndTag";
  }
  // Only a value cast from outside the enumerators gets here.
  throw FatalError("unknown value of ResultMode");
}

std::any Context::Get(const std::string& key) {
  UserDataMap& m = UserData();
  auto it = m.find(key);
  return it == m.end() ? std::any() : it->second;
}

std::any Context::GetInterface(const std::string& key, std::any def) {
  UserDataMap& m = UserData();
  auto it = m.find(key);
  // A stored empty std::any counts as found, so the default is not used.
  return it == m.end() ? def : it->second;
}

}  // namespace crontab::rpc
