#include "orvelaTamrixLog/LogSrv.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cd_tools/version_info.h"
#include "core/collections.h"
#include "core/connection.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogRec.h"
#include "orvelaTamrixLog/log_disk_checker.h"
#include "platform/host_name.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "transport/blocking_socket.h"

namespace {

constexpr std::array<std::u16string_view, kModuleNameCount> kModuleNames = {
    u"General", u"Net", u"Proxy", u"Db", u"Tamrix", u"Driver", u"Log", u""};

// The program's product version, most significant part first; the project's
// own version when the program carries no readable version block.
std::array<uint16_t, 4> ProductVersionParts() {
  VersionInfo info;
  if (!info.Load(std::nullopt, false)) {
    return {ORV_VERSION_MAJOR, ORV_VERSION_MINOR, ORV_VERSION_PATCH, 0};
  }
  return {info.ProductMajor(), info.ProductMinor(), info.ProductBuild(), info.ProductRevision()};
}
constexpr uint8_t kVersionFieldFlags = kFieldHeader | kFieldDecimal;
// Growth step of a push message stream.
constexpr size_t kPushStreamStep = 4096;

// The executable's file name without directory and extension.
std::u16string OwnProgramTitle() {
  std::string path = platform::ExecutablePath();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return platform::Utf8ToWide(name);
}

int OnLogServiceMessage(void* /*owner*/, CObject* object, bool* deleteObject, Connection* sender) {
  auto* command = dynamic_cast<CLogCmd*>(object);
  if (command == nullptr) return 0;
  return ExecuteLogCommand(*command, LogServer::Instance()->Host(), deleteObject, sender) ? 1 : 0;
}

uint64_t ClientKey(uint32_t processId, uint32_t sinkId) {
  return uint64_t{processId} << 32 | sinkId;
}

uint32_t HeaderClassOf(const CLogRec& record) {
  uint32_t t = record.GetThread();
  return t == kHeaderClassModuleNames || t == kHeaderClassServerParam ? t : kHeaderClassOther;
}

}  // namespace

std::atomic<LogServer*> LogServer::instance_{nullptr};

size_t LogServer::RecordsKept() {
  LogServer* server = Instance();
  if (server == nullptr) return std::numeric_limits<size_t>::max();
  return server->Params().Get(CSrvParam::kMaxBufferedRecs);
}

LogServer::LogServer()
    : programTitle_(OwnProgramTitle()),
      processId_(platform::CurrentProcessId()),
      checker_(std::make_unique<LogDiskChecker>(params_, store_)) {
  LogServer* expected = nullptr;
  if (!instance_.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    throw std::logic_error("a second LogServer");
  }
  InstallLogSink(this);
  SetRecordsKeptOnLoad(&LogServer::RecordsKept);
  writer_.SetName(u"LogServer.Writer");
}

LogServer::~LogServer() {
  Stop();
  // Producers that run during process exit find no sink and log nothing.
  RemoveLogSink(this);
  SetRecordsKeptOnLoad(nullptr);
  LogServer* self = this;
  instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

// --- start and stop -------------------------------------------------------------

bool LogServer::Start(ServiceHost* host) {
  ServiceHost* none = nullptr;
  if (!host_.compare_exchange_strong(none, host, std::memory_order_acq_rel)) return true;
  LookUpOwnAddress();
  auto registration = std::make_unique<ServiceRegistration>(
      ServiceRegistration{kLogServiceId, this, &OnLogServiceMessage, nullptr});
  host->RegisterService(registration);  // a refusal is ignored
  host->AddClosedListener([this](Connection* connection) { ConnectionClosed(connection); });
  if (!writer_.IsRunning()) {
    LoadParams();
    writer_.Start(&LogServer::WriterProc, true, this);
    QueueStartRecords();
  }
  return true;
}

void LogServer::LookUpOwnAddress() {
  if (hostName_.empty()) hostName_ = platform::ResolveHostName();
  const std::u16string& name = hostNameOverride_.empty() ? hostName_ : hostNameOverride_;
  try {
    ownAddress_.store(CBlockingSocket::GetHostByName(name, 0).HostOrderAddress());
  } catch (const CBlockingSocketException& e) {
    // A panel whose name does not resolve still logs, under address 0.
    ownAddress_.store(0);
    LogText(kModuleTamrix, u"Logserver: own address unknown, " + e.ErrorText());
  }
}

void LogServer::QueueStartRecords() {
  if (!IsLogged(kModuleTamrix, kLevelText)) return;
  auto title = std::make_unique<CLogRec>(Origin(), kModuleTamrix, kLevelText);
  title->AddField(CLogField::Make(kFieldIdSourceName, programTitle_, kFieldHeader));
  // Fields 50, 51, 53 and 52 hold the parts from the most significant down.
  const std::array<uint16_t, 4> parts = ProductVersionParts();
  const std::array<uint16_t, 4> ids = {50, 51, 53, 52};
  for (size_t i = 0; i < ids.size(); ++i) {
    title->AddField(CLogField::Make(ids[i], parts[i], kVersionFieldFlags));
  }
  AddRecord(std::move(title));

  auto names = std::make_unique<CLogRec>(OwnAddress(), ClientKey(processId_, 0), kModuleTamrix,
                                         kLevelText, kRecordServerInfo);
  for (size_t i = 0; i < kModuleNames.size(); ++i) {
    if (kModuleNames[i].empty()) continue;
    names->AddField(CLogField::Make(static_cast<uint16_t>(i + 1), kModuleNames[i], kFieldHeader));
  }
  QueueServerInfo(kHeaderClassModuleNames, std::move(names));

  auto param = std::make_unique<CLogRec>(OwnAddress(), ClientKey(processId_, 0), kModuleTamrix,
                                         kLevelText, kRecordServerInfo);
  param->AddField(CLogField::Make(1024, "GetSetSrvParam", kFieldHeader));
  QueueServerInfo(kHeaderClassServerParam, std::move(param));
}

void LogServer::QueueServerInfo(uint32_t headerClass, std::unique_ptr<CLogRec> record) {
  if (!IsLogged(kModuleTamrix, kLevelText)) return;
  record->SetThread(headerClass);
  AddRecord(std::move(record));
}

bool LogServer::Stop() {
  if (Host() != nullptr && IsLogged(kModuleTamrix, kLevelText)) {
    auto rec = std::make_unique<CLogRec>(Origin(), kModuleTamrix, kLevelText);
    rec->AddField(CLogField::Make(kFieldIdSourceName, programTitle_));
    rec->AddField(CLogField::Make(49, "Logserver stopped."));
    AddRecord(std::move(rec));
  }
  writer_.Stop(WorkerThread::kInfinite);
  checker_->Stop();
  spent_.Clear();
  {
    std::lock_guard lock(clientsLock_);
    clients_.clear();
  }
  {
    std::lock_guard lock(subscribersLock_);
    subscribers_.clear();
    subscriberCount_.store(0);
  }
  host_.store(nullptr, std::memory_order_release);
  // Callers of FlushNow waiting for a pass see that none follows.
  passDone_.notify_all();
  return true;
}

// --- writer thread --------------------------------------------------------------

uint32_t LogServer::WriterProc(WorkerThread& thread) {
  thread.Owner<LogServer>()->RunWriter(thread);
  return 0;
}

void LogServer::RunWriter(WorkerThread& thread) {
  uint32_t due = 0;
  while (thread.IsRunning()) {
    // An update time of 0 would turn the writer into a busy loop.
    thread.WaitWake(std::max<uint32_t>(params_.Get(CSrvParam::kUpdateTime), 1));
    thread.ResetWake();
    // Cleared before the buffer is taken, so a record added after the take
    // asks for another pass.
    wakePending_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(passLock_);
      ++passesStarted_;
    }
    if (thread.IsRunning()) {
      uint32_t now = platform::TickCount();
      if (static_cast<int32_t>(due - now) <= 0 && checker_->StartPass()) {
        due = now + params_.Get(CSrvParam::kCheckDiskTime) * 1000;
      }
      // Nothing came in since the last pass: no producer is about to delete
      // the written records kept for it.
      if (buffer_.IsEmpty()) spent_.Clear();
      Flush();
    }
    {
      std::lock_guard lock(passLock_);
      ++passesEnded_;
    }
    passDone_.notify_all();
  }
  Flush();
}

void LogServer::FlushNow() {
  if (!writer_.IsRunning()) {
    Flush();
    return;
  }
  std::unique_lock lock(passLock_);
  uint64_t target = passesStarted_ + 1;
  writer_.Wake();
  passDone_.wait(lock, [&] { return passesEnded_ >= target || !writer_.IsRunning(); });
}

void LogServer::WakeWriter() {
  wakeRequests_.fetch_add(1, std::memory_order_relaxed);
  // One signal per writer pass: producers past half the limit ask at every
  // record, and each signal costs them the wake event's lock.
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) writer_.Wake();
}

// --- records ----------------------------------------------------------------------

bool LogServer::IsLogged(uint32_t module, uint8_t level) const {
  return (params_.ModuleMask(module) & level) != 0;
}

void LogServer::LogText(uint32_t module, std::u16string_view text) {
  if (!IsLogged(module, kLevelText)) return;
  const auto m = static_cast<uint8_t>(module);
  std::unique_ptr<CLogRec> rec = spent_.TakeOne();
  // Only a plain record: another class would serialize as itself.
  if (rec != nullptr && rec->GetRuntimeClass() == RuntimeClassOf<CLogRec>()) {
    rec->RenewAsText(Origin(), m, kLevelText, kFieldIdDiagnostic, text);
    Append(std::move(rec));
    return;
  }
  rec = std::make_unique<CLogRec>(Origin(), m, kLevelText);
  rec->AddField(CLogField::Make(kFieldIdDiagnostic, text));
  AddRecord(std::move(rec));
}

void LogServer::LogError(std::u16string_view text, const char* sourceFile, int line) {
  if (!IsLogged(kModuleGeneral, kLevelError)) return;
  auto rec = std::make_unique<CLogRec>(Origin(), kModuleGeneral, kLevelError);
  rec->AddField(CLogField::Make(kFieldIdDiagnostic, text));
  rec->AddField(CLogField::Make(kFieldIdSourceFile, sourceFile));
  rec->AddField(CLogField::Make(kFieldIdPlatform, "CE"));
  rec->AddField(CLogField::Make(kFieldIdSourceLine, int32_t{line}, kFieldDecimal));
  AddRecord(std::move(rec));
}

void LogServer::AddRecord(std::unique_ptr<CLogRec> record) {
  if (record == nullptr) return;
  spent_.DeleteOne();
  Append(std::move(record));
}

void LogServer::Append(std::unique_ptr<CLogRec> record) {
  size_t limit = params_.Get(CSrvParam::kMaxBufferedRecs);
  size_t count = buffer_.AddTail(std::move(record));
  if (count > limit) buffer_.TrimTo(limit);
  // Past half the limit the writer empties the buffer now rather than at its
  // next update time, so a burst is written instead of dropped.
  if (count > limit / 2) WakeWriter();
}

// --- clients ------------------------------------------------------------------------

std::unique_ptr<CLogRec> LogServer::MakeEndRecord(uint32_t peer, uint64_t key) const {
  auto rec = std::make_unique<CLogRec>(peer, key, kModuleGeneral, kLevelText, kRecordSourceEnded);
  rec->AddField(CLogField::Make(kFieldIdSourceName, "", kFieldHeader));
  return rec;
}

bool LogServer::RegisterClient(Connection* sender, std::u16string_view clientName,
                               uint32_t processId, uint32_t sinkId) {
  uint32_t peer = sender->PeerAddress();
  uint64_t key = ClientKey(processId, sinkId);
  std::lock_guard lock(clientsLock_);
  auto outer = clients_.find(peer);
  if (outer != clients_.end() && outer->second.count(key) != 0) {
    EndClient(sender, processId, sinkId);
  }
  clients_[peer][key] =
      ClientEntry{std::make_unique<CLogClientData>(std::u16string(clientName), sinkId, processId,
                                                   sender->GetName()),
                  sender};
  return true;
}

bool LogServer::EndClient(Connection* sender, uint32_t processId, uint32_t sinkId) {
  uint32_t peer = sender->PeerAddress();
  uint64_t key = ClientKey(processId, sinkId);
  std::lock_guard lock(clientsLock_);
  bool found = false;
  auto outer = clients_.find(peer);
  if (outer != clients_.end()) {
    found = outer->second.erase(key) != 0;
    if (outer->second.empty()) clients_.erase(outer);
  }
  AddRecord(MakeEndRecord(peer, key));
  return found;
}

void LogServer::ListClients(CCliInfoArray& clients) {
  clients.RemoveAll();
  std::lock_guard lock(clientsLock_);
  for (const auto& [peer, keys] : clients_) {
    for (const auto& [key, entry] : keys) {
      const CLogClientData& d = *entry.data;
      clients.Add(std::make_unique<CCliInfo>(d.ClientName(), d.ConnectionName(), d.ProcessId(),
                                             d.SinkId()));
    }
  }
}

size_t LogServer::ClientCount() const {
  std::lock_guard lock(clientsLock_);
  size_t n = 0;
  for (const auto& [peer, keys] : clients_) n += keys.size();
  return n;
}

bool LogServer::ConnectionClosed(Connection* connection) {
  {
    std::lock_guard lock(subscribersLock_);
    for (auto outer = subscribers_.begin(); outer != subscribers_.end();) {
      std::erase_if(outer->second, [&](const auto& entry) { return entry.second == connection; });
      outer = outer->second.empty() ? subscribers_.erase(outer) : std::next(outer);
    }
    subscriberCount_.store(SubscriberCount());
  }
  // Matched by the connection itself rather than by its name: two connections
  // without a name, or a connection that replaced another of the same name,
  // keep their registrations.
  std::vector<std::pair<uint32_t, uint32_t>> ended;
  std::lock_guard lock(clientsLock_);
  for (const auto& [peer, keys] : clients_) {
    for (const auto& [key, entry] : keys) {
      if (entry.connection == connection) {
        ended.emplace_back(entry.data->ProcessId(), entry.data->SinkId());
      }
    }
  }
  for (const auto& [processId, sinkId] : ended) EndClient(connection, processId, sinkId);
  return !ended.empty();
}

// --- online log ---------------------------------------------------------------------

size_t LogServer::SubscriberCount() const {
  std::lock_guard lock(subscribersLock_);
  size_t n = 0;
  for (const auto& [peer, keys] : subscribers_) n += keys.size();
  return n;
}

void LogServer::StartOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  std::lock_guard lock(subscribersLock_);
  subscribers_[sender->PeerAddress()][ClientKey(processId, sinkId)] = sender;
  subscriberCount_.store(SubscriberCount());
  std::lock_guard cache(headerLock_);
  for (const auto& [host, sources] : headers_) {
    for (const auto& [source, classes] : sources) {
      for (const auto& [cls, record] : classes) {
        if (!QueuePush(*sender, *record, sinkId)) return;
      }
    }
  }
}

void LogServer::StopOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  std::lock_guard lock(subscribersLock_);
  auto outer = subscribers_.find(sender->PeerAddress());
  if (outer == subscribers_.end()) return;
  outer->second.erase(ClientKey(processId, sinkId));
  if (outer->second.empty()) subscribers_.erase(outer);
  subscriberCount_.store(SubscriberCount());
}

bool LogServer::QueuePush(Connection& connection, const CLogRec& record, uint32_t sinkId) {
  auto stream = std::make_unique<CMemFile>(kPushStreamStep);
  const uint8_t id[4] = {kLogServiceId, 0, 0, 0};
  CLogNewOnlineData command(&record, sinkId);
  CD_CSerialize context(kProductVersion);
  try {
    stream->Write(id, sizeof id);
  } catch (const FileError&) {
    return false;
  }
  if (!ObjectToFile(*stream, &command, &context)) return false;
  connection.QueueMessage(std::move(stream));
  return true;
}

void LogServer::PushOnline(const CLogRec& record) {
  if (subscriberCount_.load(std::memory_order_relaxed) == 0) return;
  size_t limit = params_.Get(CSrvParam::kMaxBufferedRecs);
  std::lock_guard lock(subscribersLock_);
  for (const auto& [peer, keys] : subscribers_) {
    for (const auto& [key, connection] : keys) {
      // A viewer that does not read loses records rather than holding the writer.
      if (connection->QueuedMessages() >= limit) continue;
      QueuePush(*connection, record, static_cast<uint32_t>(key));
    }
  }
}

// --- header cache -------------------------------------------------------------------

void LogServer::UpdateHeaderCache(CLogRec& record) {
  CLogFieldArray& fields = record.Fields();
  // Most records describe an event only; they leave the cache alone.
  if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f->IsHeader(); })) {
    return;
  }
  std::lock_guard lock(headerLock_);
  const uint32_t cls = HeaderClassOf(record);
  for (size_t i = 0; i < fields.GetCount();) {
    CLogField& field = *fields.GetAt(i);
    if (!field.IsHeader()) {
      ++i;
      continue;
    }
    HeaderSources& sources = headers_[record.GetHost()];
    HeaderClasses& classes = sources[record.GetSourceId()];
    std::unique_ptr<CLogRec>& header = classes[cls];
    if (header == nullptr) {
      uint32_t kind = record.GetKind() == kRecordLog ? kRecordHeaderImage : record.GetKind();
      header = std::make_unique<CLogRec>(record.GetHost(), record.GetSourceId(), record.GetModule(),
                                         0, kind);
      header->SetVersion(record.GetVersion());
      header->SetThread(cls);
      header->SetTime(record.GetTime());
    }
    header->RemoveField(field.GetId());
    if (!field.IsText() || !field.IsEmptyText()) {
      header->AddField(fields.TakeAt(i));
      continue;
    }
    ++i;
    if (field.GetId() == kFieldIdSourceName) {
      sources.erase(record.GetSourceId());
      if (sources.empty()) headers_.erase(record.GetHost());
    }
  }
}

size_t LogServer::CachedHeaders(uint32_t host, uint64_t sourceId) const {
  std::lock_guard lock(headerLock_);
  auto h = headers_.find(host);
  if (h == headers_.end()) return 0;
  auto s = h->second.find(sourceId);
  return s == h->second.end() ? 0 : s->second.size();
}

void LogServer::ClearHeaderCacheForTesting() {
  std::lock_guard lock(headerLock_);
  headers_.clear();
}

// --- names --------------------------------------------------------------------------

void LogServer::ModuleNames(CStringArray& names) const {
  names.RemoveAll();
  for (std::u16string_view name : kModuleNames) names.Add(std::u16string(name));
}

std::u16string_view LogServer::ModuleName(uint32_t module) {
  return module < kModuleNames.size() ? kModuleNames[module] : std::u16string_view();
}

// The one instance, constructed before main.
LogServer gLogServer;
