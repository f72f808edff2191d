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
// A plain text record (log_text_entry.h) goes in as an entry: its head and
// its finished line, with the text beside it, into the part's arena of bytes
// (kept with its capacity from take to take), never as an object. A record
// object is made from an entry only for the callers that ask for objects
// (ForEach, RemoveHead, TakeAll) and for records put back; every other
// record keeps its object, in number order among the entries.
//
// Locks: each part's lock is innermost. The buffer's own lock (records taken
// out of the parts and not yet handed out) comes before the parts' locks,
// which it takes in their index order, and before the spent records' (which
// it only tries). No other lock is taken meanwhile.
#ifndef ORVELATAMRIXLOG_LOG_BUFFER_H_
#define ORVELATAMRIXLOG_LOG_BUFFER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_rec_list.h"
#include "orvelaTamrixLog/log_text_entry.h"
#include "orvelaTamrixLog/producer_slot.h"

class SpentRecords;

namespace logbuffer {

// One buffered record: an object, or a text entry whose line and text lie in
// an arena.
struct Entry {
  uint64_t number = 0;
  std::unique_ptr<CLogRec> record;  // null for a text entry
  bool text = false;
  bool plain = false;  // a text the line shows unchanged: only the line is kept
  LogTextHead head;
  size_t at = 0;  // the line's first byte; the text follows at an even offset
  uint32_t lineSize = 0;
  uint32_t units = 0;
  uint32_t arena = 0;  // which arena of the block; set by the take

  size_t TextAt() const { return (at + lineSize + 1) & ~size_t{1}; }
  LogTextEntry View(const std::string& bytes) const;
};

}  // namespace logbuffer

// What one take hands the writer: records and entries by number, with the
// arenas that hold the entries' bytes. The writer keeps it from take to
// take, so the arenas keep their capacity.
class LogBlock {
 public:
  LogBlock() = default;
  LogBlock(const LogBlock&) = delete;
  LogBlock& operator=(const LogBlock&) = delete;

  size_t Size() const { return items_.size(); }
  bool IsText(size_t i) const { return items_[i].text; }
  // The record of item i; null for an entry, and once taken.
  CLogRec* Record(size_t i) const { return items_[i].record.get(); }
  std::unique_ptr<CLogRec> TakeRecord(size_t i) { return std::move(items_[i].record); }
  // The entry of item i (IsText).
  LogTextEntry Text(size_t i) const { return items_[i].View(arenas_[items_[i].arena]); }
  // Empties the block, keeping its capacity (within reason).
  void Clear();

 private:
  friend class LogBuffer;
  std::vector<logbuffer::Entry> items_;
  std::array<std::string, kProducerSlots> arenas_;
};

class LogBuffer {
 public:
  using Ptr = std::unique_ptr<CLogRec>;
  using Records = CLogRecList::Records;

  LogBuffer() = default;
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Records made from entries renew the calling thread's spent records
  // (null: none); set before any other thread uses the buffer.
  void SetSpent(SpentRecords* spent) { spent_ = spent; }

  // Appends at the tail; a null record is ignored. Returns the count
  // afterwards, which concurrent changes may have moved on. Any thread.
  size_t AddTail(Ptr record);
  // Appends a plain text record as an entry (its line formatted here, on the
  // producer); the same count. Any thread.
  size_t AddText(const LogTextHead& head, std::u16string_view text);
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
  // The writer's take: TakeAll into block (emptied first), entries left as
  // they are.
  void Take(LogBlock& block);
  // Puts the block's items from `from` on back in front, in their order; the
  // block is empty afterwards.
  void PutBack(LogBlock& block, size_t from);
  // Calls fn(const CLogRec&) for each record, oldest first, under the lock;
  // records added meanwhile may be left out.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::lock_guard lock(lock_);
    Gather(kKeepAll, nullptr);
    for (const Entry& e : held_) fn(*e.record);
  }

 private:
  using Entry = logbuffer::Entry;
  // A part's lock: held by its producer for one record, and by a take for a
  // swap. Released by a plain store, where a mutex's release is a full
  // barrier that waits for the record's stores: measured, a fifth of the
  // producer's time. A waiter spins a little, then yields.
  class PartLock {
   public:
    bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  struct alignas(64) Part {
    PartLock lock;
    std::vector<Entry> entries;  // guarded by lock; by number
    std::string arena;           // guarded by lock; the entries' bytes
  };
  // Moves the entries of every part into spare_, their bytes into arenas;
  // false when all were empty. Under lock_.
  bool EmptyParts(std::array<std::string, kProducerSlots>& arenas) const;
  // Hands older and the entries in spare_ to sink, by number; empties both.
  // Under lock_.
  template <class Sink>
  void Merge(std::deque<Entry>& older, Sink&& sink) const;
  // Moves the records of every part into held_ as objects, in number order,
  // deleting the oldest (of held_ and the parts) while more than limit are
  // counted; entries that go are never made objects. Under lock_.
  // Returns how many went; their objects go to *dropped (null with kKeepAll).
  size_t Gather(size_t limit, std::vector<Ptr>* dropped) const;
  static constexpr size_t kKeepAll = SIZE_MAX;
  // The record an entry stands for (its own object, or one made from it).
  Ptr Materialize(Entry& e, const std::string& arena, SpentRecords* spent) const;
  // Counts n records out of the buffer.
  void Gone(size_t n) const { gone_.fetch_add(n, std::memory_order_relaxed); }

  mutable std::array<Part, kProducerSlots> parts_;
  mutable std::mutex lock_;
  mutable std::deque<Entry> held_;   // guarded by lock_; by number; objects only
  mutable std::deque<Entry> older_;  // guarded by lock_; empty but during a merge
  // Guarded by lock_: a part's emptied vectors, kept for their capacity, and
  // the arenas of the parts that Gather empties.
  mutable std::array<std::vector<Entry>, kProducerSlots> spare_;
  mutable std::array<std::string, kProducerSlots> gathered_;
  SpentRecords* spent_ = nullptr;
  // Numbers drawn (under a part's lock), and records that left the buffer
  // (minus those put back); their difference is the count.
  alignas(64) std::atomic<uint64_t> added_{0};
  alignas(64) mutable std::atomic<uint64_t> gone_{0};
};

#endif  // ORVELATAMRIXLOG_LOG_BUFFER_H_
