// The service as the program puts it together: a host with the log server
// started on it (the log service and its closed-connection listener), the
// transport the connection string names, the system data service, the
// caller's services, and the administration commands as the file packets'
// component registrar. Tests build the same service through these calls.
//
// Threads: the owner's thread, as for ServiceHost.
#ifndef APP_SERVICE_ASSEMBLY_H_
#define APP_SERVICE_ASSEMBLY_H_

#include <memory>
#include <string_view>

#include "core/service_host.h"

class Transport;

// serverMode: the panel's role (true) or a client's.
std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::u16string_view connectionString,
                                             const ServiceHost::ExtraServices& extra = nullptr);
// Over a transport the caller made (a stand-in that needs no line or
// socket); null: no transport.
std::unique_ptr<ServiceHost> MakeServiceHost(bool serverMode, std::unique_ptr<Transport> transport,
                                             const ServiceHost::ExtraServices& extra = nullptr);

#endif  // APP_SERVICE_ASSEMBLY_H_
