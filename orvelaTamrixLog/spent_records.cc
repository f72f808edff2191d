#include "orvelaTamrixLog/spent_records.h"

#include <algorithm>

void SpentRecords::Give(std::vector<Ptr>& records) {
  std::array<Slot*, kProducerSlots> recent;
  size_t n = 0;
  const uint64_t gift = gifts_.fetch_add(1, std::memory_order_relaxed) + 1;
  for (Slot& slot : slots_) {
    // Only slots whose producers took within the last few gifts: a slot of a
    // thread that ended soon gets nothing, one whose producer waits a moment
    // for the writer still does.
    uint64_t last = slot.lastTake.load(std::memory_order_relaxed);
    if (last != 0 && gift - last <= kRecentGifts) recent[n++] = &slot;
  }
  if (n == 0) return;  // no producer reuses records: the caller deletes them
  const size_t perSlot = kMaxKept / n;
  // Shared out in runs: each slot's lock is taken once.
  const size_t run = (records.size() + n - 1) / n;
  size_t at = 0;
  for (size_t i = 0; i < n && at < records.size(); ++i) {
    Slot& slot = *recent[i];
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
  // The next gift's number; written only once per gift, which reads it.
  const uint64_t next = gifts_.load(std::memory_order_relaxed) + 1;
  if (slot.lastTake.load(std::memory_order_relaxed) != next) {
    slot.lastTake.store(next, std::memory_order_relaxed);
  }
  if (slot.count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock || slot.records.empty()) return nullptr;
  Ptr record = std::move(slot.records.back());
  slot.records.pop_back();
  slot.count.store(slot.records.size(), std::memory_order_relaxed);
  return record;
}
