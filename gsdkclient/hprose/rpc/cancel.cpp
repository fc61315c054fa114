/*
 * Keeps the hooks in a table under one mutex: an open scope adds its hook and takes it out when
 * destroyed, while Cancel runs and drops those present.
 */
#include "gsdkclient/hprose/rpc/cancel.h"

#include <utility>

namespace crontab::rpc {

void CallCanceler::Cancel() {
  MutexLock lock(&mu_);
  if (canceled_) return;
  canceled_ = true;
  for (auto& [key, hook] : hooks_) hook();
  hooks_.clear();
}

bool CallCanceler::Canceled() {
  MutexLock lock(&mu_);
  return canceled_;
}

CancelScope::CancelScope(const std::shared_ptr<CallCanceler>& canceler, std::function<void()> hook)
    : canceler_(canceler) {
  if (canceler_ == nullptr) return;
  MutexLock lock(&canceler_->mu_);
  if (canceler_->canceled_) {
    hook();
    return;
  }
  key_ = ++canceler_->next_;
  canceler_->hooks_.emplace(key_, std::move(hook));
  registered_ = true;
}

CancelScope::~CancelScope() {
  if (!registered_) return;
  MutexLock lock(&canceler_->mu_);
  // After a Cancel the table is already empty, and erasing the missing key does nothing.
  canceler_->hooks_.erase(key_);
}

}  // namespace crontab::rpc
