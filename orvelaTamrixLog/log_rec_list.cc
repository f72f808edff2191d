/*
 * Changes to the record collection happen under the list's recursive mutex, and the new size is
 * then published to an atomic, so GetCount and IsEmpty never wait for the lock. Records normally
 * join at the tail and leave from the head. TakeAll and PutBack let a consumer empty the list in
 * one step and return what it could not process ahead of newer arrivals.
 */
#include "orvelaTamrixLog/log_rec_list.h"

CLogRecList::CLogRecList(const CLogRecList& other) {
  std::lock_guard lock(other.mutex_);
  records_ = other.records_;
  Recount();
}

CLogRecList& CLogRecList::operator=(const CLogRecList& other) {
  if (this != &other) {
    // Takes both mutexes without deadlock, even when another thread assigns the two lists the
    // other way round.
    std::scoped_lock lock(mutex_, other.mutex_);
    records_ = other.records_;
    Recount();
  }
  return *this;
}

CLogRecList::~CLogRecList() = default;

size_t CLogRecList::AddTail(Ptr record) {
  std::lock_guard lock(mutex_);
  records_.Add(std::move(record));
  Recount();
  return records_.GetCount();
}

void CLogRecList::AddHead(Ptr record) {
  std::lock_guard lock(mutex_);
  records_.AddFront(std::move(record));
  Recount();
}

const CLogRec* CLogRecList::Head() const {
  std::lock_guard lock(mutex_);
  return records_.IsEmpty() ? nullptr : records_.GetAt(0);
}

CLogRecList::Ptr CLogRecList::RemoveHead() {
  std::lock_guard lock(mutex_);
  if (records_.IsEmpty()) return nullptr;
  Ptr head = records_.TakeAt(0);
  Recount();
  return head;
}

size_t CLogRecList::TrimTo(size_t limit) {
  std::lock_guard lock(mutex_);
  size_t removed = 0;
  while (records_.GetCount() > limit) {
    records_.RemoveAt(0);
    ++removed;
  }
  Recount();
  return removed;
}

bool CLogRecList::IsEmpty() const { return GetCount() == 0; }

void CLogRecList::RemoveAll() {
  Records gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(records_);
    records_.RemoveAll();
    Recount();
  }
  // The records are deleted outside the lock.
}

CLogRecList::Records CLogRecList::TakeAll() {
  std::lock_guard lock(mutex_);
  Records taken = std::move(records_);
  // A moved-from collection need not be empty, so it is cleared before its size is published.
  records_.RemoveAll();
  Recount();
  return taken;
}

void CLogRecList::PutBack(std::vector<Ptr>& first, Records& rest) {
  std::lock_guard lock(mutex_);
  while (!rest.IsEmpty()) records_.AddFront(rest.TakeAt(rest.GetCount() - 1));
  // Going backwards keeps the order, as each AddFront lands ahead of the last: first {1,2} and
  // rest {3,4} before a buffered 5 give 1,2,3,4,5.
  for (auto it = first.rbegin(); it != first.rend(); ++it) records_.AddFront(std::move(*it));
  first.clear();
  Recount();
}

void CLogRecList::Serialize(Archive& ar) {
  std::lock_guard lock(mutex_);
  try {
    records_.Serialize(ar);
  } catch (...) {
    Recount();  // a load that failed half-way keeps what it read
    throw;
  }
  Recount();
}

void CLogRecList::Load(Archive& ar, size_t keepNewest) {
  std::lock_guard lock(mutex_);
  records_.RemoveAll();
  Recount();
  const CRuntimeClass* cls = RuntimeClassOf<CLogRec>();
  const CRuntimeClass* elementClass = nullptr;
  uint32_t count = 0;
  if (!logcoll::LoadHead(ar, cls, &elementClass, &count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<CObject> o = logcoll::LoadElement(ar, cls, elementClass);
    records_.Add(Ptr(static_cast<CLogRec*>(o.release())));
    // With keepNewest 2, adding the third record drops the first, so at most three are held at
    // once.
    if (records_.GetCount() > keepNewest) records_.RemoveAt(0);
    // Published per element, so the count still matches if a later element throws.
    Recount();
  }
}
