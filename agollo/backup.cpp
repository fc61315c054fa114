/*
 * Stores a two-level map of texts as a CBOR file and reads it back. Writing encodes the snapshot
 * in memory, writes and syncs a temporary copy in the target's folder, then renames it over the
 * target. An unnamed temporary is tried first, and a mkostemp one when that way gives nullopt.
 * Reading collects the file up to a size limit and feeds it to a SAX reader that fills the
 * snapshot directly, without a JSON tree in between.
 */
#include "agollo/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <vector>

#include "agollo/limits.h"
#include "agollo/os_error.h"

namespace crontab::agollo {
namespace {

using json = nlohmann::json;

// Takes the CBOR events of a backup file and keeps only its shape: a map of
// maps of texts. Any other event stops the reader at once, so that no input
// can make it nest deeper than two maps.
class BackupReader : public nlohmann::json_sax<json> {
 public:
  BackupSnapshot snapshot;
  bool complete = false;  // the outer map was closed

  // For {"app": {"k": "v"}} depth_ goes 0, 1, 2; a map in place of "v" arrives at depth 2 and is
  // refused.
  bool start_object(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && has_ns_)) {
      ++depth_;
      return true;
    }
    return false;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      // operator[] makes the entry at once, so a namespace with an empty map is kept. std::map
      // does not move its elements, so the pointer stays valid until the inner map closes.
      ns_ = &snapshot[k];
      has_ns_ = true;
    } else {
      key_ = k;
    }
    return true;
  }
  bool string(string_t& s) override {
    if (depth_ != 2) return false;
    (*ns_)[key_] = std::move(s);
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) complete = true;
    has_ns_ = false;
    return true;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool has_ns_ = false;  // a namespace name was read and its map not yet closed
  std::map<std::string, std::string>* ns_ = nullptr;
  std::string key_;
};

// write may take fewer bytes than asked, so the loop resumes at `done`; a zero return is an error,
// as retrying it could spin for ever. The sync comes before the caller renames the copy, so that
// the old file is not replaced by data still unwritten.
Error WriteAll(int fd, const std::string& bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return OsError("write", name);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return OsError("write", name);
  return Error();
}

// "conf/a.db" gives "conf", "a.db" gives "." and "/a.db" gives "/". The temporary must be made
// there because neither link nor rename works across file systems.
std::string Folder(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// "<file>.XXXXXX": the name a copy has while it is being put in place.
bool IsCopyName(const std::string& base, const std::string& name) {
  // Seven is the dot plus six characters: for base "a.db", "a.db.x1Y2z3" matches and "a.db.old"
  // does not.
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return false;
  }
  for (size_t n = base.size() + 1; n < name.size(); ++n) {
    const char c = name[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

std::string CopyName(const std::string& file) {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 rng{std::random_device{}()};
  // The upper bound is inclusive and sizeof counts the closing NUL: 63 - 2 = 61, the index of the
  // last of 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = file + ".";
  for (int n = 0; n < 6; ++n) name.push_back(kChars[pick(rng)]);
  return name;
}

// Renames `copy` over `file`; removes `copy` when that fails.
Error PutInPlace(const std::string& copy, const std::string& file) {
  if (::rename(copy.c_str(), file.c_str()) != 0) {
    // Made before unlink, which may change errno.
    Error err = OsError("rename", file);
    ::unlink(copy.c_str());
    return err;
  }
  return Error();
}

// The unnamed way; nullopt when the file system cannot make unnamed files
// (or /proc is not there to name one), so that the named way is tried.
std::optional<Error> WriteUnnamed(const std::string& file, const std::string& bytes) {
  const int fd = ::open(Folder(file).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // Every open failure comes here, so a missing folder, for example, is reported by WriteNamed.
  if (fd < 0) return std::nullopt;
  if (Error err = WriteAll(fd, bytes, file)) {
    ::close(fd);
    return err;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string copy;
  int linked = -1;
  // linkat does not replace an existing name, hence the copy name and the later rename. EEXIST
  // means the random name is taken and another is drawn; other errors end the loop.
  for (int attempt = 0; attempt < 10 && linked != 0; ++attempt) {
    copy = CopyName(file);
    // The /proc entry is a symbolic link, so it must be followed to reach the file itself. The
    // descriptor stays open until then, because an unnamed file is gone once its last descriptor
    // closes.
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST) break;
  }
  ::close(fd);
  if (linked != 0) return std::nullopt;
  return PutInPlace(copy, file);
}

Error WriteNamed(const std::string& file, const std::string& bytes) {
  std::string copy = file + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so `copy` holds the real name from here on.
  const int fd = ::mkostemp(copy.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return OsError("open", file);
  Error err = WriteAll(fd, bytes, copy);
  if (::close(fd) != 0 && !err) err = OsError("write", copy);
  if (err) {
    ::unlink(copy.c_str());
    return err;
  }
  return PutInPlace(copy, file);
}

}  // namespace

std::string EncodeBackup(const BackupSnapshot& snapshot) {
  std::string out;
  json::to_cbor(json(snapshot), out);
  return out;
}

Result<BackupSnapshot> ParseBackup(std::string_view bytes) {
  BackupReader reader;
  // With strict set, bytes after the outer map make the parse fail.
  const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader,
                                  nlohmann::detail::input_format_t::cbor, /*strict=*/true);
  if (!ok || !reader.complete) return Error("not a backup file");
  return std::move(reader.snapshot);
}

Error WriteBackupFile(const std::string& file, const BackupSnapshot& snapshot) {
  const std::string bytes = EncodeBackup(snapshot);
  // A held Error, even an empty one for success, is the final result; only nullopt leads to the
  // named way.
  if (auto err = WriteUnnamed(file, bytes)) return *err;
  return WriteNamed(file, bytes);
}

Result<BackupSnapshot> ReadBackupFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", file);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = OsError("read", file);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each read of at most 64 KiB, so memory use passes the limit by no more than
    // one buffer.
    if (bytes.size() > kMaxBackupBytes) {
      ::close(fd);
      return Error("read " + file + ": longer than " + std::to_string(kMaxBackupBytes) + " bytes");
    }
  }
  ::close(fd);
  auto snapshot = ParseBackup(bytes);
  if (!snapshot.ok()) return Error("read " + file + ": " + snapshot.error().text());
  return snapshot;
}

// Names are gathered first and unlinked after the folder is closed, so this walk does not change
// what it is reading. The copy of a write still under way matches too, so this must not run beside
// a writer.
void RemoveStaleBackupCopies(const std::string& file) {
  const std::string folder = Folder(file);
  const size_t slash = file.rfind('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (IsCopyName(base, e->d_name)) stale.push_back(folder + "/" + e->d_name);
  }
  ::closedir(dir);
  for (const auto& path : stale) ::unlink(path.c_str());
}

}  // namespace crontab::agollo
