// CLogRecList: the owning list of records, oldest first, with its own lock.
// It carries the records of a CLogDaten command and is the log server's buffer.
//
// Every operation, Serialize included, takes the list's lock, so producers on
// any thread may append while the writer takes records from the head. The lock
// is re-entrant; Lock() lets a caller make several steps one. The lock is
// innermost: no other lock is taken while it is held.
#ifndef ORVELATAMRIXLOG_LOG_REC_LIST_H_
#define ORVELATAMRIXLOG_LOG_REC_LIST_H_

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelaTamrixLog/log_collections.h"
#include "orvelaTamrixLog/log_rec.h"

class CLogRecList {
 public:
  using Ptr = std::unique_ptr<CLogRec>;
  using Records = COwnedCollection<CLogRec, std::deque<Ptr>>;

  CLogRecList() = default;
  CLogRecList(const CLogRecList& other);
  CLogRecList& operator=(const CLogRecList& other);
  ~CLogRecList();

  // Appends at the tail; a null record is ignored. Returns the count afterwards.
  size_t AddTail(Ptr record);
  // Puts a record back in front of the oldest; a null record is ignored.
  void AddHead(Ptr record);
  // The oldest record, removed from the list; null when the list is empty.
  Ptr RemoveHead();
  // The oldest record, left in the list; null when it is empty. Valid while
  // the caller holds Lock().
  const CLogRec* Head() const;
  // Deletes records from the head until at most limit remain; returns how many went.
  size_t TrimTo(size_t limit);
  // Read without the lock; a change under way may be seen late.
  size_t GetCount() const { return count_.load(std::memory_order_relaxed); }
  bool IsEmpty() const;
  void RemoveAll();
  // Moves every record into the returned list, oldest first; this list is empty afterwards.
  Records TakeAll();
  // Puts records taken from the head back in front, in the order first, then
  // rest (both oldest first); both are empty afterwards.
  void PutBack(std::vector<Ptr>& first, Records& rest);
  // Calls fn(const CLogRec&) for each record, oldest first, under the lock.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::lock_guard lock(mutex_);
    for (const Ptr& r : records_) fn(*r);
  }

  void Serialize(Archive& ar);
  // Reads the collection in place of the list's records, keeping at most the
  // keepNewest last ones: older records are deleted as soon as newer ones
  // arrive, so memory follows the limit, not the element count of the stream.
  void Load(Archive& ar, size_t keepNewest);

  std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

 private:
  // Called under the lock after every change of records_.
  void Recount() { count_.store(records_.GetCount(), std::memory_order_relaxed); }

  mutable std::recursive_mutex mutex_;
  Records records_;  // guarded by mutex_
  // The count, readable without the lock: producers that look at the fill
  // level at every record would otherwise meet each other at the lock.
  std::atomic<size_t> count_{0};
};

#endif  // ORVELATAMRIXLOG_LOG_REC_LIST_H_
