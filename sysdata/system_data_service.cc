#include "sysdata/system_data_service.h"

#include "orvelaTamrixLog/LogSrv.h"

SystemDataService::SystemDataService(ServiceHost* host) : ServiceBase(host, kSystemDataServiceId) {}

SystemDataService::~SystemDataService() {
  if (LogServer* log = LogServer::Instance()) log->Stop();
}
