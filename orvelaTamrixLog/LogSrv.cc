/*
 * Runs the one log server of the process: it turns texts, errors and finished records into buffer
 * entries and leaves writing, clients, disk clean-up and forwarding to helper objects. Plain lines
 * enter through LogText and record objects through AddRecord; both end in Bound, which keeps the
 * buffer within its limit and wakes the writer. The constructor links the helpers and installs the
 * log sink, Start loads the parameters and starts the writer, and Stop winds the helpers down in a
 * fixed order. The helpers work on the parameters, buffers and file store held here, so a change
 * of parameters has to reach the profile, the writer and the forwarder together.
 */
#include "orvelaTamrixLog/LogSrv.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cd_tools/profile.h"
#include "cd_tools/version_info.h"
#include "core/collections.h"
#include "core/connection.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_clients.h"
#include "orvelaTamrixLog/log_disk_checker.h"
#include "orvelaTamrixLog/log_forwarder.h"
#include "orvelaTamrixLog/log_header_cache.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_writer.h"
#include "platform/devicefs.h"
#include "platform/host_name.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "transport/blocking_socket.h"

namespace {

// The index is the module number, so the order must not change. The empty entry keeps its place:
// QueueStartRecords leaves it out, while ModuleNames hands it on so that positions in its list
// still equal module numbers.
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

constexpr char16_t kSection[] = u"SYS_REMOTE";
constexpr char16_t kDirectoryKey[] = u"LOGDirectory";
// The panel's directory for temporary files.
constexpr char16_t kTempDirectory[] = u"\\Temp";

// Module 3 gives "Modul3". LoadParams and SaveParams both build their keys here; a different
// spelling would no longer find the masks already stored.
std::u16string ModuleKey(size_t module) {
  return u"Modul" + platform::Utf8ToWide(std::to_string(module));
}

// The executable's file name without directory and extension.
std::u16string OwnProgramTitle() {
  std::string path = platform::ExecutablePath();
  // The directory goes first, so a dot in a folder name cannot cut the title: "/app.v2/panel.exe"
  // gives "panel". Only the last extension goes ("a.b.exe" gives "a.b"), and a name that starts
  // with its only dot stays whole.
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return platform::Utf8ToWide(name);
}

// Returns 0 for an object that is not a log command and for a command that ExecuteLogCommand
// reports as not executed, otherwise 1.
int OnLogServiceMessage(void* /*owner*/, CObject* object, bool* deleteObject, Connection* sender) {
  auto* command = dynamic_cast<CLogCmd*>(object);
  if (command == nullptr) return 0;
  return ExecuteLogCommand(*command, LogServer::Instance()->Host(), deleteObject, sender) ? 1 : 0;
}

}  // namespace

// Null until a constructor claims it and again after the destructor, so code that can run at those
// times has to test it, as RecordsKept does.
std::atomic<LogServer*> LogServer::instance_{nullptr};

// Without a server there is no parameter to ask, and the largest size_t stands for no limit.
size_t LogServer::RecordsKept() {
  LogServer* server = Instance();
  if (server == nullptr) return std::numeric_limits<size_t>::max();
  return server->Params().Get(CSrvParam::kMaxBufferedRecs);
}

// Members are initialised in the order the class declares them, not in the order written here.
// headers_ must therefore stay declared before clients_, and headers_, clients_, checker_ and
// forwardSettings_'s neighbours passed to writer_ before writer_, because the arguments
// dereference them.
LogServer::LogServer()
    : programTitle_(OwnProgramTitle()),
      processId_(platform::CurrentProcessId()),
      headers_(std::make_unique<LogHeaderCache>()),
      clients_(std::make_unique<LogClients>(
          *headers_, [this](std::unique_ptr<CLogRec> record) { AddRecord(std::move(record)); })),
      checker_(std::make_unique<LogDiskChecker>(params_, store_)),
      forwarder_(std::make_unique<LogForwarder>()),
      forwardSettings_(std::make_unique<LogForwardSettings>()),
      writer_(std::make_unique<LogWriter>(params_, buffer_, spent_, *headers_, *clients_, *checker_,
                                          *this, store_)) {
  // The slot is claimed only while it is null. A second server throws here, before it touches the
  // sink or the load hook, so those of the first stay in place; its destructor does not run
  // either.
  LogServer* expected = nullptr;
  if (!instance_.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    throw std::logic_error("a second LogServer");
  }
  // The checker is built before the writer and can get these hooks only now. They look at writer_
  // when called, not when set.
  checker_->SetWriterHooks([this] { return writer_->CurrentFile(); },
                           [this] { writer_->StartNewFile(); });
  writer_->SetForwarder(forwarder_.get());
  buffer_.SetSpent(&spent_);
  // From here on producers can reach this object, so the forwarder and the spent list are
  // connected first.
  InstallLogSink(this);
  SetRecordsKeptOnLoad(&LogServer::RecordsKept);
}

LogServer::~LogServer() {
  Stop();
  // Producers that run during process exit find no sink and log nothing.
  RemoveLogSink(this);
  SetRecordsKeptOnLoad(nullptr);
  // The exchange needs a variable to compare with, and it clears the slot only if this object is
  // the one in it.
  LogServer* self = this;
  instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

// --- start and stop -------------------------------------------------------------

bool LogServer::Start(ServiceHost* host) {
  // The first call puts its host in the empty slot; a further call finds it taken and returns true
  // without registering twice. Stop empties the slot, after which Start works again. The host must
  // not be null.
  ServiceHost* none = nullptr;
  if (!host_.compare_exchange_strong(none, host, std::memory_order_acq_rel)) return true;
  // Comes before LoadParams, which passes the host name on to the forwarder, and before the start
  // records, which carry the own address.
  LookUpOwnAddress();
  auto registration = std::make_unique<ServiceRegistration>(
      ServiceRegistration{kLogServiceId, this, &OnLogServiceMessage, nullptr});
  host->RegisterService(registration);  // a refusal is ignored
  host->AddClosedListener([this](Connection* connection) { ConnectionClosed(connection); });
  // The parameters come before the writer, which needs the directory and limits, and before the
  // start records, which are queued only if the loaded module mask lets them through.
  if (!writer_->IsRunning()) {
    LoadParams();
    writer_->Start();
    QueueStartRecords();
  }
  return true;
}

void LogServer::LookUpOwnAddress() {
  // The host name is resolved once and kept; an override replaces it for the lookup without
  // overwriting it.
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

  auto names = std::make_unique<CLogRec>(OwnAddress(), LogClientKey(processId_, 0), kModuleTamrix,
                                         kLevelText, kRecordServerInfo);
  // The field id is the module number plus one: "General" goes out as field 1 and "Log" as field
  // 7. Skipping an empty name does not shift the ids after it.
  for (size_t i = 0; i < kModuleNames.size(); ++i) {
    if (kModuleNames[i].empty()) continue;
    names->AddField(CLogField::Make(static_cast<uint16_t>(i + 1), kModuleNames[i], kFieldHeader));
  }
  QueueServerInfo(kHeaderClassModuleNames, std::move(names));

  auto param = std::make_unique<CLogRec>(OwnAddress(), LogClientKey(processId_, 0), kModuleTamrix,
                                         kLevelText, kRecordServerInfo);
  param->AddField(CLogField::Make(1024, "GetSetSrvParam", kFieldHeader));
  QueueServerInfo(kHeaderClassServerParam, std::move(param));
}

void LogServer::QueueServerInfo(uint32_t headerClass, std::unique_ptr<CLogRec> record) {
  if (!IsLogged(kModuleTamrix, kLevelText)) return;
  // The header class travels in the record's thread value, so it is set before AddRecord takes the
  // record over.
  record->SetThread(headerClass);
  AddRecord(std::move(record));
}

// The closing record is queued only while a host is set, so a server never started, or stopped a
// second time by the destructor, adds none. It must be queued before the writer stops, or it would
// miss the last flush.
bool LogServer::Stop() {
  if (Host() != nullptr && IsLogged(kModuleTamrix, kLevelText)) {
    auto rec = std::make_unique<CLogRec>(Origin(), kModuleTamrix, kLevelText);
    rec->AddField(CLogField::Make(kFieldIdSourceName, programTitle_));
    rec->AddField(CLogField::Make(49, "Logserver stopped."));
    AddRecord(std::move(rec));
  }
  // The writer writes everything buffered before it ends, and releases the
  // callers of FlushNow.
  writer_->Stop();
  checker_->Stop();
  // What the writer's last flush handed over goes into the queue first.
  forwarder_->Stop();
  // The writer works with the spent list and the clients, so both are emptied only once it has
  // ended.
  spent_.Clear();
  clients_->Clear();
  host_.store(nullptr, std::memory_order_release);
  return true;
}

// --- writer ---------------------------------------------------------------------

bool LogServer::Flush() { return writer_->Flush(); }

void LogServer::FlushNow() { writer_->FlushNow(); }

bool LogServer::IsWriterRunning() const { return writer_->IsRunning(); }

uint64_t LogServer::WakeRequests() const { return writer_->WakeRequests(); }

std::u16string LogServer::CurrentFile() const { return writer_->CurrentFile(); }

std::u16string LogServer::NewFileName() const { return writer_->NewFileName(); }

void LogServer::CheckDisk(WorkerThread* runner) { checker_->CheckDisk(runner); }

void LogServer::SetFileStoreForTesting(LogFileStore* store) {
  // Null brings back the device store. The writer and the checker are each told, or one would go
  // on with the store before.
  store_ = store != nullptr ? store : &device_;
  writer_->SetStore(store_);
  checker_->SetStore(store_);
}

// --- records ----------------------------------------------------------------------

bool LogServer::IsLogged(uint32_t module, uint8_t level) const {
  // A level is a bit in the module's mask: mask 5 lets level 4 through (5 & 4 = 4) but not level
  // 2, and mask 0 silences the module.
  return (params_.ModuleMask(module) & level) != 0;
}

void LogServer::LogText(uint32_t module, std::u16string_view text) {
  if (!IsLogged(module, kLevelText)) return;
  // No record object: the buffer keeps the line and the text.
  LogTextHead head;
  // Time and thread are taken here, in the caller, so they tell when and where the text was logged
  // and not when it was written.
  head.time = LogRecordNow();
  head.host = OwnAddress();
  head.processId = processId_;
  head.thread = platform::CurrentThreadId();
  head.module = static_cast<uint8_t>(module);
  head.level = kLevelText;
  head.fieldId = kFieldIdDiagnostic;
  Bound(buffer_.AddText(head, text));
}

void LogServer::LogError(std::u16string_view text, const char* sourceFile, int line) {
  // Errors count as module General whoever reports them, so that module's mask alone decides
  // whether they are kept.
  if (!IsLogged(kModuleGeneral, kLevelError)) return;
  auto rec = std::make_unique<CLogRec>(Origin(), kModuleGeneral, kLevelError);
  rec->AddField(CLogField::Make(kFieldIdDiagnostic, text));
  rec->AddField(CLogField::Make(kFieldIdSourceFile, sourceFile));
  rec->AddField(CLogField::Make(kFieldIdPlatform, "CE"));
  rec->AddField(CLogField::Make(kFieldIdSourceLine, int32_t{line}, kFieldDecimal));
  AddRecord(std::move(rec));
}

// Takes ownership; null is ignored. Each new record also asks for one deletion from spent_, which
// spreads that work over the producers.
void LogServer::AddRecord(std::unique_ptr<CLogRec> record) {
  if (record == nullptr) return;
  spent_.DeleteOne();
  Append(std::move(record));
}

void LogServer::Append(std::unique_ptr<CLogRec> record) {
  Bound(buffer_.AddTail(std::move(record)));
}

// count is the buffer's length after the addition. With a limit of 1000, the 501st entry wakes the
// writer, and the 1001st has the buffer trimmed to 1000 and wakes it too. A limit of 0 trims and
// wakes at every entry.
void LogServer::Bound(size_t count) {
  size_t limit = params_.Get(CSrvParam::kMaxBufferedRecs);
  if (count > limit) buffer_.TrimTo(limit);
  // Past half the limit the writer empties the buffer now rather than at its
  // next update time, so a burst is written instead of dropped.
  if (count > limit / 2) writer_->Wake();
}

// --- clients and the online log ---------------------------------------------------------

bool LogServer::RegisterClient(Connection* sender, std::u16string_view clientName,
                               uint32_t processId, uint32_t sinkId) {
  return clients_->Register(sender, clientName, processId, sinkId);
}

bool LogServer::EndClient(Connection* sender, uint32_t processId, uint32_t sinkId) {
  return clients_->End(sender, processId, sinkId);
}

void LogServer::ListClients(CCliInfoArray& clients) { clients_->List(clients); }

size_t LogServer::ClientCount() const { return clients_->ClientCount(); }

bool LogServer::ConnectionClosed(Connection* connection) {
  return clients_->ConnectionClosed(connection);
}

size_t LogServer::SubscriberCount() const { return clients_->SubscriberCount(); }

void LogServer::StartOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  clients_->StartOnline(sender, processId, sinkId);
}

void LogServer::StopOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  clients_->StopOnline(sender, processId, sinkId);
}

size_t LogServer::CachedHeaders(uint32_t host, uint64_t sourceId) const {
  return headers_->Count(host, sourceId);
}

void LogServer::ClearHeaderCacheForTesting() { headers_->Clear(); }

// --- parameters ---------------------------------------------------------------------

void LogServer::LoadParams() {
  // Held until the directory is set and created, so that whoever takes the same lock does not meet
  // a half-loaded set.
  auto lock = params_.Lock();
  // All numbers from one look at the profile: read one by one, they cost a
  // resolution and a stat of the file each, forty times at every start.
  std::vector<std::u16string> moduleKeys;
  moduleKeys.reserve(kLogModuleCount);
  for (size_t m = 0; m < kLogModuleCount; ++m) moduleKeys.push_back(ModuleKey(m));
  std::vector<ProfileInt> entries;
  // The server values come first and the module masks after them, so the mask of module m is entry
  // kValueCount + m. The loops that read the results back rely on this layout.
  entries.reserve(CSrvParam::kValueCount + kLogModuleCount);
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    entries.push_back(
        {CSrvParam::ProfileKey(value), static_cast<int>(CSrvParam::DefaultValue(value))});
  }
  // The default mask is 0: a module without a key in the profile logs nothing.
  for (const std::u16string& key : moduleKeys) entries.push_back({key, 0});
  ProfileGetInts(kSection, entries, kProfileFileName);
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    params_.Set(static_cast<CSrvParam::Value>(v), static_cast<uint32_t>(entries[v].value));
  }
  for (size_t m = 0; m < kLogModuleCount; ++m) {
    // Only the low eight bits of the number are kept: 257 in the profile becomes mask 1.
    params_.SetModuleMask(static_cast<uint32_t>(m),
                          static_cast<uint8_t>(entries[CSrvParam::kValueCount + m].value));
  }
  std::u16string dir = ProfileGetText(kSection, kDirectoryKey, u"",
                                      static_cast<int>(kLogMaxPath) + 1, kProfileFileName);
  if (dir.empty()) {
    dir = platform::ApplicationDirectory() + u"LOG";
  } else if (dir.back() == u'\\') {
    // Names are appended with their own backslash: "\Flash\Log\" is kept as "\Flash\Log", and the
    // forwarder's queue folder becomes "\Flash\Log\FORWARD".
    dir.pop_back();
  }
  params_.SetLogDirectory(dir);
  writer_->OnParamsLoaded();
  store_->CreateDirectoryLevel(dir);
  // Released first, so that the lock is not held while the forward settings are read and the
  // forwarder is configured.
  lock.unlock();
  ApplyForwardSettings();
}

// Runs after each load and each accepted change of the parameters, because the queue folder lies
// below the log directory and has to move with it.
void LogServer::ApplyForwardSettings() {
  std::u16string problems;
  // Values that were not understood are only reported; the settings returned are applied all the
  // same.
  LogForwardSettings settings = ReadForwardSettings(&problems);
  if (!problems.empty()) {
    LogText(kModuleLog,
            u"Log forwarding: values of section LOGFORWARD not understood: " + problems);
  }
  LogForwardSource source;
  source.stationName =
      platform::WideToUtf8(hostNameOverride_.empty() ? hostName_ : hostNameOverride_);
  source.programTitle = platform::WideToUtf8(programTitle_);
  source.origin = Origin();
  source.queueFolder = params_.LogDirectory() + u"\\FORWARD";
  {
    // Guards just the copy that ForwardSettings hands out; the forwarder is configured after the
    // lock is released.
    std::lock_guard lock(forwardSettingsLock_);
    *forwardSettings_ = settings;
  }
  forwarder_->Configure(settings, source);
}

LogForwardStatus LogServer::ForwardStatus() const { return forwarder_->Status(); }

LogForwardSettings LogServer::ForwardSettings() const {
  std::lock_guard lock(forwardSettingsLock_);
  return *forwardSettings_;
}

void LogServer::SaveParams() {
  // Works from a copy, so the slow profile writes see one consistent set while the live parameters
  // may change.
  CSrvParam copy;
  GetServerParams(copy);
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    ProfileWriteInt(kSection, CSrvParam::ProfileKey(value), static_cast<int>(copy.Get(value)),
                    kProfileFileName);
  }
  for (size_t m = 0; m < kLogModuleCount; ++m) {
    ProfileWriteInt(kSection, ModuleKey(m), copy.ModuleMask(static_cast<uint32_t>(m)),
                    kProfileFileName);
  }
  std::u16string dir = copy.LogDirectory();
  ProfileWriteString(kSection, kDirectoryKey, dir, kProfileFileName);
  store_->CreateDirectoryLevel(dir);
}

std::u16string LogServer::LogDirectory() const { return params_.LogDirectory(); }

void LogServer::GetServerParams(CSrvParam& target) { target.Assign(params_); }

bool LogServer::SetServerParams(const CSrvParam& source) {
  // The profile keeps the directory for the next start: one it could not hold
  // exactly would be another directory then, or break the profile's lines.
  if (!ProfileHoldsExactly(source.LogDirectory())) {
    LogText(kModuleLog,
            u"Log parameters refused: the log directory holds a character the profile "
            u"cannot keep (a line break, NUL, bracket or one above U+00FF)");
    return false;
  }
  {
    // A refused directory has returned before this point with nothing changed.
    auto lock = params_.Lock();
    params_.Assign(source);
    if (params_.LogDirectory().empty())
      params_.SetLogDirectory(std::u16string(kTempDirectory) + u"\\LOG");
    // Asked for under the same lock as the new values, so that the log goes on in a new file in
    // the new directory; the wake makes the writer act now and not at its next update time.
    writer_->StartNewFile();
    writer_->Wake();
  }
  // Reads the parameters back, so an empty directory is stored as its substitute "\Temp\LOG".
  // LoadParams would otherwise replace it with the program's own LOG folder at the next start.
  SaveParams();
  ApplyForwardSettings();
  return true;
}

// --- names --------------------------------------------------------------------------

void LogServer::ModuleNames(CStringArray& names) const {
  names.RemoveAll();
  for (std::u16string_view name : kModuleNames) names.Add(std::u16string(name));
}

std::u16string_view LogServer::ModuleName(uint32_t module) {
  // A number past the table gives an empty name, just like the unnamed entry, so callers cannot
  // tell the two apart.
  return module < kModuleNames.size() ? kModuleNames[module] : std::u16string_view();
}

// The one instance, constructed before main.
LogServer gLogServer;
