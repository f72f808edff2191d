/*
 * Keeps the newest header fields of each log source by moving them out of the records that pass
 * through Update into one gathered record per host, source id and header class. ForEach hands
 * these records out in map order, while Count and Clear work on the same maps under the same lock.
 */
#include "orvelaTamrixLog/log_header_cache.h"

#include <algorithm>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

// A record's thread value doubles as its header class; ordinary thread values fall together into
// kHeaderClassOther.
uint32_t HeaderClassOf(const CLogRec& record) {
  uint32_t t = record.GetThread();
  return t == kHeaderClassModuleNames || t == kHeaderClassServerParam ? t : kHeaderClassOther;
}

}  // namespace

void LogHeaderCache::Update(CLogRec& record) {
  CLogFieldArray& fields = record.Fields();
  // Most records describe an event only; they leave the cache alone.
  if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f->IsHeader(); })) {
    return;
  }
  std::lock_guard lock(lock_);
  const uint32_t cls = HeaderClassOf(record);
  for (size_t i = 0; i < fields.GetCount();) {
    CLogField& field = *fields.GetAt(i);
    if (!field.IsHeader()) {
      ++i;
      continue;
    }
    // Looked up afresh for each field, because an empty source name below erases these entries and
    // a later header field must recreate them.
    Sources& sources = headers_[record.GetHost()];
    Classes& classes = sources[record.GetSourceId()];
    std::unique_ptr<CLogRec>& header = classes[cls];
    if (header == nullptr) {
      uint32_t kind = record.GetKind() == kRecordLog ? kRecordHeaderImage : record.GetKind();
      header = std::make_unique<CLogRec>(record.GetHost(), record.GetSourceId(), record.GetModule(),
                                         0, kind);
      header->SetVersion(record.GetVersion());
      header->SetThread(cls);
      header->SetTime(record.GetTime());
    }
    // Removing the old field first keeps one field per id, so the latest wins.
    header->RemoveField(field.GetId());
    if (!field.IsText() || !field.IsEmptyText()) {
      header->AddField(fields.TakeAt(i));
      // The index stays put, since taking the field out moves the next one into its place.
      continue;
    }
    ++i;
    if (field.GetId() == kFieldIdSourceName) {
      sources.erase(record.GetSourceId());
      if (sources.empty()) headers_.erase(record.GetHost());
    }
  }
}

bool LogHeaderCache::ForEach(const std::function<bool(CLogRec&)>& visit) {
  std::lock_guard lock(lock_);
  for (const auto& [host, sources] : headers_) {
    for (const auto& [source, classes] : sources) {
      for (const auto& [cls, record] : classes) {
        if (!visit(*record)) return false;
      }
    }
  }
  return true;
}

size_t LogHeaderCache::Count(uint32_t host, uint64_t sourceId) const {
  std::lock_guard lock(lock_);
  auto h = headers_.find(host);
  if (h == headers_.end()) return 0;
  auto s = h->second.find(sourceId);
  return s == h->second.end() ? 0 : s->second.size();
}

void LogHeaderCache::Clear() {
  std::lock_guard lock(lock_);
  headers_.clear();
}
