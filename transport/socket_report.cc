/*
 * Turns a socket exception into one log line: the caller's context, then the error text.
 */
#include "core/logging.h"
#include "orvelaTamrixLog/log_format.h"
#include "transport/blocking_socket.h"

void ReportSocketError(std::u16string_view context, const CBlockingSocketException& e) {
  char16_t text[200];
  e.GetErrorMessage(text, 200);
  LogText(kModuleTamrix, FormatText(u"Tamrix WINSOCK ERROR--%s %s", context, text));
}
