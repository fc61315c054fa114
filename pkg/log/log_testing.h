// Seams for tests of this package and of code that logs. Not for production
// use: they change process-wide state without regard to concurrent Init.
// The time of lines, sampling windows and rotation is the process's clock
// (pkg/clock): a test moves it with clock::ScopedClock and a ManualClock.
#pragma once

#include "pkg/log/rotating_file.h"

namespace crontab::log {

// Makes console loggers built by later Init calls write to fd instead of
// standard output; -1 restores standard output. The fd stays the caller's.
void SetConsoleFdForTesting(int fd);

// Makes file loggers built by later Init calls rotate with options (for
// example a small max_size); null restores the defaults.
void SetRotationForTesting(const RotationOptions* options);

// Drops the current logger and the level: back to the state before the first
// Init, when nothing is written.
void ResetForTesting();

// Blocks until the current file logger, if any, has finished its background
// clean-up of old files.
void WaitForFileCleanupForTesting();

}  // namespace crontab::log
