#include "app/service_assembly.h"

#include <functional>

#include "admin/component_commands.h"
#include "cd_tools/backup_file.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "sysdata/folder_listing_service.h"
#include "sysdata/system_data_service.h"
#include "transport/transport.h"

namespace {

// The log server starts before the transport exists, so that the transport's
// first log text (its connection string) is kept, and stops once every
// service that logs is gone.
std::unique_ptr<ServiceHost> StartHostWithLog(bool serverMode) {
  SetComponentRegistrar(&RegisterComponentFile);
  auto host = std::make_unique<ServiceHost>(serverMode);
  if (LogServer* log = LogServer::Instance()) {
    log->Start(host.get());
    host->AtShutdown([log] { log->Stop(); });
  }
  return host;
}

void StartServices(ServiceHost& host, std::unique_ptr<Transport> transport,
                   const ServiceHost::ExtraServices& extra) {
  host.AdoptService(std::make_unique<SystemDataService>(&host));
  host.AdoptService(std::make_unique<FolderListingService>(&host));
  if (extra) extra(host);
  host.Start(std::move(transport));
}

}  // namespace

std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::u16string_view connectionString,
                                             const ServiceHost::ExtraServices& extra) {
  std::unique_ptr<ServiceHost> host = StartHostWithLog(serverMode);
  StartServices(*host, CreateTransport(serverMode ? 1 : 0, connectionString), extra);
  return host;
}

std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::unique_ptr<Transport> transport,
                                             const ServiceHost::ExtraServices& extra) {
  std::unique_ptr<ServiceHost> host = StartHostWithLog(serverMode);
  StartServices(*host, std::move(transport), extra);
  return host;
}
