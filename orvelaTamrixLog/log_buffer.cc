#include "orvelaTamrixLog/log_buffer.h"

#include <limits>
#include <utility>

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

}  // namespace

LogBuffer::~LogBuffer() = default;

size_t LogBuffer::AddTail(Ptr record) {
  if (record == nullptr) return GetCount();
  Part& part = parts_[ProducerSlot()];
  uint64_t number;
  {
    std::lock_guard lock(part.lock);
    number = added_.fetch_add(1, std::memory_order_relaxed);
    part.entries.push_back(Entry{number, std::move(record)});
  }
  uint64_t gone = gone_.load(std::memory_order_relaxed);
  return number + 1 > gone ? static_cast<size_t>(number + 1 - gone) : 0;
}

size_t LogBuffer::GetCount() const {
  uint64_t gone = gone_.load(std::memory_order_acquire);
  uint64_t added = added_.load(std::memory_order_acquire);
  return added > gone ? static_cast<size_t>(added - gone) : 0;
}

template <class Sink>
void LogBuffer::Merge(std::deque<Entry>& older, Sink&& sink) const {
  struct Source {
    Entry* at;
    Entry* end;
  };
  std::array<Source, kProducerSlots> sources;
  size_t k = 0;
  for (auto& v : spare_) {
    if (!v.empty()) sources[k++] = Source{v.data(), v.data() + v.size()};
  }
  auto o = older.begin();
  for (;;) {
    // The oldest head; on equal numbers the older records (put back) first.
    uint64_t best = o != older.end() ? o->number : kNone;
    size_t from = k;
    for (size_t j = 0; j < k; ++j) {
      if (sources[j].at != sources[j].end && sources[j].at->number < best) {
        best = sources[j].at->number;
        from = j;
      }
    }
    if (from == k) {
      if (o == older.end()) break;
      sink(std::move(*o++));
    } else {
      sink(std::move(*sources[from].at++));
    }
  }
  older.clear();
  for (auto& v : spare_) v.clear();
}

bool LogBuffer::EmptyParts() const {
  bool any = false;
  for (size_t i = 0; i < kProducerSlots; ++i) {
    Part& part = parts_[i];
    std::lock_guard lock(part.lock);
    if (part.entries.empty()) continue;
    // The part keeps going with the vector emptied last time, and its capacity.
    spare_[i].swap(part.entries);
    any = true;
  }
  return any;
}

void LogBuffer::Gather() const {
  if (!EmptyParts()) return;
  older_.swap(held_);
  Merge(older_, [this](Entry&& e) { held_.push_back(std::move(e)); });
}

LogBuffer::Records LogBuffer::TakeAll() {
  Records block;
  std::lock_guard lock(lock_);
  // Every record numbered below this is in a part by the time its lock is
  // taken below (its number was drawn under that lock).
  const uint64_t complete = added_.load(std::memory_order_acquire);
  EmptyParts();
  older_.swap(held_);
  size_t taken = 0;
  Merge(older_, [&](Entry&& e) {
    if (e.number < complete) {
      block.Add(std::move(e.record));
      ++taken;
    } else {
      held_.push_back(std::move(e));
    }
  });
  Gone(taken);
  return block;
}

LogBuffer::Ptr LogBuffer::RemoveHead() {
  std::lock_guard lock(lock_);
  Gather();
  if (held_.empty()) return nullptr;
  Ptr head = std::move(held_.front().record);
  held_.pop_front();
  Gone(1);
  return head;
}

size_t LogBuffer::TrimTo(size_t limit) {
  std::deque<Entry> gone;
  {
    std::lock_guard lock(lock_);
    Gather();
    while (!held_.empty() && GetCount() > limit) {
      gone.push_back(std::move(held_.front()));
      held_.pop_front();
      Gone(1);
    }
  }
  // The records are deleted outside the lock.
  return gone.size();
}

void LogBuffer::RemoveAll() {
  std::deque<Entry> gone;
  {
    std::lock_guard lock(lock_);
    Gather();
    gone.swap(held_);
    Gone(gone.size());
  }
}

void LogBuffer::PutBack(std::vector<Ptr>& first, Records& rest) {
  std::lock_guard lock(lock_);
  // Number 0 sorts them before every record still buffered, which all came later.
  size_t n = 0;
  while (!rest.IsEmpty()) {
    held_.push_front(Entry{0, rest.TakeAt(rest.GetCount() - 1)});
    ++n;
  }
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    if (*it == nullptr) continue;
    held_.push_front(Entry{0, std::move(*it)});
    ++n;
  }
  first.clear();
  gone_.fetch_sub(n, std::memory_order_relaxed);
}
