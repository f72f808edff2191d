/*
 * Keeps spent records as a stack under a mutex, with its size mirrored in an atomic that takers
 * check first.
 */
#include "orvelaTamrixLog/spent_records.h"

void SpentRecords::Give(std::vector<Ptr>& records) {
  std::lock_guard lock(mutex_);
  for (Ptr& record : records) {
    if (records_.size() >= kMaxKept) break;
    if (record != nullptr) records_.push_back(std::move(record));
  }
  count_.store(records_.size(), std::memory_order_relaxed);
}

void SpentRecords::DeleteOne() {
  // Deleted here, outside the lock.
  TakeOne();
}

void SpentRecords::Clear() {
  // Declared before the lock, so the records are deleted after the mutex is released.
  std::vector<Ptr> gone;
  std::lock_guard lock(mutex_);
  gone.swap(records_);
  count_.store(0, std::memory_order_relaxed);
}

SpentRecords::Ptr SpentRecords::TakeOne() {
  // Only a hint that saves a lock attempt; emptiness is checked again under the lock.
  if (Count() == 0) return nullptr;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || records_.empty()) return nullptr;
  Ptr record = std::move(records_.back());
  records_.pop_back();
  count_.store(records_.size(), std::memory_order_relaxed);
  return record;
}
