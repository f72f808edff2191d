/*
 * Records and checks password marks under one lock: a connection's mark counts while its weak
 * lifetime pointer has not expired.
 */
#include "sysdata/access_state.h"

#include "core/connection.h"

bool AccessState::HasPassed(const Connection* sender) {
  std::lock_guard lock(lock_);
  if (sender == nullptr) return serialPassed_;
  // An ended connection's entry may still be in the map, as only marking and counting sweep it
  // out.
  auto it = passed_.find(sender->Serial());
  return it != passed_.end() && !it->second.expired();
}

void AccessState::MarkPassed(const Connection* sender) {
  std::lock_guard lock(lock_);
  if (sender == nullptr) {
    serialPassed_ = true;
    return;
  }
  ForgetEndedLocked();
  passed_[sender->Serial()] = sender->Lifetime();
}

size_t AccessState::MarkCount() {
  std::lock_guard lock(lock_);
  ForgetEndedLocked();
  return passed_.size() + (serialPassed_ ? 1 : 0);
}

void AccessState::ForgetEndedLocked() {
  std::erase_if(passed_, [](const auto& entry) { return entry.second.expired(); });
}
