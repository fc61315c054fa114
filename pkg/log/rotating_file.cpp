/*
 * Appends to a file, moves it aside under a time-stamped name when a write would pass the limit,
 * and tidies the old files on a second thread. Write rotates under mu_ and then raises
 * cleanup_pending_, which CleanupLoop turns into a call of Cleanup made without a lock. Cleanup
 * finds its work afresh from the names in the directory, so nothing has to be remembered between
 * runs of the program. FormatStamp and ParseStamp must therefore agree on one layout.
 */
#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/clock/clock.h"

namespace crontab::log {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// ParseStamp uses this as a pattern: a letter other than T stands for a digit, and everything else
// must match literally. The layout is 23 characters long, and FormatStamp has to produce the same
// shape.
constexpr char kStampLayout[] = "YYYY-MM-DDTHH-MM-SS.mmm";
constexpr std::size_t kStampSize = sizeof kStampLayout - 1;
constexpr char kGzExt[] = ".gz";

crontab::Error ErrnoError(std::string_view what, const std::string& path) {
  return crontab::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Splits "dir/app.log" into ("dir/app", ".log"); a name without an extension
// has an empty one.
struct NameParts {
  fs::path dir;
  std::string stem;  // file name without extension
  std::string ext;
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  // A bare file name gets "." so that the directory can be both listed and joined with a backup's
  // name.
  parts.dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  parts.stem = p.stem().string();
  parts.ext = p.extension().string();
  return parts;
}

std::string FormatStamp(TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  std::int64_t sec = ms / 1000;
  std::int64_t milli = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives sec 0 and
  // milli -1, which becomes sec -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    --sec;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

// Parses a stamp written by FormatStamp; nothing when s is not one.
std::optional<TimePoint> ParseStamp(std::string_view s) {
  if (s.size() != kStampSize) return std::nullopt;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const bool digit = kStampLayout[i] >= 'A' && kStampLayout[i] <= 'z' &&
                       kStampLayout[i] != 'T';
    if (digit ? (s[i] < '0' || s[i] > '9') : s[i] != kStampLayout[i]) return std::nullopt;
  }
  // Reads digits without checking them, which is why the pattern loop above has to come first.
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, matching gmtime_r in FormatStamp; mktime would shift the time
  // by the local zone.
  const std::time_t sec = timegm(&tm);
  return std::chrono::system_clock::from_time_t(sec) + std::chrono::milliseconds(num(20, 3));
}

// An old file found in the directory, with or without its compressed twin.
struct Backup {
  TimePoint time;
  fs::path plain;  // "<stem>-<stamp><ext>"
  bool has_plain = false;
  bool has_gz = false;
};

// Compresses src into dst; gives up (removing dst) when asked to stop.
crontab::Error Gzip(const fs::path& src, const fs::path& dst, const std::stop_token& stop) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src.string());
  struct stat st {};
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  // O_TRUNC discards what an interrupted compression left in dst, and the mode carries the
  // permissions of src over, less the umask.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // The error is built before close, which may overwrite errno.
    auto err = ErrnoError("open", dst.string());
    ::close(in);
    return err;
  }
  // On success gz takes over out and gzclose closes it; on failure out still belongs to this
  // function and is closed by hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    std::error_code ec;
    fs::remove(dst, ec);
    return crontab::Error("gzip " + dst.string() + ": cannot start");
  }
  std::vector<char> buf(1 << 16);
  crontab::Error err;
  while (true) {
    // Checked once per block of at most 64 KiB, so a stop does not have to wait for a large file
    // to finish.
    if (stop.stop_requested()) {
      err = crontab::Error("gzip " + dst.string() + ": stopped");
      break;
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read", src.string());
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = crontab::Error("gzip " + dst.string() + ": write failed");
      break;
    }
  }
  // gzclose flushes the last compressed data, so a failure here means dst is incomplete. An
  // earlier error is kept because it is closer to the cause.
  if (gzclose(gz) != Z_OK && !err) err = crontab::Error("gzip " + dst.string() + ": close failed");
  ::close(in);
  std::error_code ec;
  if (err) {
    fs::remove(dst, ec);
    return err;
  }
  // src goes only after dst was closed without error; until then it is the one complete copy.
  fs::remove(src, ec);
  return {};
}

// Whoever receives this owns fd and has to close it.
struct AppendFile {
  int fd;
  std::int64_t size;
};

// Opens path for appending, creating it with mode 0600, and reads its size.
Result<AppendFile> OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("can't open logfile", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = ErrnoError("can't stat logfile", path);
    ::close(fd);
    return err;
  }
  return AppendFile{fd, static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string path,
                                                         RotationOptions options) {
  std::error_code ec;
  const fs::path p(path);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      return crontab::Error(fmt::format("can't make directories for new logfile {}: {}", path,
                                        ec.message()));
    }
  }
  auto file = OpenAppend(path);
  if (!file.ok()) return file.error();
  // The constructor is private, so std::make_unique could not call it. The new object takes over
  // the descriptor.
  return std::unique_ptr<RotatingFile>(
      new RotatingFile(std::move(path), options, file->fd, file->size));
}

RotatingFile::RotatingFile(std::string path, RotationOptions options, int fd, std::int64_t size)
    : path_(std::move(path)), options_(options), fd_(fd), size_(size) {
  // Set without the lock because the cleaner thread, the only other user at this point, starts on
  // the next line.
  cleanup_pending_ = true;  // old files left by an earlier run
  cleaner_ = std::jthread([this](std::stop_token stop) { CleanupLoop(std::move(stop)); });
}

RotatingFile::~RotatingFile() {
  // request_stop runs the loop's stop callback on this thread, and that callback takes
  // cleanup_mu_, so the lock must not be held here. A clean-up still pending then removes surplus
  // files but skips compression.
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

crontab::Error RotatingFile::Write(std::string_view data) {
  MutexLock lock(&mu_);
  if (fd_ < 0) {
    // The new file of an earlier rotation could not be opened: try again.
    auto file = OpenAppend(path_);
    if (!file.ok()) return file.error();
    fd_ = file->fd;
    size_ = file->size;
  }
  crontab::Error rotate_err;
  // With a limit of 25 and lines of 11 bytes, the sizes go 11, 22, and the third line would make
  // 33, so it rotates first. The size_ > 0 test keeps an empty file from being rotated for a line
  // that is itself over the limit.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(data.size()) > options_.max_size) {
    // A file that cannot be rotated is written on rather than losing the line.
    rotate_err = RotateLocked();
    // Without a descriptor the line cannot be written; the next Write tries to open the file
    // again.
    if (fd_ < 0) return rotate_err;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    // write may take only part of the data, so the loop continues with the rest and size_ grows by
    // what was really written.
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path_);
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return rotate_err;
}

crontab::Error RotatingFile::RotateLocked() {
  const NameParts parts = SplitName(path_);
  TimePoint t = clock::Now();
  fs::path backup;
  std::error_code ec;
  // Never overwrite an old file: a rotation in an already used millisecond
  // takes the next free one.
  for (int i = 0; i < 10000; ++i, t += std::chrono::milliseconds(1)) {
    backup = parts.dir / (parts.stem + "-" + FormatStamp(t) + parts.ext);
    fs::path gz = backup;
    gz += kGzExt;
    // The .gz name counts as used too, because after compression it is all that remains of that
    // backup.
    if (!fs::exists(backup, ec) && !fs::exists(gz, ec)) break;
  }
  struct stat st {};
  // The mode is read while the descriptor is still open, so that the new file gets the same
  // permissions as the old one.
  const mode_t mode = ::fstat(fd_, &st) == 0 ? (st.st_mode & 0777) : 0600;
  ::close(fd_);
  // Marks the file as closed, so that any failure below leaves a state from which Write can reopen
  // it.
  fd_ = -1;
  // ENOENT means the current file has been removed from outside; there is nothing to keep, and a
  // new file is simply begun.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    auto err = ErrnoError("can't rename log file", path_);
    // The old file is still in place, so it is reopened for appending and its size read again,
    // letting Write continue there.
    if (auto file = OpenAppend(path_); file.ok()) {
      fd_ = file->fd;
      size_ = file->size;
    }
    return err;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, mode);
  if (fd_ < 0) return ErrnoError("can't open new logfile", path_);
  size_ = 0;
  {
    MutexLock lock(&cleanup_mu_);
    cleanup_pending_ = true;
  }
  cleanup_cv_.SignalAll();
  return {};
}

// CleanupLoop clears pending and sets running under one lock, so a waiter never sees both false
// while a pass is about to start.
void RotatingFile::WaitForCleanup() {
  MutexLock lock(&cleanup_mu_);
  while (cleanup_pending_ || cleanup_running_) cleanup_cv_.Wait(&cleanup_mu_);
}

void RotatingFile::CleanupLoop(std::stop_token stop) {
  // A stop request wakes the loop; it signals under the lock, so it cannot
  // slip in between the check and the wait.
  std::stop_callback wake(stop, [this] {
    MutexLock lock(&cleanup_mu_);
    cleanup_cv_.SignalAll();
  });
  while (true) {
    {
      MutexLock lock(&cleanup_mu_);
      while (!cleanup_pending_ && !stop.stop_requested()) cleanup_cv_.Wait(&cleanup_mu_);
      // A pending pass is still taken after a stop request; the loop ends only when nothing is
      // pending.
      if (!cleanup_pending_) return;
      cleanup_pending_ = false;
      cleanup_running_ = true;
    }
    // Runs unlocked so that a rotation can raise cleanup_pending_ meanwhile, which leads to
    // another pass.
    Cleanup(stop);
    {
      MutexLock lock(&cleanup_mu_);
      cleanup_running_ = false;
    }
    cleanup_cv_.SignalAll();
  }
}

void RotatingFile::Cleanup(const std::stop_token& stop) {
  const NameParts parts = SplitName(path_);
  const std::string prefix = parts.stem + "-";
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool gz = false;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, kGzExt) == 0) {
      gz = true;
      name.resize(name.size() - 3);
    }
    // The length is compared first, which keeps the offsets below in range. For app.log a backup's
    // name has 4 + 23 + 4 = 31 characters, so the current file itself never matches.
    if (name.size() != prefix.size() + kStampSize + parts.ext.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) {
      continue;
    }
    const auto t = ParseStamp(std::string_view(name).substr(prefix.size(), kStampSize));
    if (!t) continue;
    const fs::path plain = parts.dir / name;
    auto same = std::find_if(backups.begin(), backups.end(),
                             [&](const Backup& b) { return b.plain == plain; });
    if (same == backups.end()) same = backups.insert(backups.end(), Backup{*t, plain});
    (gz ? same->has_gz : same->has_plain) = true;
  }
  // Newest first, so that an entry's index is the number of newer backups, which the max_backups
  // test relies on.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const TimePoint cutoff = clock::Now() - options_.max_age;
  auto remove_all = [&](const Backup& b) {
    fs::path gz = b.plain;
    gz += kGzExt;
    if (b.has_plain) fs::remove(b.plain, ec);
    if (b.has_gz) fs::remove(gz, ec);
  };
  std::vector<Backup> kept;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    const bool too_old = options_.max_age.count() > 0 && backups[i].time < cutoff;
    if (too_many || too_old) {
      remove_all(backups[i]);
    } else {
      kept.push_back(backups[i]);
    }
  }
  if (!options_.compress) return;
  for (const Backup& b : kept) {
    if (stop.stop_requested()) return;
    if (!b.has_plain) continue;
    // A plain file beside a .gz means an earlier compression did not finish.
    fs::path gz = b.plain;
    gz += kGzExt;
    // An abandoned compression is expected during shutdown and stays silent. Other failures go
    // straight to standard error, and the loop moves on to the next file.
    if (auto err = Gzip(b.plain, gz, stop); err && !stop.stop_requested()) {
      std::string line = "log file compression: " + err.text() + "\n";
      [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }
}

}  // namespace crontab::log
