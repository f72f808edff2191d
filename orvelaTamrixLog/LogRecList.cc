/*
 * Keeps log records in order behind one mutex, so that threads can append while another takes
 * records away. Trimming works at the front, so with records added at the tail the oldest go first
 * and the newest survive. Each operation locks for itself; two calls in a row are not atomic
 * together.
 */
#include "orvelaTamrixLog/LogRecList.h"

CLogRecList::CLogRecList(const CLogRecList& other) {
  std::lock_guard lock(other.mutex_);
  records_ = other.records_;
}

CLogRecList& CLogRecList::operator=(const CLogRecList& other) {
  // Self-assignment would lock one mutex twice. For two lists, scoped_lock takes both without
  // deadlock even when a = b and b = a run at once.
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    records_ = other.records_;
  }
  return *this;
}

CLogRecList::~CLogRecList() = default;

size_t CLogRecList::AddTail(Ptr record) {
  std::lock_guard lock(mutex_);
  records_.Add(std::move(record));
  return records_.GetCount();
}

void CLogRecList::AddHead(Ptr record) {
  std::lock_guard lock(mutex_);
  records_.AddFront(std::move(record));
}

// The lock ends on return, so the pointer is good only while the record stays in the list.
const CLogRec* CLogRecList::Head() const {
  std::lock_guard lock(mutex_);
  return records_.IsEmpty() ? nullptr : records_.GetAt(0);
}

CLogRecList::Ptr CLogRecList::RemoveHead() {
  std::lock_guard lock(mutex_);
  if (records_.IsEmpty()) return nullptr;
  return records_.TakeAt(0);
}

size_t CLogRecList::TrimTo(size_t limit) {
  std::lock_guard lock(mutex_);
  size_t removed = 0;
  while (records_.GetCount() > limit) {
    records_.RemoveAt(0);
    ++removed;
  }
  return removed;
}

size_t CLogRecList::GetCount() const {
  std::lock_guard lock(mutex_);
  return records_.GetCount();
}

bool CLogRecList::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return records_.IsEmpty();
}

void CLogRecList::RemoveAll() {
  Records gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(records_);
    // A moved-from collection need not be empty, so it is emptied explicitly.
    records_.RemoveAll();
  }
  // The records are deleted outside the lock.
}

CLogRecList::Records CLogRecList::TakeAll() {
  std::lock_guard lock(mutex_);
  Records taken = std::move(records_);
  records_.RemoveAll();
  return taken;
}

void CLogRecList::Serialize(Archive& ar) {
  std::lock_guard lock(mutex_);
  records_.Serialize(ar);
}

void CLogRecList::Load(Archive& ar, size_t keepNewest) {
  std::lock_guard lock(mutex_);
  records_.RemoveAll();
  const CRuntimeClass* cls = RuntimeClassOf<CLogRec>();
  const CRuntimeClass* elementClass = nullptr;
  uint32_t count = 0;
  if (!logcoll::LoadHead(ar, cls, &elementClass, &count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<CObject> o = logcoll::LoadElement(ar, cls, elementClass);
    records_.Add(Ptr(static_cast<CLogRec*>(o.release())));
    // Trimming while reading holds at most keepNewest + 1 records: with 5 stored and 3 wanted, the
    // first two are dropped.
    if (records_.GetCount() > keepNewest) records_.RemoveAt(0);
  }
}
