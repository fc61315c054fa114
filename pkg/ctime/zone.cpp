/*
 * Turns a zone name or a TZ value into a handle on rules, and answers questions about offsets and
 * calendar readings through it. Rules are kept by key in a registry that is never destroyed, so
 * handles can hold bare pointers. A handle either points at its rules, with null for UTC, or is
 * the local one, which looks its rules up on each call: first the override set by a
 * ScopedLocalZone, then the zone worked out once from TZ. The date functions at the end are plain
 * arithmetic, which the rule code uses too.
 */
#include "pkg/ctime/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/mutex.h"

namespace crontab::ctime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Zone files of the database are a few KiB; anything larger is not one.
constexpr off_t kMaxZoneFile = 1 << 20;

// Rounds down, where the built-in division rounds towards zero: second -1 falls on day -1, not on
// day 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The rules read so far, by the key they were read with; kept for the life
// of the process, so that Zone handles may point at them.
class Registry {
 public:
  // The rules kept under `key`, or those `make` gives (kept when it
  // succeeds).
  template <typename Make>
  Result<const ZoneRules*> Get(const std::string& key, Make make) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      auto it = rules_.find(key);
      if (it != rules_.end()) return it->second.get();
    }
    // Made outside the lock, so a slow file read holds up no other key. Two threads may both make
    // the same key: the first to store it wins and the other copy is dropped. A failure is not
    // stored, so the next call tries again.
    Result<ZoneRules> made = make();
    if (!made.ok()) return made.error();
    MutexLock lock(&mu_);
    auto [it, fresh] = rules_.emplace(key, nullptr);
    if (fresh) it->second = std::make_unique<const ZoneRules>(std::move(*made));
    return it->second.get();
  }

 private:
  Mutex mu_;
  std::map<std::string, std::unique_ptr<const ZoneRules>> rules_ GUARDED_BY(mu_);
};

Registry& Rules() {
  // Never destroyed: Zone handles in static objects may outlive any order of
  // destruction.
  static Registry* const registry = new Registry();
  return *registry;
}

// Stands for UTC where a pointer to rules is needed (a replaced local zone).
const ZoneRules& UtcRules() {
  static const ZoneRules utc = [] {
    ZoneRules z;
    z.name = "UTC";
    return z;
  }();
  return utc;
}

std::string TzDir() {
  const char* dir = std::getenv("TZDIR");
  std::string d = dir != nullptr && dir[0] != '\0' ? dir : "/usr/share/zoneinfo";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// A name that stays below the database's folder: relative, parts of
// letters, digits and "._+-", none of them "." or "..".
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // Runs one step past the last character so that the final part is tested as well; a trailing
    // or doubled slash gives an empty part and is refused.
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads a zone file: a regular file (never a FIFO or a device, which could
// block or never end) of at most kMaxZoneFile bytes. kNotFound when there is
// no such file.
Result<ZoneRules> ReadZoneFile(const std::string& path, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which fstat then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    // ZoneFromTZ goes on to another reading of the value only on kNotFound, so just the two errors
    // that mean no such path give it.
    if (e == ENOENT || e == ENOTDIR) return Error(ErrorCode::kNotFound, "no zone file " + path);
    return Error("zone file " + path + ": cannot open (errno " + std::to_string(e) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kInvalidInput, "zone file " + path + ": not a regular file");
  }
  if (st.st_size > kMaxZoneFile) {
    return Error(ErrorCode::kInvalidInput, "zone file " + path + ": larger than 1 MiB");
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("zone file " + path + ": read failed");
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat, so the limit is tested again on what was really read.
    if (bytes.size() > static_cast<std::size_t>(kMaxZoneFile)) {
      return Error(ErrorCode::kInvalidInput, "zone file " + path + ": larger than 1 MiB");
    }
  }
  return ParseTZif(bytes, name);
}

Result<const ZoneRules*> LoadFile(const std::string& path, const std::string& name) {
  // The prefix keeps paths apart from the POSIX texts in the same map. A file read with success is
  // not read again, even if it changes on disk.
  return Rules().Get("file:" + path, [&] { return ReadZoneFile(path, name); });
}

Result<const ZoneRules*> LoadName(std::string_view name) {
  const std::string n(name);
  return LoadFile(TzDir() + "/" + n, n);
}

// The name /etc/localtime stands for: the database name its link points to,
// else its path.
std::string LocaltimeName(const char* path) {
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n <= 0) return path;
  const std::string t(target, static_cast<std::size_t>(n));
  // The link ../usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin; 9 is the length of the text
  // searched for.
  const std::size_t at = t.rfind("zoneinfo/");
  return at == std::string::npos ? path : t.substr(at + 9);
}

// A TZ value refused: `why` says what is wrong with it as a zone file or as
// a POSIX TZ rule (both, when it was tried as both).
Result<Zone> RefusedTZ(std::string_view text, const Error& why) {
  return Error::Wrap(ErrorCode::kInvalidInput, why,
                     "TZ=\"" + std::string(text.substr(0, 64)) + "\" is refused: ");
}

const Result<Zone>& ProcessLocal() {
  // TZ is read once, at the first call; the zone or the error found then stays for the rest of the
  // process.
  static const Result<Zone> zone = ZoneFromTZ(std::getenv("TZ"));
  return zone;
}

// Set while a ScopedLocalZone is alive.
std::atomic<const ZoneRules*> g_local_override{nullptr};

}  // namespace

// An unset TZ means /etc/localtime, or UTC if that is missing. A set value is tried as a file
// first and as a POSIX rule only when no such file exists: CST-8 could be either, while a rule
// with commas is no plain name and goes straight to the rule parser. A file that exists but can't
// be used ends the search with an error.
Result<Zone> ZoneFromTZ(const char* tz) {
  if (tz == nullptr) {
    constexpr const char* kLocaltime = "/etc/localtime";
    Result<const ZoneRules*> rules = LoadFile(kLocaltime, LocaltimeName(kLocaltime));
    if (!rules.ok() && rules.error().code() == ErrorCode::kNotFound) return Zone();
    if (!rules.ok()) return Error::Wrap(rules.error(), "TZ unset: ");
    return Zone(*rules, false);
  }
  std::string_view text(tz);
  if (!text.empty() && text.front() == ':') text.remove_prefix(1);
  if (text.empty() || text == "UTC") return Zone();
  std::string name(text);
  const std::string dir = TzDir() + "/";
  // A full path inside the database becomes its plain name, so /usr/share/zoneinfo/Europe/Berlin
  // is named, and kept in the registry, just as Europe/Berlin is.
  if (name.compare(0, dir.size(), dir) == 0) name.erase(0, dir.size());
  Error why;
  if (!name.empty() && name.front() == '/') {
    Result<const ZoneRules*> rules = LoadFile(name, name);
    if (rules.ok()) return Zone(*rules, false);
    if (rules.error().code() != ErrorCode::kNotFound) return RefusedTZ(text, rules.error());
    why = rules.error();
  } else if (IsPlainName(name)) {
    Result<const ZoneRules*> rules = LoadName(name);
    if (rules.ok()) return Zone(*rules, false);
    if (rules.error().code() != ErrorCode::kNotFound) return RefusedTZ(text, rules.error());
    why = rules.error();
  }
  Result<const ZoneRules*> rules =
      Rules().Get("posix:" + std::string(text), [&] { return RulesFromPosix(text); });
  if (rules.ok()) return Zone(*rules, false);
  // An empty why means the value was not tried as a file, so only the rule's error is worth
  // telling.
  if (!why) return RefusedTZ(text, rules.error());
  return RefusedTZ(text, Error(why.text() + "; " + rules.error().text()));
}

Error CheckLocalZone() { return ProcessLocal().error(); }

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  if (!IsPlainName(name))
    return Error(ErrorCode::kNotFound, "unknown time zone " + std::string(name));
  Result<const ZoneRules*> rules = LoadName(name);
  if (rules.ok()) return Zone(*rules, false);
  if (rules.error().code() == ErrorCode::kNotFound) {
    return Error(ErrorCode::kNotFound, "unknown time zone " + std::string(name));
  }
  return Error::Wrap(rules.error(), "time zone " + std::string(name) + ": ");
}

const ZoneRules* Zone::Resolve() const {
  if (!local_) return rules_;
  // Read on each call, so local handles made before a ScopedLocalZone follow it too. With no
  // override the process's zone is used; if that failed to load, the null returned makes callers
  // work in UTC.
  const ZoneRules* over = g_local_override.load(std::memory_order_acquire);
  if (over != nullptr) return over;
  const Result<Zone>& local = ProcessLocal();
  return local.ok() ? local->rules_ : nullptr;
}

std::string Zone::Name() const {
  if (local_) return "Local";
  if (rules_ == nullptr) return "UTC";
  return rules_->name;
}

Period Zone::PeriodAt(std::int64_t unix_seconds) const {
  const ZoneRules* rules = Resolve();
  if (rules == nullptr) return Period{};
  return rules->PeriodAt(unix_seconds);
}

std::int32_t Zone::OffsetAt(std::int64_t unix_seconds) const {
  return PeriodAt(unix_seconds).offset;
}

Civil Zone::ToCivil(std::int64_t unix_seconds, std::int32_t nanosecond) const {
  Civil c;
  c.offset = OffsetAt(unix_seconds);
  // With offset 3600, instant -7200 gives local -3600: day -1 and second 82800 of it, so
  // 1969-12-31 23:00, a Wednesday (weekday 3).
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
  const ZoneRules* rules = Resolve();
  // UTC has no gaps or repeated readings, so the reading is the instant itself.
  return rules == nullptr ? local_seconds : rules->FromLocalSeconds(local_seconds);
}

ScopedLocalZone::ScopedLocalZone(const Zone& zone) {
  // The zone is resolved now, so passing the local zone pins the rules it has at this moment. Null
  // in the override means that none is set, which is why UTC goes in as UtcRules().
  const ZoneRules* rules = zone.Resolve();
  previous_ =
      g_local_override.exchange(rules != nullptr ? rules : &UtcRules(), std::memory_order_acq_rel);
}

ScopedLocalZone::ScopedLocalZone(std::string_view tz) {
  const std::string text(tz);
  Result<Zone> zone = ZoneFromTZ(text.c_str());
  // Thrown before the exchange: the override is unchanged, and the destructor of an object whose
  // constructor threw does not run.
  if (!zone.ok()) throw std::invalid_argument(zone.error().text());
  const ZoneRules* rules = zone->Resolve();
  previous_ =
      g_local_override.exchange(rules != nullptr ? rules : &UtcRules(), std::memory_order_acq_rel);
}

ScopedLocalZone::~ScopedLocalZone() {
  // Puts back what the constructor found, so nested scopes must end in the reverse order of their
  // start.
  g_local_override.store(previous_, std::memory_order_release);
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  // The month is not checked here: it must be 1 to 12.
  return kDays[month - 1];
}

// Proleptic Gregorian day counting (H. Hinnant's civil-from-days algorithms).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last, and grouped in eras of 400 years
  // (146097 days). For 1970-01-01 the year becomes 1969: era 4, yoe 369, mp 10, doy 306, doe
  // 135080. Then 4 * 146097 + 135080 is 719468, and taking off that constant gives day 0.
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
  // The divisions take out the leap days so that 365 divides evenly into years. On the last day of
  // an era, doe 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would
  // be 400, a year too far.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February closed the March-based year, so they belong to the next calendar year.
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace crontab::ctime
