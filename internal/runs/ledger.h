// The ledger of completed firings: for each job of a brand, the latest
// firing whose run completed. The catch-up at start-up and after a jump of
// the clock asks it whether a job's latest firing has run.
//
// Two stores, chosen by the service: with Redis configured, the key
//   crontab:ledger:<brand>:<job>
// holds the firing's stamp (YYYYMMDDHHMM), shared by every instance and
// moved forward in one step on the server (a script);
// without Redis, the file `.crontab-ledger.json` in the working directory, a
// JSON object from "<brand>:<job>" to the stamp. The file is the owner's
// only (0600) and replaced atomically: a temporary file in the same
// directory, written, flushed to disk (fsync) and renamed over the old one;
// the directory is locked (flock) around each read-modify-write, so two
// processes in one directory do not lose each other's records. No temporary
// file stays behind, also when a write fails.
//
// Failures: a store that cannot be read, a file that is not such an object
// or a value that is not a stamp, is an error of Latest (the caller decides
// what to do without the answer); Record replaces a garbage file or value
// with a good one. Record never moves a job's entry back to an earlier
// firing.
//
// Thread-safety: a Ledger may be used from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/redis/redis.h"
#include "internal/runs/firing.h"
#include "utils/error.h"

namespace crontab::runs {

inline constexpr char kLedgerFile[] = ".crontab-ledger.json";

class Ledger {
 public:
  virtual ~Ledger() = default;
  // The latest completed firing of `job`, or nothing when none is recorded.
  virtual Result<std::optional<TimePoint>> Latest(const std::string& job) = 0;
  // Records `firing` as completed, unless a later one is recorded already.
  virtual Error Record(const std::string& job, TimePoint firing) = 0;
};

std::unique_ptr<Ledger> RedisLedger(std::shared_ptr<redis::Client> redis, std::string brand);
// The file `dir`/.crontab-ledger.json.
std::unique_ptr<Ledger> FileLedger(std::string dir, std::string brand);

}  // namespace crontab::runs
