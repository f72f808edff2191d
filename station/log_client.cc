/*
 * Exchanges log commands with a panel over a link and converts the server parameters to and from
 * text. Questions go through Ask, which sends a command and reads the link until the matching
 * answer comes; records pushed meanwhile land in a queue that NextRecord empties before it reads
 * the link itself. The sending side gathers records into a batch, hands it over when a limit is
 * reached, and ends with a round trip made by a temporary LogClient on the same link. The
 * parameter functions at the end share one set of keys, so what ParamPairs writes SetParam can
 * read.
 */
#include "station/log_client.h"

#include <charconv>
#include <chrono>

#include "cd_tools/path_text.h"
#include "core/service_ids.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pushes kept while an answer is awaited; a viewer that asks for a whole file
// while a busy panel pushes must not grow without end.
constexpr size_t kMaxKeptPushes = 10240;

// Rounds down to whole milliseconds and stops at 0, so a passed deadline never becomes a negative
// wait.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One overload per command class lets the Ask template compare values. A further class used with
// Ask needs its own overload here.
uint32_t ValueOf(const CLogGetFileInfo& c) { return c.Value(); }
uint32_t ValueOf(const CLogGetFile& c) { return c.Value(); }
uint32_t ValueOf(const CLogGetCliList& c) { return c.Value(); }
uint32_t ValueOf(const CLogSrvParam& c) { return c.Value(); }

}  // namespace

// --- LogClient ---------------------------------------------------------------------

LogClient::LogClient(PanelLink& link, int timeoutMs, uint32_t processId, uint32_t sinkId)
    : link_(link),
      timeoutMs_(timeoutMs),
      processId_(processId),
      sinkId_(sinkId),
      lastValue_(processId << 16) {}

// True means the object was a push and needs no more handling, even if it carried no record. At
// the limit the oldest record gives way to the newest.
bool LogClient::KeepPush(std::unique_ptr<CObject>& object) {
  auto* push = dynamic_cast<CLogNewOnlineData*>(object.get());
  if (push == nullptr) return false;
  if (push->Record() != nullptr) {
    if (pushed_.size() >= kMaxKeptPushes) pushed_.pop_front();
    // Copied, because the caller still owns the message and its record goes away with it.
    pushed_.push_back(std::make_unique<CLogRec>(*push->Record()));
  }
  return true;
}

// Reads and discards whatever does not match, such as a late answer to an earlier question that
// timed out. On any status but kDone, answer is left as it was.
template <class T>
LogStatus LogClient::Ask(const T& command, std::unique_ptr<T>& answer) {
  if (!link_.Send(kLogServiceId, command)) return LogStatus::kBroken;
  // One deadline covers the whole wait; messages that don't match do not extend it. It starts
  // after the send, so sending time is not counted.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  for (;;) {
    uint32_t serviceId = 0;
    auto object = link_.Receive(RemainingMs(deadline), &serviceId);
    // A null object has two causes, and the state of the link tells an ended connection from mere
    // silence.
    if (object == nullptr) return link_.Closed() ? LogStatus::kBroken : LogStatus::kNoAnswer;
    if (serviceId != kLogServiceId || KeepPush(object)) continue;
    auto* reply = dynamic_cast<T*>(object.get());
    // Values count up from processId shifted left by 16, so process 5 asks first with 0x50001.
    // Type and value must both agree.
    if (reply != nullptr && ValueOf(*reply) == ValueOf(command)) {
      // reply points at the same object, so the first owner must let go before answer takes it, or
      // it would be deleted twice.
      object.release();
      answer.reset(reply);
      return LogStatus::kDone;
    }
    if (RemainingMs(deadline) == 0) return LogStatus::kNoAnswer;
  }
}

LogStatus LogClient::ListFiles(std::vector<LogFileEntry>& files) {
  files.clear();
  std::unique_ptr<CLogGetFileInfo> answer;
  LogStatus status = Ask(CLogGetFileInfo(NextValue()), answer);
  if (status != LogStatus::kDone) return status;
  // The panel reports failure for a folder without log files: that is an empty list.
  for (CObject* o : answer->Files()) {
    auto* packet = dynamic_cast<CD_CBackupFile*>(o);
    if (packet == nullptr) continue;
    // The packet's path is cut down to the plain file name, the form LogFileEntry holds.
    files.push_back({FileNameOf(packet->sourcePath), packet->size, packet->modificationTime});
  }
  return LogStatus::kDone;
}

// bytes is emptied first and filled at the very end, so it holds either the whole file or nothing.
// entry is written on success alone.
LogStatus LogClient::GetFile(std::u16string_view name, std::string& bytes, LogFileEntry* entry) {
  bytes.clear();
  std::unique_ptr<CLogGetFile> answer;
  LogStatus status = Ask(CLogGetFile(NextValue(), std::u16string(name)), answer);
  if (status != LogStatus::kDone) return status;
  CD_CBackupFile& packet = answer->File();
  const CD_CMemFile& content = packet.content;
  // A packet whose bytes fall short of its size lost part of the file.
  if (!answer->Succeeded() || content.GetLength() != packet.size) return LogStatus::kFailed;
  bytes.assign(reinterpret_cast<const char*>(content.GetBuffer()), content.GetLength());
  // Carries the name that was asked for, not the path in the packet.
  if (entry != nullptr) *entry = {std::u16string(name), packet.size, packet.modificationTime};
  return LogStatus::kDone;
}

LogStatus LogClient::ListClients(std::vector<LogClientEntry>& clients) {
  clients.clear();
  std::unique_ptr<CLogGetCliList> answer;
  LogStatus status = Ask(CLogGetCliList(NextValue()), answer);
  if (status != LogStatus::kDone) return status;
  for (const auto& info : answer->Clients()) {
    clients.push_back(
        {info->ClientName(), info->ConnectionName(), info->ProcessId(), info->SinkId()});
  }
  return LogStatus::kDone;
}

// params keeps its old contents unless the answer arrived.
LogStatus LogClient::GetParams(CSrvParam& params) {
  std::unique_ptr<CLogSrvParam> answer;
  LogStatus status = Ask(CLogSrvParam(NextValue()), answer);
  if (status == LogStatus::kDone) params.Assign(answer->Params());
  return status;
}

// kDone here means no more than that the link took the command.
LogStatus LogClient::SetParams(const CSrvParam& params) {
  return link_.Send(kLogServiceId, CLogSrvParam(params)) ? LogStatus::kDone : LogStatus::kBroken;
}

// The client list serves as a question that changes nothing; its content is dropped and its
// arrival is what counts. Pushes read on the way are still kept.
LogStatus LogClient::Sync() {
  std::unique_ptr<CLogGetCliList> answer;
  return Ask(CLogGetCliList(NextValue()), answer);
}

LogStatus LogClient::StartOnline() {
  return link_.Send(kLogServiceId, CLogOnlinelog(true, processId_, sinkId_)) ? LogStatus::kDone
                                                                             : LogStatus::kBroken;
}

// Uses the same processId and sinkId as StartOnline, which is how the two commands refer to one
// subscription.
LogStatus LogClient::StopOnline() {
  return link_.Send(kLogServiceId, CLogOnlinelog(false, processId_, sinkId_)) ? LogStatus::kDone
                                                                              : LogStatus::kBroken;
}

// Kept records come first, in order of arrival, and are handed out without touching the link, so
// they can still be read after it has closed.
std::unique_ptr<CLogRec> LogClient::NextRecord(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pushed_.empty()) {
    uint32_t serviceId = 0;
    auto object = link_.Receive(RemainingMs(deadline), &serviceId);
    if (object == nullptr) return nullptr;
    // Anything else, such as a late answer, is dropped here because no question is pending.
    if (serviceId == kLogServiceId) KeepPush(object);
    if (pushed_.empty() && RemainingMs(deadline) == 0) return nullptr;
  }
  auto record = std::move(pushed_.front());
  pushed_.pop_front();
  return record;
}

// --- LogSender ---------------------------------------------------------------------

LogSender::LogSender(PanelLink& link, std::u16string clientName, LogSenderOptions options)
    : link_(link), clientName_(std::move(clientName)), options_(options) {}

bool LogSender::Connect() {
  // Cleared so that the next record added names the source again. Records already queued stay in
  // the batch.
  named_ = false;
  return link_.Send(kLogServiceId,
                    CLogCliConnect(clientName_, options_.processId, options_.sinkId));
}

// Text of 9000 units becomes three records of 4000, 4000 and 1000. The loop tests at its end, so
// an empty text still yields one record. After a failed flush the rest of the text is not queued.
bool LogSender::Add(std::u16string_view text) {
  do {
    std::u16string_view piece = text.substr(0, kMaxTextUnits);
    text.remove_prefix(piece.size());
    // Process id in the upper 32 bits, sink id in the lower: process 5 with sink 1 gives
    // 0x0000000500000001.
    uint64_t source = uint64_t{options_.processId} << 32 | options_.sinkId;
    auto record = std::make_unique<CLogRec>(options_.host, source, options_.module, options_.level);
    if (!named_) {
      record->AddField(CLogField::Make(kFieldSourceName, clientName_, kFieldHeader));
      named_ = true;
    }
    record->AddField(CLogField::Make(kFieldText, piece));
    // An estimate: two bytes per UTF-16 unit plus a flat 64 per record. A full piece counts 8064,
    // so with the default 32768 four of them (32256) still wait and the fifth sends the batch.
    batchBytes_ += piece.size() * 2 + 64;
    batch_.AddTail(std::move(record));
    // Checked after the record is added, so a batch may pass the byte limit by its last record.
    if (batch_.GetCount() >= options_.batchRecords || batchBytes_ >= options_.batchBytes) {
      if (!Flush()) return false;
    }
  } while (!text.empty());
  return true;
}

bool LogSender::Flush() {
  if (batch_.IsEmpty()) return true;
  // Must be read before the next line empties batch_.
  size_t count = batch_.GetCount();
  CLogDaten batch(batch_);  // takes the records over
  batchBytes_ = 0;
  // sent_ grows only once the link has taken the batch, so a failed send is not counted.
  if (!link_.Send(kLogServiceId, batch)) return false;
  sent_ += count;
  return true;
}

// The order matters: queued records leave first, then the goodbye, then the question whose answer
// confirms both.
LogStatus LogSender::End(int timeoutMs) {
  if (!Flush()) return LogStatus::kBroken;
  if (!link_.Send(kLogServiceId, CLogCliEnd(options_.processId, options_.sinkId))) {
    return LogStatus::kBroken;
  }
  // The panel handles one connection's commands in order: its answer to this
  // question means the records are in its buffer.
  LogClient viewer(link_, timeoutMs, options_.processId, options_.sinkId);
  return viewer.Sync();
}

// --- parameters ----------------------------------------------------------------------

namespace {

constexpr std::string_view kDirectoryKey = "LOGDirectory";
constexpr std::string_view kModuleKey = "Modul";

std::string ValueKey(CSrvParam::Value v) { return platform::WideToUtf8(CSrvParam::ProfileKey(v)); }

// Takes decimal, or hex after 0x: "0x1F" gives 31, and "010" is decimal 10. The whole text must be
// used up, so "12a" and a bare "0x" are refused. out changes only on success.
bool ParseNumber(std::string_view text, uint64_t max, uint32_t& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Parsed in 64 bits so that 4294967296 is seen to exceed a 32-bit maximum instead of wrapping to
  // 0.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// The order is fixed: the numeric values, the directory, then the module masks. Numbers are
// written in decimal.
std::vector<std::pair<std::string, std::string>> ParamPairs(const CSrvParam& params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    pairs.emplace_back(ValueKey(value), std::to_string(params.Get(value)));
  }
  pairs.emplace_back(kDirectoryKey, platform::WideToUtf8(params.LogDirectory()));
  for (uint32_t m = 0; m < kLogModuleCount; ++m) {
    pairs.emplace_back(std::string(kModuleKey) + std::to_string(m),
                       std::to_string(params.ModuleMask(m)));
  }
  return pairs;
}

// params changes only when true is returned, and error is written only when false is.
bool SetParam(CSrvParam& params, std::string_view assignment, std::string& error) {
  // The first equals sign splits the text, so a value may contain more of them. An empty value is
  // allowed for the directory, but fails as a number.
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    error = "expected KEY=VALUE, got \"" + std::string(assignment) + "\"";
    return false;
  }
  std::u16string key = platform::Utf8ToWide(assignment.substr(0, eq));
  std::string_view text = assignment.substr(eq + 1);
  if (platform::EqualsNoCase(key, platform::Utf8ToWide(kDirectoryKey))) {
    params.SetLogDirectory(platform::Utf8ToWide(text));
    return true;
  }
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    if (!platform::EqualsNoCase(key, CSrvParam::ProfileKey(value))) continue;
    uint32_t number = 0;
    if (!ParseNumber(text, UINT32_MAX, number)) {
      error = "not a 32-bit number: " + std::string(assignment);
      return false;
    }
    params.Set(value, number);
    return true;
  }
  std::u16string prefix = platform::Utf8ToWide(kModuleKey);
  // The key must be longer than the prefix, so a bare "Modul" falls through to the
  // unknown-parameter error.
  if (key.size() > prefix.size() && platform::EqualsNoCase(key.substr(0, prefix.size()), prefix)) {
    std::string digits = platform::WideToUtf8(key.substr(prefix.size()));
    uint32_t module = 0;
    uint32_t mask = 0;
    // ParseNumber would accept hex, so the digit test is what refuses "Modul0x1F". "Modul07"
    // passes and means module 7.
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        !ParseNumber(digits, kLogModuleCount - 1, module)) {
      error = "no such module (0 to 31): " + std::string(assignment);
      return false;
    }
    // The limit of 0xFF means the later cast to eight bits loses nothing: "Modul3=0x1F" sets the
    // mask of module 3 to 31.
    if (!ParseNumber(text, 0xFF, mask)) {
      error = "a module mask is 0 to 255: " + std::string(assignment);
      return false;
    }
    params.SetModuleMask(module, static_cast<uint8_t>(mask));
    return true;
  }
  error = "unknown parameter: " + std::string(assignment.substr(0, eq));
  return false;
}
