/*
 * Gives the process clock's current instant as a local-zone Time.
 */
#include "pkg/ctime/ctime.h"

#include "pkg/clock/clock.h"

namespace crontab::ctime {

Time Now() { return Time::FromSys(clock::Now(), Zone::Local()); }

}  // namespace crontab::ctime
