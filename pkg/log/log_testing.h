// Seams for tests of this package and of code that logs. Not for production
// use: they change process-wide state without regard to concurrent Init.
#pragma once

#include <chrono>

#include "pkg/log/rotating_file.h"

namespace crontab::log {

using ClockFn = std::chrono::system_clock::time_point (*)();

// Makes every line take its time (and every sampling window and rotation its
// clock) from now; null restores the system clock.
void SetClockForTesting(ClockFn now);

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
