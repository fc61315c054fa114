// The package's default instance: set by Connect at start-up, read by every
// Client() call of the jobs.
#include <mutex>
#include <utility>

#include "gsdkclient/instance.h"

namespace crontab::gsdk {

namespace {

std::mutex defaultMu;
std::shared_ptr<Instance> defaultInstance;  // guarded by defaultMu

}  // namespace

void Connect(Option& option) { SetDefaultInstance(NewInstance(option)); }

std::unique_ptr<VADI> Client() {
  std::shared_ptr<Instance> instance = DefaultInstance();
  if (!instance) throw NotConnectedError();
  return instance->NewClient();
}

std::shared_ptr<Instance> DefaultInstance() {
  std::lock_guard lock(defaultMu);
  return defaultInstance;
}

void SetDefaultInstance(std::shared_ptr<Instance> instance) {
  std::shared_ptr<Instance> previous;
  {
    std::lock_guard lock(defaultMu);
    previous = std::exchange(defaultInstance, std::move(instance));
  }
  // The previous instance, when this was its last holder, is torn down here,
  // outside the lock: its RPC client joins its threads.
}

}  // namespace crontab::gsdk
