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
// Beside the firings, the ledger keeps each job's marks: when a run of it
// last started, last succeeded and last failed, by any process (the
// service, another instance, a run by hand), as Unix seconds. They feed the
// service's gauges, so that the gauges survive restarts. With Redis the keys
//   crontab:mark:<brand>:<job>:<started|succeeded|failed>
// (moved forward only, on the server); in the file, the entry
// "<brand>:<job>:marks", an object of the three numbers. A mark never moves
// back; an absent or unreadable mark reads as 0.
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

// When a job's runs last started, succeeded and failed (Unix seconds; 0:
// never, as far as the ledger knows).
struct Marks {
  double started = 0;
  double succeeded = 0;
  double failed = 0;
};

enum class Mark { kStarted, kSucceeded, kFailed };

class Ledger {
 public:
  virtual ~Ledger() = default;
  // The marks of `job`.
  virtual Result<Marks> MarksOf(const std::string& job) = 0;
  // Moves `which` of `job` to `unixSeconds`, unless it is at or past it.
  virtual Error SetMark(const std::string& job, Mark which, double unixSeconds) = 0;
  // The latest completed firing of `job`, or nothing when none is recorded.
  virtual Result<std::optional<TimePoint>> Latest(const std::string& job) = 0;
  // Records `firing` as completed, unless a later one is recorded already.
  virtual Error Record(const std::string& job, TimePoint firing) = 0;
};

std::unique_ptr<Ledger> RedisLedger(std::shared_ptr<redis::Client> redis, std::string brand);
// The file `dir`/.crontab-ledger.json.
std::unique_ptr<Ledger> FileLedger(std::string dir, std::string brand);

}  // namespace crontab::runs
