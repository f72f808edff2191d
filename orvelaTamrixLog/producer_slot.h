// The slot of the calling thread among a fixed number of per-producer parts of
// a shared structure (the log server's record buffer, its spent records).
// Threads get slots in turn as they first ask, so the first kProducerSlots
// producers each have one of their own; later ones share, which costs them
// only each other's lock, never the order of their own records.
#ifndef ORVELATAMRIXLOG_PRODUCER_SLOT_H_
#define ORVELATAMRIXLOG_PRODUCER_SLOT_H_

#include <atomic>
#include <cstddef>

constexpr size_t kProducerSlots = 16;

inline size_t ProducerSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kProducerSlots;
  return slot;
}

#endif  // ORVELATAMRIXLOG_PRODUCER_SLOT_H_
