/*
 * Names the kinds of change; the returned views point at string literals and never dangle.
 */
#include "agollo/change.h"

namespace crontab::agollo {

std::string_view String(ChangeType t) {
  switch (t) {
    case ADD:
      return "ADD";
    case MODIFY:
      return "MODIFY";
    case DELETE:
      return "DELETE";
    default:
      return "UNKNOW";
  }
}

}  // namespace crontab::agollo
