/*
 * Holds the parameter and client records of the log system, with their defaults, their copying and
 * their archive form. Each Serialize handles both directions, writing a version word and then the
 * fields, and reading them back in the same order. The version is read but not checked, so a
 * changed field order would misread existing data. Only CSrvParam is shared between threads: its
 * numbers and masks are atomics, while its directory and operations on the whole set use its
 * mutex.
 */
#include "orvelaTamrixLog/log_params.h"

#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CCliParam, CObject, 0)
ORV_IMPLEMENT_CLASS(CSrvParam, CObject, 0)
ORV_IMPLEMENT_CLASS(CCliInfo, CObject, 0)
ORV_IMPLEMENT_CLASS(CLogClientData, CObject, 0)

namespace {

struct ValueInfo {
  const char16_t* key;
  uint32_t defaultValue;
};

// Indexed by CSrvParam::Value, so the rows must follow the enum's order, which is also the stream
// order. In the enum's units, the default life time of 1209600 seconds is 14 days and the file
// size of 0x500000 bytes is 5 MiB.
constexpr ValueInfo kValues[CSrvParam::kValueCount] = {
    {u"LOGMinFreeDiskSpace", 1024},
    {u"LOGMaxUsedDiskSpace", 1024},
    {u"LOGMinUsedDiskSpace", 5},
    {u"LOGLogLifeTime", 1209600},
    {u"LOGImageCnt", 0},
    {u"LOGLogUpdateTime", 2000},
    {u"LOGMaxBufferedRecs", 10240},
    {u"LOGMaxLogFileSize", 0x500000},
    {u"LOGCheckDiskTime", 60},
};

}  // namespace

// --- CCliParam ------------------------------------------------------------------

void CCliParam::Assign(const CCliParam& other) {
  masks_ = other.masks_;
  maxBuffered_ = other.maxBuffered_;
}

void CCliParam::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteRaw(masks_.data(), masks_.size());
    ar.WriteDWord(maxBuffered_);
    return;
  }
  ar.ReadWord();  // layout version
  ar.ReadRaw(masks_.data(), masks_.size());
  maxBuffered_ = ar.ReadDWord();
}

// --- CSrvParam ------------------------------------------------------------------

CSrvParam::CSrvParam() {
  for (int v = 0; v < kValueCount; ++v) values_[v].store(kValues[v].defaultValue);
  // Each module starts with mask 1 here, whereas a new CCliParam starts with masks of 0.
  for (auto& m : masks_) m.store(1);
}

// Atomics and the mutex cannot be copied, so the copy is built with defaults first and then filled
// under both locks.
CSrvParam::CSrvParam(const CSrvParam& other) : CSrvParam() { Assign(other); }

// Valid for real values only; kValueCount is one past the end of the table.
const char16_t* CSrvParam::ProfileKey(Value v) { return kValues[v].key; }
uint32_t CSrvParam::DefaultValue(Value v) { return kValues[v].defaultValue; }

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetLogDirectory.
std::u16string CSrvParam::LogDirectory() const {
  auto lock = Lock();
  return logDirectory_;
}

void CSrvParam::SetLogDirectory(std::u16string dir) {
  auto lock = Lock();
  logDirectory_ = std::move(dir);
}

void CSrvParam::Assign(const CSrvParam& other) {
  if (&other == this) return;
  // Takes both mutexes with deadlock avoidance, so two threads assigning in opposite directions
  // cannot block each other for good.
  std::scoped_lock lock(mutex_, other.mutex_);
  for (int v = 0; v < kValueCount; ++v) values_[v].store(other.values_[v].load());
  for (size_t m = 0; m < kLogModuleCount; ++m) masks_[m].store(other.masks_[m].load());
  logDirectory_ = other.logDirectory_;
}

void CSrvParam::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  // Held through the whole transfer, so others who take the lock see the old set or the new one. A
  // reader using Get without it can see a mix while loading.
  auto lock = Lock();
  // The masks are atomics, so they pass through a plain array to be written or read as raw bytes.
  std::array<uint8_t, kLogModuleCount> masks;
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteString(logDirectory_);
    for (int v = 0; v < kValueCount; ++v) ar.WriteDWord(Get(static_cast<Value>(v)));
    for (size_t m = 0; m < kLogModuleCount; ++m) masks[m] = ModuleMask(m);
    ar.WriteRaw(masks.data(), masks.size());
    return;
  }
  ar.ReadWord();  // layout version
  logDirectory_ = ar.ReadString();
  for (int v = 0; v < kValueCount; ++v) Set(static_cast<Value>(v), ar.ReadDWord());
  ar.ReadRaw(masks.data(), masks.size());
  for (size_t m = 0; m < kLogModuleCount; ++m) SetModuleMask(m, masks[m]);
}

// --- CCliInfo -------------------------------------------------------------------

CCliInfo::CCliInfo(std::u16string clientName, std::u16string connectionName, uint32_t processId,
                   uint32_t sinkId)
    : clientName_(std::move(clientName)),
      connectionName_(std::move(connectionName)),
      processId_(processId),
      sinkId_(sinkId) {}

void CCliInfo::Assign(const CCliInfo& other) {
  clientName_ = other.clientName_;
  connectionName_ = other.connectionName_;
  processId_ = other.processId_;
  sinkId_ = other.sinkId_;
}

void CCliInfo::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteString(clientName_);
    ar.WriteString(connectionName_);
    // The sink id precedes the process id here, while CLogClientData stores them the other way
    // round. Both are dwords, so mixing up the two layouts would swap the ids without a read
    // error.
    ar.WriteDWord(sinkId_);
    ar.WriteDWord(processId_);
    return;
  }
  ar.ReadWord();  // layout version
  clientName_ = ar.ReadString();
  connectionName_ = ar.ReadString();
  sinkId_ = ar.ReadDWord();
  processId_ = ar.ReadDWord();
}

// --- CLogClientData ---------------------------------------------------------------

CLogClientData::CLogClientData(std::u16string clientName, uint32_t sinkId, uint32_t processId,
                               std::u16string connectionName)
    : clientName_(std::move(clientName)),
      sinkId_(sinkId),
      processId_(processId),
      connectionName_(std::move(connectionName)) {}

void CLogClientData::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteString(clientName_);
    ar.WriteDWord(processId_);
    ar.WriteDWord(sinkId_);
    ar.WriteString(connectionName_);
    return;
  }
  ar.ReadWord();  // layout version
  clientName_ = ar.ReadString();
  processId_ = ar.ReadDWord();
  sinkId_ = ar.ReadDWord();
  connectionName_ = ar.ReadString();
}
