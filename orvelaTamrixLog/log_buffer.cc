#include "orvelaTamrixLog/log_buffer.h"

#include <limits>
#include <thread>
#include <utility>

#include "orvelaTamrixLog/spent_records.h"

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// An arena grown by a burst of huge texts is given back rather than kept.
constexpr size_t kKeptArenaBytes = 8 * 1024 * 1024;

logbuffer::Entry ObjectEntry(uint64_t number, std::unique_ptr<CLogRec> record) {
  logbuffer::Entry e;
  e.number = number;
  e.record = std::move(record);
  return e;
}

}  // namespace

LogTextEntry logbuffer::Entry::View(const std::string& bytes) const {
  LogTextEntry e;
  e.head = head;
  e.line = std::string_view(bytes.data() + at, lineSize);
  if (plain) {
    // The text's bytes end the line, before CR LF.
    e.ascii = e.line.substr(lineSize - 2 - units, units);
  } else {
    // Stored at an even offset of the arena, whose own data is aligned.
    e.text = std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data() + TextAt()), units);
  }
  return e;
}

void LogBlock::Clear() {
  items_.clear();
  for (std::string& a : arenas_) {
    if (a.capacity() > kKeptArenaBytes) {
      std::string().swap(a);
    } else {
      a.clear();
    }
  }
}

LogBuffer::~LogBuffer() = default;

void LogBuffer::PartLock::lock() {
  for (int tries = 0; !try_lock(); ++tries) {
    // Held for the time of one record: a wait is short unless the holder was
    // preempted, when it must get the processor.
    if (tries >= 64) std::this_thread::yield();
  }
}

size_t LogBuffer::AddTail(Ptr record) {
  if (record == nullptr) return GetCount();
  Part& part = parts_[ProducerSlot()];
  uint64_t number;
  {
    std::lock_guard lock(part.lock);
    number = added_.fetch_add(1, std::memory_order_relaxed);
    part.entries.push_back(ObjectEntry(number, std::move(record)));
  }
  uint64_t gone = gone_.load(std::memory_order_relaxed);
  return number + 1 > gone ? static_cast<size_t>(number + 1 - gone) : 0;
}

size_t LogBuffer::AddText(const LogTextHead& head, std::u16string_view text) {
  text = LogTextKept(text);
  Part& part = parts_[ProducerSlot()];
  uint64_t number;
  {
    std::lock_guard lock(part.lock);
    number = added_.fetch_add(1, std::memory_order_relaxed);
    Entry& e = part.entries.emplace_back();
    e.number = number;
    e.text = true;
    e.head = head;
    std::string& arena = part.arena;
    e.at = arena.size();
    // Most texts are plain ASCII, which the line holds as it is: half the
    // bytes for the writer to take over from the producer's cache.
    e.plain = AppendLogTextLine(arena, head, text) && !text.empty();
    e.lineSize = static_cast<uint32_t>(arena.size() - e.at);
    e.units = static_cast<uint32_t>(text.size());
    if (!e.plain) {
      arena.resize(e.TextAt());
      arena.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    }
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
    uint32_t part;
  };
  std::array<Source, kProducerSlots> sources;
  size_t k = 0;
  for (uint32_t i = 0; i < kProducerSlots; ++i) {
    auto& v = spare_[i];
    if (!v.empty()) sources[k++] = Source{v.data(), v.data() + v.size(), i};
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
      sink(std::move(*o++), nullptr);
    } else {
      Entry& e = *sources[from].at++;
      e.arena = sources[from].part;
      sink(std::move(e), &sources[from].part);
    }
  }
  older.clear();
  for (auto& v : spare_) v.clear();
}

bool LogBuffer::EmptyParts(std::array<std::string, kProducerSlots>& arenas) const {
  bool any = false;
  for (size_t i = 0; i < kProducerSlots; ++i) {
    Part& part = parts_[i];
    std::lock_guard lock(part.lock);
    if (part.entries.empty()) continue;
    // The part keeps going with the vector and arena emptied last time, and
    // their capacity.
    spare_[i].swap(part.entries);
    arenas[i].clear();
    arenas[i].swap(part.arena);
    any = true;
  }
  return any;
}

LogBuffer::Ptr LogBuffer::Materialize(Entry& e, const std::string& arena,
                                      SpentRecords* spent) const {
  if (!e.text) return std::move(e.record);
  return e.View(arena).MakeRecord(spent);
}

size_t LogBuffer::Gather(size_t limit, std::vector<Ptr>* dropped) const {
  size_t n = 0;
  if (EmptyParts(gathered_) || (limit != kKeepAll && !held_.empty())) {
    older_.swap(held_);
    Merge(older_, [&](Entry&& e, const uint32_t* part) {
      if (limit != kKeepAll && GetCount() > limit) {
        // Gone without becoming an object.
        if (e.record != nullptr) dropped->push_back(std::move(e.record));
        Gone(1);
        ++n;
        return;
      }
      if (part != nullptr) e.record = Materialize(e, gathered_[*part], spent_);
      e.text = false;
      held_.push_back(std::move(e));
    });
  }
  for (auto& a : gathered_) a.clear();
  return n;
}

LogBuffer::Records LogBuffer::TakeAll() {
  Records block;
  std::lock_guard lock(lock_);
  // Every record numbered below this is in a part by the time its lock is
  // taken below (its number was drawn under that lock).
  const uint64_t complete = added_.load(std::memory_order_acquire);
  EmptyParts(gathered_);
  older_.swap(held_);
  size_t taken = 0;
  Merge(older_, [&](Entry&& e, const uint32_t* part) {
    if (part != nullptr) e.record = Materialize(e, gathered_[*part], spent_);
    e.text = false;
    if (e.number < complete) {
      block.Add(std::move(e.record));
      ++taken;
    } else {
      held_.push_back(std::move(e));
    }
  });
  for (auto& a : gathered_) a.clear();
  Gone(taken);
  return block;
}

void LogBuffer::Take(LogBlock& block) {
  block.Clear();
  std::lock_guard lock(lock_);
  const uint64_t complete = added_.load(std::memory_order_acquire);
  EmptyParts(block.arenas_);
  older_.swap(held_);
  size_t taken = 0;
  Merge(older_, [&](Entry&& e, const uint32_t* part) {
    if (e.number < complete) {
      block.items_.push_back(std::move(e));
      ++taken;
      return;
    }
    // Added while this take ran: its bytes leave with the block, so it waits
    // for the next take as an object.
    if (part != nullptr) e.record = Materialize(e, block.arenas_[*part], nullptr);
    e.text = false;
    held_.push_back(std::move(e));
  });
  Gone(taken);
}

void LogBuffer::PutBack(LogBlock& block, size_t from) {
  std::lock_guard lock(lock_);
  size_t n = 0;
  // Number 0 sorts them before every record still buffered, which all came later.
  for (size_t i = block.items_.size(); i > from; --i) {
    Entry& e = block.items_[i - 1];
    Entry back;
    back.text = false;
    back.record = Materialize(e, block.arenas_[e.arena], nullptr);
    held_.push_front(std::move(back));
    ++n;
  }
  gone_.fetch_sub(n, std::memory_order_relaxed);
  block.Clear();
}

LogBuffer::Ptr LogBuffer::RemoveHead() {
  std::lock_guard lock(lock_);
  Gather(kKeepAll, nullptr);
  if (held_.empty()) return nullptr;
  Ptr head = std::move(held_.front().record);
  held_.pop_front();
  Gone(1);
  return head;
}

size_t LogBuffer::TrimTo(size_t limit) {
  std::vector<Ptr> gone;
  size_t n = 0;
  {
    std::lock_guard lock(lock_);
    n = Gather(limit, &gone);
  }
  // The records are deleted outside the lock.
  return n;
}

void LogBuffer::RemoveAll() {
  std::vector<Ptr> gone;
  std::lock_guard lock(lock_);
  Gather(0, &gone);
}

void LogBuffer::PutBack(std::vector<Ptr>& first, Records& rest) {
  std::lock_guard lock(lock_);
  // Number 0 sorts them before every record still buffered, which all came later.
  size_t n = 0;
  while (!rest.IsEmpty()) {
    held_.push_front(ObjectEntry(0, rest.TakeAt(rest.GetCount() - 1)));
    ++n;
  }
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    if (*it == nullptr) continue;
    held_.push_front(ObjectEntry(0, std::move(*it)));
    ++n;
  }
  first.clear();
  gone_.fetch_sub(n, std::memory_order_relaxed);
}
