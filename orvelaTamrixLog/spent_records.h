// Records the writer has written, handed back to the producers to delete or
// to reuse.
//
// The C library keeps freed memory per thread. A record deleted by the writer
// goes back to its producer's heap under that heap's lock, against the
// producer's own allocations; measured, that took most of the producers' time
// and halved the lines a second. Deleted by a producer, a record's memory is
// reused by the next record that thread makes, without a lock.
//
// LogText makes no record at all (the buffer keeps its text as an entry);
// where an object is made from an entry for a reader of the buffer, a spent
// record is renewed in place, with neither a delete nor an allocation.
//
// The writer gives (bounded by kMaxKept: the rest it deletes itself); a
// producer takes one per record it adds, and never waits for a lock. The
// records are kept per producer slot (producer_slot.h), shared out among the
// slots whose producers took from them lately, so that producers do not meet
// each other at a lock for every record.
#ifndef ORVELATAMRIXLOG_SPENT_RECORDS_H_
#define ORVELATAMRIXLOG_SPENT_RECORDS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/producer_slot.h"

class SpentRecords {
 public:
  using Ptr = std::unique_ptr<CLogRec>;
  // About two writer passes at the default buffer limit.
  static constexpr size_t kMaxKept = 8192;

  // Takes the records up to kMaxKept kept; what is left in `records` stays
  // with the caller.
  void Give(std::vector<Ptr>& records);
  // Deletes one kept record on the calling thread; nothing when none is kept
  // or another thread holds the lock.
  void DeleteOne();
  // One kept record for the caller to reuse; null when none is kept or
  // another thread holds the lock.
  Ptr TakeOne();
  // Deletes every kept record on the calling thread.
  void Clear();
  size_t Count() const;

 private:
  struct alignas(64) Slot {
    std::mutex mutex;
    std::vector<Ptr> records;      // guarded by mutex
    std::atomic<size_t> count{0};  // records.size(), readable without the lock
    // The number of the gift after this slot's last take; 0: none yet.
    std::atomic<uint64_t> lastTake{0};
  };

  // Gifts after a slot's last take that still include it.
  static constexpr uint64_t kRecentGifts = 64;

  std::array<Slot, kProducerSlots> slots_;
  std::atomic<uint64_t> gifts_{0};  // Give calls so far
};

#endif  // ORVELATAMRIXLOG_SPENT_RECORDS_H_
