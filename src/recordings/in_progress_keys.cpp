/*
 * Hands out one guard per key under a mutex; destroying the guard frees the key for the next
 * caller.
 */
#include "recordings/in_progress_keys.h"

namespace velmora::recordings {

std::variant<InProgressKeys::Guard, InProgressKeys::Refusal> InProgressKeys::acquire(std::string key) {
  std::lock_guard lock(mutex_);
  if (unusable_) return Refusal::unusable;
  try {
    if (!keys_.insert(key).second) return Refusal::held;
  } catch (...) {
    unusable_ = true;
    return Refusal::unusable;
  }
  return Guard(this, std::move(key));
}

void InProgressKeys::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!unusable_) keys_.erase(key);
}

InProgressKeys::Guard::~Guard() {
  // A moved-from guard has a null set, so its key is released once.
  if (set_ != nullptr) set_->release(key_);
}

}  // namespace velmora::recordings
