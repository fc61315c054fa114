// Start-up of the configuration: loads the record from the configuration
// service when agollo.json is in the working directory, then sets up logging,
// the databases and Redis, and follows live changes. Without agollo.json it
// does nothing and the record keeps its empty state.
//
// A failure the service cannot start with ends the process with exit status 2
// and the reason on standard error.
#pragma once

namespace crontab::configs {

void Init();

}  // namespace crontab::configs
