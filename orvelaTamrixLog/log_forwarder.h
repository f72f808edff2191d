// Sends every record the writer stores to a syslog collector (RFC 5424
// messages, syslog_message.h) over TCP, TLS or UDP, configured in the
// profile's section "LOGFORWARD":
//
//   HOST       collector name or address; forwarding is off while empty
//   PORT       default 514, 6514 for TLS
//   TRANSPORT  "TCP" (default), "TLS" or "UDP"
//   CAFILE     PEM file of the CAs that the collector's certificate must
//              chain to (TLS; a device path, or a host path starting "/")
//   FACILITY   0..23 or a name ("user", "daemon", "local0".."local7");
//              default local0
//   LEVELS     level mask: a record goes when its level shares a bit with
//              it (default 0xFF)
//   MODULES    module mask: bit n lets module n go (default 0xFFFFFFFF)
//   QUEUEMB    MiB of records that may wait on disk (default 16, least 1)
//
// The writer hands each batch of records over with Offer: their bytes
// (AppendForwardRecord) appended to one block under a lock of its own, which
// the forwarder's thread swaps for an emptied one. No object or allocation
// crosses the threads, and the writer never waits on the link, whatever the
// collector does. The forwarder's thread turns the records into
// frames, appends them to the disk queue below the log folder
// (log_forward_queue.h) and sends from the queue, oldest first; a link that
// fails is opened again after a pause that doubles up to 30 seconds. A
// record the collector may not have received (TCP tells what it has not
// acknowledged) is sent again, so after a failure or a restart a record may
// arrive twice but none is skipped. Records the queue dropped at its bound
// are counted, and the count is sent as a message of its own ahead of the
// rest once the link is back.
//
// Threads: Configure and Stop on any thread (a station's change of the
// server parameters configures anew), serialized by their own lock; Offer on
// the writer thread; Status on any thread.
#ifndef ORVELATAMRIXLOG_LOG_FORWARDER_H_
#define ORVELATAMRIXLOG_LOG_FORWARDER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cd_tools/worker_thread.h"
#include "orvelaTamrixLog/log_buffer.h"
#include "orvelaTamrixLog/log_forward_queue.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/syslog_message.h"
#include "platform/net_link.h"

struct LogForwardSettings {
  std::string host;
  uint16_t port = 514;
  platform::LinkKind transport = platform::LinkKind::kTcp;
  std::string caFile;  // host path
  uint8_t facility = 16;
  uint8_t levels = 0xFF;
  uint32_t modules = 0xFFFFFFFF;
  uint32_t queueMiB = 16;

  bool Enabled() const { return !host.empty(); }
  bool operator==(const LogForwardSettings&) const = default;
};

// The settings of the profile's section; a value it cannot read keeps the
// default and is named in *problems (empty when all were read).
LogForwardSettings ReadForwardSettings(std::u16string* problems);

// Who sends: the panel's station name and the program's own records.
struct LogForwardSource {
  std::string stationName;
  std::string programTitle;
  LogOrigin origin;
  std::u16string queueFolder;  // device path
};

struct LogForwardStatus {
  bool enabled = false;
  bool connected = false;
  uint64_t waiting = 0;  // records not yet sent (or not yet confirmed)
  uint64_t dropped = 0;  // records lost and not yet reported to the collector
  uint64_t sent = 0;     // records sent since the forwarder started
  std::string lastError;
  uint64_t lastErrorTime = 0;  // UTC file time of lastError; 0: none
};

class LogForwarder {
 public:
  LogForwarder();
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Starts forwarding with these settings, or stops when they are off; the
  // same settings again change nothing.
  void Configure(const LogForwardSettings& settings, const LogForwardSource& source);
  // Ends the thread; what waits stays in the queue for the next start.
  void Stop();

  // The writer stored record(s). Cheap, never blocks on the link.
  void Offer(const CLogRec& record);
  void Offer(const std::vector<std::unique_ptr<CLogRec>>& records);
  // The block's items from `from` to `to`: the entries go without an object.
  void Offer(const LogBlock& block, size_t from, size_t to);

  LogForwardStatus Status() const;
  // Bytes taken by Offer and not yet in the queue, beyond which new records
  // are dropped (and counted): as much as the queue itself may hold, so a
  // burst that the writer stores faster than the forwarder frames it waits
  // in memory rather than being lost while the collector keeps up.
  // It is memory, so at most 64 MiB; and at least 16, so that a small queue
  // still drops its oldest records rather than the hand-off its newest.
  static size_t HandOffLimitBytes(uint32_t queueMiB) {
    return size_t{std::clamp<uint32_t>(queueMiB, 16, 64)} << 20;
  }

 private:
  static uint32_t ThreadProc(WorkerThread& thread);
  void Run(WorkerThread& thread);
  // Moves handed-over records into the queue as frames, about maxFrameBytes
  // of them, from the block taken last or, when that is done, a new one;
  // true when the taken block has more.
  bool DrainHandOff(size_t maxFrameBytes);
  void Connect();
  // Sends from the queue; false when there was nothing to send.
  bool Pump();
  void Fail(const std::string& why);
  // Notes where the frames of inflight_ from byte `from` on end.
  void FindFrameEnds(size_t from);
  // Gives the queue the frames of inflight_ that the collector has.
  void ConsumeConfirmed(size_t confirmed);
  const std::string& AppNameOf(const SyslogRecord& record);
  // Appends the record to handOff_ unless filtered or past the limit; under
  // handOffLock_.
  void HandOver(const CLogRec& record);
  void HandOver(const LogTextEntry& entry);
  // Whether a record of this level and module goes; under handOffLock_.
  bool Passes(uint8_t level, uint32_t module);
  void SetError(const std::string& error);

  void StopThread();

  std::mutex configureLock_;  // held by Configure and Stop
  WorkerThread thread_;
  // Changed under configureLock_ while the thread does not run.
  LogForwardSettings settings_;
  LogForwardSource source_;

  std::atomic<bool> enabled_{false};
  std::atomic<uint8_t> levels_{0};
  std::atomic<uint32_t> modules_{0};

  std::mutex handOffLock_;
  std::string handOff_;           // guarded by handOffLock_
  size_t handOffCount_ = 0;       // records in handOff_; guarded by handOffLock_
  uint64_t handOffDropped_ = 0;   // guarded by handOffLock_
  size_t handOffLimitBytes_ = 0;  // guarded by handOffLock_

  // The forwarder thread's own.
  std::string drained_;   // the last block taken, kept for its capacity
  size_t drainedAt_ = 0;  // where its records not yet framed begin
  SyslogRecord flat_;
  std::string frames_;
  LogForwardQueue queue_;
  std::unique_ptr<platform::NetLink> link_;
  uint32_t nextAttempt_ = 0;  // tick count
  uint32_t backoffMs_ = 0;
  std::string inflight_;           // frames taken from the queue, being sent
  std::vector<size_t> frameEnds_;  // where each frame of inflight_ ends
  size_t prefix_ = 0;              // bytes of a dropped-count frame before them
  uint64_t prefixDropped_ = 0;     // the count that frame carries
  size_t sent_ = 0;                // bytes of inflight_ the link took
  size_t consumedFrames_ = 0;      // frames of inflight_ given to the queue
  size_t consumedBytes_ = 0;
  std::map<std::tuple<uint32_t, uint64_t>, std::string> appNames_;

  mutable std::mutex statusLock_;
  LogForwardStatus status_;  // guarded by statusLock_
};

#endif  // ORVELATAMRIXLOG_LOG_FORWARDER_H_
