/*
 * Chooses the transport from markers found anywhere in the connection string and passes it the
 * whole string with the loaded limits.
 */
#include "core/logging.h"
#include "orvelaTamrixLog/log_format.h"
#include "transport/limits.h"
#include "transport/serial_transport.h"
#include "transport/tcp_transport.h"
#include "transport/transport.h"

std::unique_ptr<Transport> CreateTransport(int serverMode, std::u16string_view connectionString) {
  LogText(kModuleTamrix, FormatText(u"Tamrix Info InitString:'%s'", connectionString));
  // Tested before "COM", so "DEVICE=TCP/IP;HOST=COMPUTER;" still selects TCP.
  if (connectionString.find(u"TCP/IP") != std::u16string_view::npos) {
    return std::make_unique<TcpTransport>(serverMode, std::u16string(connectionString),
                                          LoadTransportLimits());
  }
  if (connectionString.find(u"COM") != std::u16string_view::npos) {
    return std::make_unique<SerialTransport>(serverMode, std::u16string(connectionString),
                                             LoadTransportLimits());
  }
  // Neither marker matched, as with lower-case "tcp/ip"; the caller must check for null.
  return nullptr;
}
