/*
 * Keeps, per job, the latest completed firing and the times of its last start, success and
 * failure, in Redis or in a JSON file. Both stores only move values forward: Redis compares and
 * sets within a script, while the file store reads, compares and rewrites the whole file under a
 * lock. Reading a stored firing is strict and reports a bad value as an error, whereas writing
 * replaces it. Marks are read leniently, a bad one counting as 0.
 */
#include "internal/runs/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/mutex.h"

namespace crontab::runs {
namespace {

using nlohmann::json;

constexpr size_t kMaxFile = 64 * 1024;  // a few hundred jobs' entries at most

const char* markName(Mark m) {
  switch (m) {
    case Mark::kStarted:
      return "started";
    case Mark::kSucceeded:
      return "succeeded";
    case Mark::kFailed:
      return "failed";
  }
  return "started";
}

// Returns a reference, so the readers below fill a Marks through it.
double& slotOf(Marks& m, Mark which) {
  return which == Mark::kStarted ? m.started : which == Mark::kSucceeded ? m.succeeded : m.failed;
}

// Both stores loop over this list when they read marks; a new kind of mark has to be added here,
// in markName and in slotOf.
constexpr Mark kMarks[] = {Mark::kStarted, Mark::kSucceeded, Mark::kFailed};

// A mark as stored: a finite, non-negative number of seconds; else 0.
double markValue(std::string_view text) {
  if (text.empty() || text.size() > 32) return 0;
  char* end = nullptr;
  // strtod needs a terminating null, which a view does not promise. It also accepts "inf" and
  // "nan", hence the finiteness test below.
  const std::string s(text);
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return 0;
  return v;
}

// Milliseconds are kept: 1700000000.25 becomes "1700000000.250".
std::string markText(double unixSeconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", unixSeconds);
  return buf;
}

class RedisStore final : public Ledger {
 public:
  RedisStore(std::shared_ptr<redis::Client> redis, std::string brand)
      : redis_(std::move(redis)), brand_(std::move(brand)) {}

  Result<std::optional<TimePoint>> Latest(const std::string& job) override {
    auto got = redis_->Get(key(job));
    if (!got.ok()) return got.error();
    if (!got->has_value()) return std::optional<TimePoint>();
    auto at = ParseStamp(**got);
    // A value that is no stamp is an error and not "none recorded", so the caller can tell a
    // damaged entry from a job that has not completed yet.
    if (!at.ok()) return Error("ledger " + key(job) + ": " + at.error().text());
    return std::optional<TimePoint>(*at);
  }

  // One step on the server, so that two instances recording different
  // firings at once cannot move the entry back: stamps are twelve digits and
  // compare as strings; anything else held is garbage and replaced.
  Error Record(const std::string& job, TimePoint firing) override {
    static constexpr char kScript[] =
        "local v = redis.call('GET', KEYS[1]) "
        "if v and string.match(v, '^%d%d%d%d%d%d%d%d%d%d%d%d$') and v >= ARGV[1] then "
        "return 0 end "
        "redis.call('SET', KEYS[1], ARGV[1]) return 1";
    auto set = redis_->Eval(kScript, key(job), Stamp(firing));
    // The script's 0, for an entry already at or past this firing, counts as success too; only a
    // failed call gives an error.
    return set.ok() ? Error() : set.error();
  }

  // The marks are fetched one by one, so a run ending meanwhile can show in one of them and not in
  // another. One failed read fails the whole call.
  Result<Marks> MarksOf(const std::string& job) override {
    Marks m;
    for (Mark which : kMarks) {
      auto got = redis_->Get(markKey(job, which));
      if (!got.ok()) return got.error();
      slotOf(m, which) = got->has_value() ? markValue(**got) : 0;
    }
    return m;
  }

  Error SetMark(const std::string& job, Mark which, double unixSeconds) override {
    // GET on an absent key gives false in Lua, and tonumber turns that into nil, so a first mark
    // is stored. Text that is no number is replaced the same way.
    static constexpr char kScript[] =
        "local v = tonumber(redis.call('GET', KEYS[1])) "
        "if v and v >= tonumber(ARGV[1]) then return 0 end "
        "redis.call('SET', KEYS[1], ARGV[1]) return 1";
    auto set = redis_->Eval(kScript, markKey(job, which), markText(unixSeconds));
    return set.ok() ? Error() : set.error();
  }

 private:
  std::string markKey(const std::string& job, Mark which) const {
    return "crontab:mark:" + brand_ + ":" + job + ":" + markName(which);
  }
  std::string key(const std::string& job) const { return "crontab:ledger:" + brand_ + ":" + job; }

  const std::shared_ptr<redis::Client> redis_;
  const std::string brand_;
};

// Reads errno, so it must be called before another system call can change it.
Error sysError(const std::string& what) {
  return Error("ledger " + what + ": " + std::strerror(errno));
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Two locks guard the file. The mutex covers threads sharing this object; the flock covers other
// processes and also other FileStore objects in this process, since each call opens the directory
// anew and flock treats separate opens as rivals. The mutex is taken first throughout.
class FileStore final : public Ledger {
 public:
  FileStore(std::string dir, std::string brand)
      : dir_(std::move(dir)), path_(dir_ + "/" + kLedgerFile), brand_(std::move(brand)) {}

  Result<std::optional<TimePoint>> Latest(const std::string& job) override {
    MutexLock lock(&mu_);
    auto d = lockDir(LOCK_SH);
    if (!d.ok()) return d.error();
    auto entries = load();
    if (!entries.ok()) return entries.error();
    auto it = entries->find(brand_ + ":" + job);
    if (it == entries->end()) return std::optional<TimePoint>();
    if (!it->is_string()) return Error("ledger " + path_ + ": not a ledger file");
    auto at = ParseStamp(it->get<std::string>());
    if (!at.ok()) return Error("ledger " + path_ + ": " + at.error().text());
    return std::optional<TimePoint>(*at);
  }

  Error Record(const std::string& job, TimePoint firing) override {
    MutexLock lock(&mu_);
    auto d = lockDir(LOCK_EX);
    if (!d.ok()) return d.error();
    auto loaded = load();
    json entries = loaded.ok() ? *loaded : json::object();  // garbage is replaced
    const std::string name = brand_ + ":" + job;
    if (auto it = entries.find(name); it != entries.end() && it->is_string()) {
      auto at = ParseStamp(it->get<std::string>());
      // An equal or later entry stays and the file is not rewritten. A stamp that cannot be parsed
      // falls through and is overwritten.
      if (at.ok() && *at >= firing) return Error();
    }
    entries[name] = Stamp(firing);
    return write((*d)->fd, entries.dump(2) + "\n");
  }

  Result<Marks> MarksOf(const std::string& job) override {
    MutexLock lock(&mu_);
    auto d = lockDir(LOCK_SH);
    if (!d.ok()) return d.error();
    auto entries = load();
    if (!entries.ok()) return entries.error();
    Marks m;
    auto it = entries->find(brand_ + ":" + job + ":marks");
    if (it == entries->end() || !it->is_object()) return m;
    for (Mark which : kMarks) {
      auto v = it->find(markName(which));
      const double seconds = v != it->end() && v->is_number() ? v->get<double>() : 0;
      slotOf(m, which) = std::isfinite(seconds) && seconds >= 0 ? seconds : 0;
    }
    return m;
  }

  Error SetMark(const std::string& job, Mark which, double unixSeconds) override {
    MutexLock lock(&mu_);
    auto d = lockDir(LOCK_EX);
    if (!d.ok()) return d.error();
    auto loaded = load();
    json entries = loaded.ok() ? *loaded : json::object();  // garbage is replaced
    // Indexing with an absent name inserts a null, which the next line turns into an object, as it
    // does with an entry of another type.
    json& marks = entries[brand_ + ":" + job + ":marks"];
    if (!marks.is_object()) marks = json::object();
    json& slot = marks[markName(which)];
    if (slot.is_number() && slot.get<double>() >= unixSeconds) return Error();
    // Rounded to milliseconds, the precision of the Redis store: 1700000000.1234 is kept as
    // 1700000000.123.
    slot = std::round(unixSeconds * 1000) / 1000;
    return write((*d)->fd, entries.dump(2) + "\n");
  }

 private:
  // The directory, locked (flock `how`) until the result goes.
  Result<std::unique_ptr<Fd>> lockDir(int how) const {
    // The directory is locked and not the ledger file, because write() renames a new file into
    // place: a lock on the old file would not hold back a process that opens the new one.
    auto d = std::make_unique<Fd>(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d->fd < 0) return sysError(dir_);
    if (::flock(d->fd, how) != 0) return sysError(dir_);
    return d;
  }

  // The file's object, an empty one when there is no file.
  Result<json> load() const {
    // Non-blocking, and only a regular file: a FIFO put in its place must
    // not hang the catch-up and every later record.
    Fd f(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) {
      // No file yet is the normal first start. A symbolic link at the path fails to open because
      // of O_NOFOLLOW and is reported as an error.
      if (errno == ENOENT) return json::object();
      return sysError(path_);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return sysError(path_);
    if (!S_ISREG(st.st_mode)) return Error("ledger " + path_ + ": not a regular file");
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError(path_);
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked after each chunk, so a huge file is given up at most one buffer past the limit.
      if (text.size() > kMaxFile) return Error("ledger " + path_ + ": larger than a ledger");
    }
    // With exceptions off, broken or empty text yields a discarded value, which is no object and
    // so fails the next test.
    json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return Error("ledger " + path_ + ": not a ledger file");
    return j;
  }

  // Temporary file beside the ledger, fsync, rename, fsync of the directory.
  Error write(int dirFd, const std::string& text) const {
    // mkostemp replaces the X's in `tmp` itself, so the later calls use the real name. Being in
    // the ledger's directory keeps the rename within one file system, where it is atomic.
    std::string tmp = path_ + ".XXXXXX";
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (f.fd < 0) return sysError(dir_);
    auto fail = [&](const std::string& what) {
      // The error is built before the unlink, which could overwrite errno.
      Error err = sysError(what);
      ::unlink(tmp.c_str());
      return err;
    };
    if (::fchmod(f.fd, 0600) != 0) return fail(tmp);
    size_t done = 0;
    // write may take just part of the text; the loop goes on from where it stopped.
    while (done < text.size()) {
      const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(tmp);
      done += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename, or a crash could leave the ledger's name on
    // an incomplete file.
    if (::fsync(f.fd) != 0) return fail(tmp);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(path_);
    ::fsync(dirFd);
    return Error();
  }

  // Declared before path_, whose initialiser reads it.
  const std::string dir_;
  const std::string path_;
  const std::string brand_;
  Mutex mu_;  // one read-modify-write of this ledger at a time
};

}  // namespace

// The client must not be null: the store uses it without a check.
std::unique_ptr<Ledger> RedisLedger(std::shared_ptr<redis::Client> redis,
                                    std::string brand) {
  return std::make_unique<RedisStore>(std::move(redis), std::move(brand));
}

std::unique_ptr<Ledger> FileLedger(std::string dir, std::string brand) {
  return std::make_unique<FileStore>(std::move(dir), std::move(brand));
}

}  // namespace crontab::runs
