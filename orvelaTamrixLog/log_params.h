// The small parameter records of the log system: client parameters
// (CCliParam), server parameters (CSrvParam), a connected client as reported to
// a peer (CCliInfo) and a registered client in the server (CLogClientData).
//
//   CCliParam      := word 1, masks:raw[32], maxBuffered:dword
//   CSrvParam      := word 1, logDirectory:string, dword x 9 (value order), masks:raw[32]
//   CCliInfo       := word 1, clientName:string, connectionName:string, sinkId, processId
//   CLogClientData := word 1, clientName:string, processId, sinkId, connectionName:string
#ifndef ORVELATAMRIXLOG_LOG_PARAMS_H_
#define ORVELATAMRIXLOG_LOG_PARAMS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/object.h"

constexpr size_t kLogModuleCount = 32;

// Parameters of one log client. Used by one thread at a time.
class CCliParam : public CObject {
  ORV_DECLARE_CLASS(CCliParam)
 public:
  CCliParam() = default;
  CCliParam(const CCliParam& other) = default;
  CCliParam& operator=(const CCliParam&) = delete;

  void Serialize(Archive& ar) override;
  virtual void Assign(const CCliParam& other);

  uint8_t ModuleMask(uint32_t module) const { return masks_[module % kLogModuleCount]; }
  void SetModuleMask(uint32_t module, uint8_t mask) { masks_[module % kLogModuleCount] = mask; }
  uint32_t MaxBuffered() const { return maxBuffered_; }
  void SetMaxBuffered(uint32_t n) { maxBuffered_ = n; }

 private:
  std::array<uint8_t, kLogModuleCount> masks_{};
  uint32_t maxBuffered_ = 256;
};

// Parameters of the log server. Any thread may read a single value or mask
// without the lock (it may see a concurrent change late); the log directory,
// and several values taken as one, are read and changed under Lock().
class CSrvParam : public CObject {
  ORV_DECLARE_CLASS(CSrvParam)
 public:
  // The nine 32-bit values, in their stream order.
  enum Value {
    kMinFreeDiskSpace,  // MiB
    kMaxUsedDiskSpace,  // MiB
    kMinUsedDiskSpace,  // MiB
    kLogLifeTime,       // seconds
    kImageCount,        // records between header images
    kUpdateTime,        // milliseconds between writer passes
    kMaxBufferedRecs,   // records
    kMaxLogFileSize,    // bytes
    kCheckDiskTime,     // seconds
    kValueCount
  };

  CSrvParam();
  CSrvParam(const CSrvParam& other);
  CSrvParam& operator=(const CSrvParam&) = delete;

  void Serialize(Archive& ar) override;
  // Copies every value, mask and the directory of other, holding both locks.
  virtual void Assign(const CSrvParam& other);

  // The profile key of a value ("LOGMinFreeDiskSpace", ...).
  static const char16_t* ProfileKey(Value v);
  static uint32_t DefaultValue(Value v);

  uint32_t Get(Value v) const { return values_[v].load(std::memory_order_relaxed); }
  void Set(Value v, uint32_t x) { values_[v].store(x, std::memory_order_relaxed); }
  uint8_t ModuleMask(uint32_t module) const {
    return masks_[module % kLogModuleCount].load(std::memory_order_relaxed);
  }
  void SetModuleMask(uint32_t module, uint8_t mask) {
    masks_[module % kLogModuleCount].store(mask, std::memory_order_relaxed);
  }
  std::u16string LogDirectory() const;
  void SetLogDirectory(std::u16string dir);

  // Re-entrant; see the class comment.
  std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

 private:
  std::array<std::atomic<uint32_t>, kValueCount> values_;
  std::array<std::atomic<uint8_t>, kLogModuleCount> masks_;
  std::u16string logDirectory_;  // guarded by mutex_
  mutable std::recursive_mutex mutex_;
};

// One connected log client as reported to a peer.
class CCliInfo : public CObject {
  ORV_DECLARE_CLASS(CCliInfo)
 public:
  CCliInfo() = default;
  CCliInfo(std::u16string clientName, std::u16string connectionName, uint32_t processId,
           uint32_t sinkId);
  CCliInfo(const CCliInfo& other) = default;
  CCliInfo& operator=(const CCliInfo&) = delete;

  void Serialize(Archive& ar) override;
  virtual void Assign(const CCliInfo& other);

  const std::u16string& ClientName() const { return clientName_; }
  const std::u16string& ConnectionName() const { return connectionName_; }
  uint32_t ProcessId() const { return processId_; }
  uint32_t SinkId() const { return sinkId_; }

 private:
  std::u16string clientName_;
  std::u16string connectionName_;
  uint32_t processId_ = 0;
  uint32_t sinkId_ = 0;
};

// One registered log client, kept by the server (which never archives it).
class CLogClientData : public CObject {
  ORV_DECLARE_CLASS(CLogClientData)
 public:
  CLogClientData() = default;
  CLogClientData(std::u16string clientName, uint32_t sinkId, uint32_t processId,
                 std::u16string connectionName);

  void Serialize(Archive& ar) override;

  const std::u16string& ClientName() const { return clientName_; }
  uint32_t SinkId() const { return sinkId_; }
  uint32_t ProcessId() const { return processId_; }
  const std::u16string& ConnectionName() const { return connectionName_; }

 private:
  std::u16string clientName_;
  uint32_t sinkId_ = 0;
  uint32_t processId_ = 0;
  std::u16string connectionName_;  // the connection its registration came through
};

#endif  // ORVELATAMRIXLOG_LOG_PARAMS_H_
