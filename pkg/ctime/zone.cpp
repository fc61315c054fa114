#include "pkg/ctime/zone.h"

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

namespace crontab::ctime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone named by TZ, or /etc/localtime when TZ is unset; nullptr is UTC.
const date::time_zone* ZoneOfTZ(const char* env) {
  if (env == nullptr) {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::string_view name(env);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";
  if (name.substr(0, kZoneInfo.size()) == kZoneInfo) name.remove_prefix(kZoneInfo.size());
  if (name.empty() || name == "UTC") return nullptr;
  return FindZone(name);
}

const date::time_zone* ProcessLocal() {
  static const date::time_zone* const zone = ZoneOfTZ(std::getenv("TZ"));
  return zone;
}

// Set while a ScopedLocalZone is alive.
std::atomic<const date::time_zone*> g_local_override{nullptr};

}  // namespace

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  const date::time_zone* tz = FindZone(name);
  if (tz == nullptr) return Error("unknown time zone " + std::string(name));
  return Zone(tz, false);
}

const date::time_zone* Zone::Resolve() const {
  if (!local_) return tz_;
  const date::time_zone* over = g_local_override.load(std::memory_order_acquire);
  return over != nullptr ? over : ProcessLocal();
}

std::string Zone::Name() const {
  if (local_) return "Local";
  if (tz_ == nullptr) return "UTC";
  return std::string(tz_->name());
}

std::int32_t Zone::OffsetAt(std::int64_t unix_seconds) const {
  const date::time_zone* tz = Resolve();
  if (tz == nullptr) return 0;
  auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
  return static_cast<std::int32_t>(info.offset.count());
}

Civil Zone::ToCivil(std::int64_t unix_seconds, std::int32_t nanosecond) const {
  Civil c;
  c.offset = OffsetAt(unix_seconds);
  const std::int64_t local = unix_seconds + c.offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nanosecond;
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::int64_t Zone::FromLocalSeconds(std::int64_t local_seconds) const {
  const date::time_zone* tz = Resolve();
  if (tz == nullptr) return local_seconds;
  // Take the offset in force around the reading; when the instant it gives
  // lies outside that offset's period, the offset of that instant decides.
  auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{local_seconds}});
  std::int64_t utc = local_seconds - info.offset.count();
  const std::int64_t begin = info.begin.time_since_epoch().count();
  const std::int64_t end = info.end.time_since_epoch().count();
  if (utc < begin || utc >= end) {
    auto other = tz->get_info(date::sys_seconds{std::chrono::seconds{utc}});
    utc = local_seconds - other.offset.count();
  }
  return utc;
}

Zone ZoneFromTZ(const char* tz) { return Zone(ZoneOfTZ(tz), false); }

ScopedLocalZone::ScopedLocalZone(std::string_view name) {
  const date::time_zone* tz = FindZone(name.empty() ? std::string_view("UTC") : name);
  if (tz == nullptr) std::abort();
  previous_ = g_local_override.exchange(tz, std::memory_order_acq_rel);
}

ScopedLocalZone::~ScopedLocalZone() {
  g_local_override.store(previous_, std::memory_order_release);
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Proleptic Gregorian day counting (H. Hinnant's civil-from-days algorithms).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace crontab::ctime
