#include "orvelaTamrixLog/spent_records.h"

#include <algorithm>

void SpentRecords::Give(std::vector<Ptr>& records) {
  std::array<Slot*, kProducerSlots> asked;
  size_t n = 0;
  for (Slot& slot : slots_) {
    // Only slots whose producers found none since the last gift: a slot of a
    // thread that ended, or one that still holds enough, gets nothing.
    if (slot.asked.exchange(false, std::memory_order_relaxed)) asked[n++] = &slot;
  }
  if (n == 0) return;  // no producer reuses records: the caller deletes them
  const size_t perSlot = kMaxKept / n;
  // Shared out in runs: each slot's lock is taken once.
  const size_t run = (records.size() + n - 1) / n;
  size_t at = 0;
  for (size_t i = 0; i < n && at < records.size(); ++i) {
    Slot& slot = *asked[i];
    std::lock_guard lock(slot.mutex);
    size_t end = std::min(records.size(), at + run);
    for (; at < end && slot.records.size() < perSlot; ++at) {
      if (records[at] != nullptr) slot.records.push_back(std::move(records[at]));
    }
    at = end;
    slot.count.store(slot.records.size(), std::memory_order_relaxed);
  }
}

void SpentRecords::DeleteOne() {
  // Deleted here, outside the lock.
  TakeOne();
}

void SpentRecords::Clear() {
  for (Slot& slot : slots_) {
    std::vector<Ptr> gone;
    std::lock_guard lock(slot.mutex);
    gone.swap(slot.records);
    slot.count.store(0, std::memory_order_relaxed);
  }
}

size_t SpentRecords::Count() const {
  size_t n = 0;
  for (const Slot& slot : slots_) n += slot.count.load(std::memory_order_relaxed);
  return n;
}

SpentRecords::Ptr SpentRecords::TakeOne() {
  Slot& slot = slots_[ProducerSlot()];
  if (slot.count.load(std::memory_order_relaxed) == 0) {
    if (!slot.asked.load(std::memory_order_relaxed))
      slot.asked.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock || slot.records.empty()) return nullptr;
  Ptr record = std::move(slot.records.back());
  slot.records.pop_back();
  slot.count.store(slot.records.size(), std::memory_order_relaxed);
  return record;
}
