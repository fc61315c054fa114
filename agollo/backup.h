// The backup file: the last configuration the client could decode, kept so
// that a start while the configuration service cannot be reached has one.
//
// Format: one CBOR value, a map from namespace name to a map from key to
// value, all texts (the stream describes its own types). The file holds
// passwords: it is readable by its owner only (0600), and it is written as an
// unnamed file (O_TMPFILE) that gets its name only once complete and is then
// renamed over the old one, so that a process ending in the middle of a write
// leaves neither a half-written file nor a stray copy. Where the file system
// cannot make unnamed files, a named copy (the file's name, a dot and six
// characters) is used and removed on every failure.
//
// A backup file is outside input like any other: ReadBackupFile refuses a file
// longer than kMaxBackupBytes and anything but the shape above, without
// building more than that shape.
//
// Thread-safety: the functions are re-entrant; two writers of one file at a
// time are not supported (the client has one).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::agollo {

// namespace -> key -> value
using BackupSnapshot = std::map<std::string, std::map<std::string, std::string>>;

std::string EncodeBackup(const BackupSnapshot& snapshot);
// An error ("not a backup file") for anything but the encoding above.
Result<BackupSnapshot> ParseBackup(std::string_view bytes);

Error WriteBackupFile(const std::string& file, const BackupSnapshot& snapshot);
Result<BackupSnapshot> ReadBackupFile(const std::string& file);

// Removes named copies that an earlier process left beside `file` (it ended
// while writing one).
void RemoveStaleBackupCopies(const std::string& file);

}  // namespace crontab::agollo
