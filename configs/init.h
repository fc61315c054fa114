// Start-up and live reload of the configuration.
//
// Init (called once by main, before the scheduler exists):
//   - without agollo.json in the working directory it does nothing: the record
//     keeps its empty state, no logger, no databases, no Redis;
//   - otherwise it prints "启动 agollo", starts the configuration-service
//     client and decodes the record (failure: "failed to init apollo: <err>"
//     on standard error, exit status 2), sets up logging, opens the databases
//     of mysql_ext, mysql_log and mysql_h5sdk in that order (failure: logged,
//     "database <db> at <addr>: <err>" on standard error, exit status 2),
//     Redis, and, when vadi.addr is set, the VADI client: gsdk::Connect with
//     the section's address, port, application id and key (failure: the
//     connection error on standard error, exit status 2), then the start-up
//     facade VAdiCli and the line "vadi init:<facade>".
//
// Each database connection has the time limits of its section
// (connect_timeout, read_timeout, write_timeout in seconds; absent or 0: 5,
// 30, 30). A database that does not answer (frozen, a black-holed link)
// therefore ends start-up or a reload with status 2 within them instead of
// hanging it, and a job's statement that gets no answer (also in a lock
// wait) fails within the read limit.
//
// Every change event the client delivers (on its listener thread, one at a
// time) runs OnChange: the failure line when the new record did not decode,
// one change block per changed key with secrets masked, then logging, the
// databases and Redis set up again from the current record. The brand's job
// table and the VADI settings keep their start-up state.
#pragma once

#include <cstdio>

#include "agollo/change.h"
#include "utils/error.h"

namespace crontab::gsdk {
class VADI;
}

namespace crontab::configs {

void Init();

// The facade Init made on the VADI client, or null when none was made. It
// keeps the start-up settings for the life of the process; a facade is for
// one task at a time.
gsdk::VADI* VAdiCli();

// The reload handler; `out` is standard output in the service.
void OnChange(const agollo::ChangeEvent& event, Error decodeErr, std::FILE* out = stdout);

// Opens the configured databases from the current record, in order. Returns
// the first failure (the sections after it are not opened).
Error OpenDatabases();

}  // namespace crontab::configs
