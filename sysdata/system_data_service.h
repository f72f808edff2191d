// The system data service (service id 0): answers a station's requests for
// system information, password checks and runtime control.
//
// Threads: created and destroyed with the host; messages arrive on transport
// threads.
#ifndef SYSDATA_SYSTEM_DATA_SERVICE_H_
#define SYSDATA_SYSTEM_DATA_SERVICE_H_

#include "core/service_host.h"

class SystemDataService : public ServiceBase {
 public:
  explicit SystemDataService(ServiceHost* host);
  // Stops the log server: the host destroys this service last.
  ~SystemDataService() override;
};

#endif  // SYSDATA_SYSTEM_DATA_SERVICE_H_
