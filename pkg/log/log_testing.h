// Seams for tests of this package and of code that logs. Not for production
// use: they change process-wide state without regard to concurrent Init.
// The time of lines, sampling windows and rotation is the process's clock
// (pkg/clock): a test moves it with clock::ScopedClock and a ManualClock.
#pragma once

#include <string_view>

#include "pkg/log/rotating_file.h"

namespace crontab::log {

// Makes console loggers built by later Init calls write to fd instead of
// standard output; -1 restores standard output. The fd stays the caller's.
void SetConsoleFdForTesting(int fd);

// What receives the lines of a console logger under journald (priority,
// message without its line break; a negative result: not taken); null
// restores sd_journal_send.
using JournalSender = int (*)(int priority, std::string_view message);
void SetJournalSenderForTesting(JournalSender send);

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
