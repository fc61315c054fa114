// Jobs that this build does not provide yet. Each logs that it is not
// available and returns, so that the schedule stays complete and visible.
#include "api/jobs.h"
#include "pkg/log/log.h"

namespace crontab::api {

void AtuoReceiveCard() { log::Error("AtuoReceiveCard:", "job not available in this build"); }
void AtuoNaloReceiveCard() {
  log::Error("AtuoNaloReceiveCard:", "job not available in this build");
}

}  // namespace crontab::api
