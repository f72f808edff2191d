#include "app/service_assembly.h"

#include <cstdio>
#include <functional>
#include <optional>

#include "admin/component_commands.h"
#include "cd_tools/backup_file.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_forwarder.h"
#include "platform/clock.h"
#include "sysdata/folder_listing_service.h"
#include "sysdata/forward_status.h"
#include "sysdata/system_data_service.h"
#include "transport/transport.h"

namespace {

// The log server starts before the transport exists, so that the transport's
// first log text (its connection string) is kept, and stops once every
// service that logs is gone.
std::unique_ptr<ServiceHost> StartHostWithLog(bool serverMode) {
  SetComponentRegistrar(&RegisterComponentFile);
  auto host = std::make_unique<ServiceHost>(serverMode);
  // Without a log server the host is still built and simply runs unlogged.
  if (LogServer* log = LogServer::Instance()) {
    log->Start(host.get());
    host->AtShutdown([log] { log->Stop(); });
  }
  return host;
}

uint32_t Clamped(uint64_t count) {
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

std::string UtcText(platform::FileTime time) {
  platform::SystemTime t = platform::FileTimeToSystemTime(time);
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{t.year},
                unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                unsigned{t.second});
  return text;
}

// The log server's forwarder as a station's status request reports it.
std::optional<ForwardStatusReport> LogForwardReport() {
  LogServer* log = LogServer::Instance();
  if (log == nullptr) return std::nullopt;
  const LogForwardSettings settings = log->ForwardSettings();
  const LogForwardStatus status = log->ForwardStatus();
  ForwardStatusReport report;
  report.enabled = settings.Enabled();
  report.host = settings.host;
  report.port = settings.port;
  switch (settings.transport) {
    case platform::LinkKind::kTcp:
      report.transport = "TCP";
      break;
    case platform::LinkKind::kTls:
      report.transport = "TLS";
      break;
    case platform::LinkKind::kUdp:
      report.transport = "UDP";
      break;
  }
  report.caFile = settings.caFile;
  report.facility = settings.facility;
  report.levels = settings.levels;
  report.modules = settings.modules;
  report.queueMiB = settings.queueMiB;
  report.connected = status.connected;
  report.waiting = Clamped(status.waiting);
  report.dropped = Clamped(status.dropped);
  report.sent = Clamped(status.sent);
  report.lastError = status.lastError;
  if (!status.lastError.empty() && status.lastErrorTime != 0) {
    report.lastErrorTime = UtcText(status.lastErrorTime);
  }
  return report;
}

void StartServices(ServiceHost& host, std::unique_ptr<Transport> transport,
                   const ServiceHost::ExtraServices& extra) {
  host.AdoptService(std::make_unique<SystemDataService>(&host));
  host.AdoptService(std::make_unique<FolderListingService>(&host, &LogForwardReport));
  if (extra) extra(host);
  host.Start(std::move(transport));
}

}  // namespace

std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::u16string_view connectionString,
                                             const ServiceHost::ExtraServices& extra) {
  std::unique_ptr<ServiceHost> host = StartHostWithLog(serverMode);
  // The transport is created only now, after the log server has started.
  StartServices(*host, CreateTransport(serverMode ? 1 : 0, connectionString), extra);
  return host;
}

std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::unique_ptr<Transport> transport,
                                             const ServiceHost::ExtraServices& extra) {
  std::unique_ptr<ServiceHost> host = StartHostWithLog(serverMode);
  StartServices(*host, std::move(transport), extra);
  return host;
}
