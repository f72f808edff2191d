// LogBuffer: the log server's record buffer, oldest first, filled by any
// thread and emptied by the writer in whole blocks.
//
// A producer appends to its own part of the buffer (producer_slot.h) under
// that part's lock, which only the writer's take ever shares, so producers do
// not meet each other at every record. Each record draws a number from one
// counter while it holds its part's lock; the numbers give the order across
// producers, and their count the fill level. A take first reads the counter,
// then empties every part: each record numbered below that reading is in one
// of them by then, so the block it hands out (all of them, by number) is
// complete up to there. Records numbered later wait for the next take: a
// record that another thread logged after seeing an earlier record logged is
// never written before it.
//
// Locks: each part's lock is innermost. The buffer's own lock (records taken
// out of the parts and not yet handed out) comes before the parts' locks,
// which it takes in their index order. No other lock is taken meanwhile.
#ifndef ORVELATAMRIXLOG_LOG_BUFFER_H_
#define ORVELATAMRIXLOG_LOG_BUFFER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_rec_list.h"
#include "orvelaTamrixLog/producer_slot.h"

class LogBuffer {
 public:
  using Ptr = std::unique_ptr<CLogRec>;
  using Records = CLogRecList::Records;

  LogBuffer() = default;
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Appends at the tail; a null record is ignored. Returns the count
  // afterwards, which concurrent changes may have moved on. Any thread.
  size_t AddTail(Ptr record);
  // The oldest record, removed; null when the buffer is empty.
  Ptr RemoveHead();
  // Deletes records from the head until at most limit remain; returns how many went.
  size_t TrimTo(size_t limit);
  // Read without a lock; a change under way may be seen late.
  size_t GetCount() const;
  bool IsEmpty() const { return GetCount() == 0; }
  void RemoveAll();
  // Moves the records into the returned block, oldest first: all of them but
  // those still in flight past the take's count (see above).
  Records TakeAll();
  // Puts records taken from the head back in front, in the order first, then
  // rest (both oldest first); both are empty afterwards.
  void PutBack(std::vector<Ptr>& first, Records& rest);
  // Calls fn(const CLogRec&) for each record, oldest first, under the lock;
  // records added meanwhile may be left out.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::lock_guard lock(lock_);
    Gather();
    for (const Entry& e : held_) fn(*e.record);
  }

 private:
  struct Entry {
    uint64_t number;
    Ptr record;
  };
  struct alignas(64) Part {
    std::mutex lock;
    std::vector<Entry> entries;  // guarded by lock; by number
  };

  // Moves the records of every part into spare_; false when all were empty.
  // Under lock_.
  bool EmptyParts() const;
  // Hands older and the records in spare_ to sink, by number; empties both.
  // Under lock_.
  template <class Sink>
  void Merge(std::deque<Entry>& older, Sink&& sink) const;
  // Moves the records of every part into held_, in number order. Under lock_.
  void Gather() const;
  // Counts n records out of the buffer.
  void Gone(size_t n) { gone_.fetch_add(n, std::memory_order_relaxed); }

  mutable std::array<Part, kProducerSlots> parts_;
  mutable std::mutex lock_;
  mutable std::deque<Entry> held_;   // guarded by lock_; by number
  mutable std::deque<Entry> older_;  // guarded by lock_; empty but during a merge
  // Guarded by lock_: a part's emptied vectors, kept for their capacity.
  mutable std::array<std::vector<Entry>, kProducerSlots> spare_;
  // Numbers drawn (under a part's lock), and records that left the buffer
  // (minus those put back); their difference is the count.
  alignas(64) std::atomic<uint64_t> added_{0};
  alignas(64) std::atomic<uint64_t> gone_{0};
};

#endif  // ORVELATAMRIXLOG_LOG_BUFFER_H_
