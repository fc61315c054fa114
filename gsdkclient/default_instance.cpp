// The package's default instance: set by Connect at start-up, read by every
// Client() call of the jobs.
#include <utility>

#include "gsdkclient/instance.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::gsdk {

namespace {

Mutex defaultMu;
std::shared_ptr<Instance> defaultInstance GUARDED_BY(defaultMu);

}  // namespace

void Connect(Option& option) { SetDefaultInstance(NewInstance(option)); }

std::unique_ptr<VADI> Client() {
  std::shared_ptr<Instance> instance = DefaultInstance();
  if (!instance) throw NotConnectedError();
  return instance->NewClient();
}

std::shared_ptr<Instance> DefaultInstance() {
  MutexLock lock(&defaultMu);
  return defaultInstance;
}

void SetDefaultInstance(std::shared_ptr<Instance> instance) {
  std::shared_ptr<Instance> previous;
  {
    MutexLock lock(&defaultMu);
    previous = std::exchange(defaultInstance, std::move(instance));
  }
  // The previous instance, when this was its last holder, is torn down here,
  // outside the lock: its RPC client joins its threads.
}

}  // namespace crontab::gsdk
