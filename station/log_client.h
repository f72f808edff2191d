// The station's side of the log commands (service id 2) on any PanelLink: a
// viewer (LogClient) lists and fetches log files, lists the registered log
// clients, reads and changes the server's parameters and follows the online
// log; a log client (LogSender) announces itself, sends records in batches and
// says goodbye.
//
// The panel answers a request by sending the same command back, filled in;
// requests that carry a value get a fresh one each, and only the answer with
// that value is taken. Pushed records that arrive while an answer is awaited
// are kept for NextRecord. One thread uses a LogClient or LogSender, and the
// link must outlive it.
#ifndef STATION_LOG_CLIENT_H_
#define STATION_LOG_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "station/panel_link.h"

enum class LogStatus {
  kDone,
  kFailed,    // the panel answered that it could not do it
  kNoAnswer,  // no answer within the time-out
  kBroken,    // the link could not send, or the panel ended it
};

struct LogFileEntry {
  std::u16string name;  // plain file name in the log folder
  uint32_t size = 0;
  uint32_t modified = 0;  // seconds since 1970-01-01 UTC, 0 = unknown
};

struct LogClientEntry {
  std::u16string clientName;
  std::u16string connectionName;
  uint32_t processId = 0;
  uint32_t sinkId = 0;
};

class LogClient {
 public:
  // processId and sinkId name this viewer's online subscription.
  LogClient(PanelLink& link, int timeoutMs, uint32_t processId, uint32_t sinkId = 1);
  LogClient(const LogClient&) = delete;
  LogClient& operator=(const LogClient&) = delete;

  // An empty log folder is an empty list, not a failure.
  LogStatus ListFiles(std::vector<LogFileEntry>& files);
  // The whole file; kFailed when the panel has no such file or refused the name.
  LogStatus GetFile(std::u16string_view name, std::string& bytes, LogFileEntry* entry = nullptr);
  LogStatus ListClients(std::vector<LogClientEntry>& clients);
  LogStatus GetParams(CSrvParam& params);
  // The panel does not answer a change; GetParams afterwards shows the result.
  LogStatus SetParams(const CSrvParam& params);
  // Round trip that proves the panel has handled every command sent before.
  LogStatus Sync();

  LogStatus StartOnline();
  LogStatus StopOnline();
  // The next pushed record, or null when none came within timeoutMs or the
  // link ended (Closed()).
  std::unique_ptr<CLogRec> NextRecord(int timeoutMs);
  bool Closed() const { return link_.Closed(); }

 private:
  // Sends command (with its value) and waits for the answer of class T that
  // carries the same value.
  template <class T>
  LogStatus Ask(const T& command, std::unique_ptr<T>& answer);
  // Keeps a pushed record for NextRecord; true when object was one.
  bool KeepPush(std::unique_ptr<CObject>& object);
  uint32_t NextValue() { return ++lastValue_; }

  PanelLink& link_;
  const int timeoutMs_;
  const uint32_t processId_;
  const uint32_t sinkId_;
  uint32_t lastValue_;
  std::deque<std::unique_ptr<CLogRec>> pushed_;
};

struct LogSenderOptions {
  uint32_t host = 0;  // IPv4 address of this machine, host byte order
  uint32_t processId = 0;
  uint32_t sinkId = 1;
  uint8_t module = 0;
  uint8_t level = 0xFF;
  // A batch goes out when it holds this many records or this many text bytes,
  // well under the smallest message size a panel accepts.
  size_t batchRecords = 200;
  size_t batchBytes = 32 * 1024;
};

class LogSender {
 public:
  // The longest text of one record, in UTF-16 units; longer lines are split.
  static constexpr size_t kMaxTextUnits = 4000;
  static constexpr uint16_t kFieldSourceName = 1;
  static constexpr uint16_t kFieldText = 39;

  LogSender(PanelLink& link, std::u16string clientName, LogSenderOptions options);
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  bool Connect();
  // Queues one record with the text (field 39); sends the batch when it is
  // full. The first record after Connect also names the source (header field 1).
  bool Add(std::u16string_view text);
  // Sends the queued records, if any.
  bool Flush();
  // Flushes, says goodbye and waits until the panel has handled everything.
  LogStatus End(int timeoutMs);
  size_t Pending() const { return batch_.GetCount(); }
  uint64_t Sent() const { return sent_; }

 private:
  PanelLink& link_;
  const std::u16string clientName_;
  const LogSenderOptions options_;
  CLogRecList batch_;
  size_t batchBytes_ = 0;
  bool named_ = false;
  uint64_t sent_ = 0;
};

// The server parameters as KEY=VALUE pairs, keys as in the panel's profile
// ("LOGMinFreeDiskSpace", ..., "LOGDirectory", "Modul0" to "Modul31").
std::vector<std::pair<std::string, std::string>> ParamPairs(const CSrvParam& params);
// Sets one parameter from "KEY=VALUE" (key without regard to case; numbers in
// decimal or with 0x in hex). False with error set when the key is unknown or
// the value does not fit.
bool SetParam(CSrvParam& params, std::string_view assignment, std::string& error);

#endif  // STATION_LOG_CLIENT_H_
