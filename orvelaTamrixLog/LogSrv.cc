#include "orvelaTamrixLog/LogSrv.h"

#include <array>
#include <stdexcept>

#include "core/collections.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogRec.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace {

constexpr std::array<std::u16string_view, kModuleNameCount> kModuleNames = {
    u"General", u"Net", u"Proxy", u"Db", u"Tamrix", u"Driver", u"Log", u""};

// The executable's file name without directory and extension.
std::u16string OwnProgramTitle() {
  std::string path = platform::ExecutablePath();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return platform::Utf8ToWide(name);
}

int OnLogServiceMessage(void* /*owner*/, CObject* /*object*/, bool* /*deleteObject*/,
                        TcpConnection* /*sender*/) {
  return 0;
}

}  // namespace

std::atomic<LogServer*> LogServer::instance_{nullptr};

LogServer::LogServer()
    : programTitle_(OwnProgramTitle()), processId_(platform::CurrentProcessId()) {
  LogServer* expected = nullptr;
  if (!instance_.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    throw std::logic_error("a second LogServer");
  }
}

LogServer::~LogServer() {
  Stop();
  // Producers that run during process exit find no instance and log nothing.
  LogServer* self = this;
  instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool LogServer::Start(ServiceHost* host) {
  ServiceHost* none = nullptr;
  if (!host_.compare_exchange_strong(none, host, std::memory_order_acq_rel)) return true;
  auto registration = std::make_unique<ServiceRegistration>(
      ServiceRegistration{kLogServiceId, this, &OnLogServiceMessage, nullptr});
  host->RegisterService(registration);  // a refusal is ignored
  return true;
}

bool LogServer::Stop() {
  host_.store(nullptr, std::memory_order_release);
  return true;
}

bool LogServer::ConnectionClosed(TcpConnection* /*connection*/) { return false; }

bool LogServer::IsLogged(uint32_t module, uint8_t level) const {
  return (params_.ModuleMask(module) & level) != 0;
}

void LogServer::LogText(uint32_t module, std::u16string_view text) {
  if (!IsLogged(module, kLevelText)) return;
  auto rec = std::make_unique<CLogRec>(*this, static_cast<uint8_t>(module), kLevelText);
  rec->AddField(CLogField::Make(kFieldIdDiagnostic, text));
  AddRecord(std::move(rec));
}

void LogServer::LogError(std::u16string_view text, const char* sourceFile, int line) {
  if (!IsLogged(kModuleGeneral, kLevelError)) return;
  auto rec = std::make_unique<CLogRec>(*this, kModuleGeneral, kLevelError);
  rec->AddField(CLogField::Make(kFieldIdDiagnostic, text));
  rec->AddField(CLogField::Make(kFieldIdSourceFile, sourceFile));
  rec->AddField(CLogField::Make(kFieldIdPlatform, "CE"));
  rec->AddField(CLogField::Make(kFieldIdSourceLine, int32_t{line}, kFieldDecimal));
  AddRecord(std::move(rec));
}

void LogServer::AddRecord(std::unique_ptr<CLogRec> record) {
  if (record == nullptr) return;
  size_t limit = params_.Get(CSrvParam::kMaxBufferedRecs);
  size_t count = buffer_.AddTail(std::move(record));
  if (count > limit) buffer_.TrimTo(limit);
  // Past half the limit the writer empties the buffer now rather than at its
  // next update time, so a burst is written instead of dropped.
  if (count > limit / 2) WakeWriter();
}

void LogServer::WakeWriter() { wakeRequests_.fetch_add(1, std::memory_order_relaxed); }

void LogServer::ModuleNames(CStringArray& names) const {
  names.RemoveAll();
  for (std::u16string_view name : kModuleNames) names.Add(std::u16string(name));
}

std::u16string_view LogServer::ModuleName(uint32_t module) {
  return module < kModuleNames.size() ? kModuleNames[module] : std::u16string_view();
}

// The one instance, constructed before main.
LogServer gLogServer;

bool IsLogged(uint32_t module, uint8_t level) {
  LogServer* server = LogServer::Instance();
  return server != nullptr && server->IsLogged(module, level);
}

void LogText(uint32_t module, std::u16string_view text) {
  if (LogServer* server = LogServer::Instance()) server->LogText(module, text);
}

void LogError(std::u16string_view text, const char* sourceFile, int line) {
  if (LogServer* server = LogServer::Instance()) server->LogError(text, sourceFile, line);
}
