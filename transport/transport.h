// The connection string and the transport it names.
//
// Connection string: KEY=VALUE pairs, each ended by ";" (case-sensitive), e.g.
// "DEVICE=TCP/IP;PORT=1101;". Keys: HOST, PORT, BAUDRATE, TIMEOUT.
#ifndef TRANSPORT_TRANSPORT_H_
#define TRANSPORT_TRANSPORT_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/transport.h"

// The transport the connection string names: TCP/IP, else the serial line
// ("COM"), else none. Logs "Tamrix Info InitString:'<string>'" under module 4.
std::unique_ptr<Transport> CreateTransport(int serverMode, std::u16string_view connectionString);

// The text between "KEY=" (first occurrence, anywhere) and the next ";";
// def when the key is missing, unterminated or empty.
std::u16string GetConnectionValue(std::u16string_view connectionString, std::u16string_view key,
                                  std::u16string_view def);
// GetConnectionValue read as a signed decimal number (stops at the first
// non-digit; no digits give 0).
int GetConnectionInt(std::u16string_view connectionString, std::u16string_view key, int def);

#endif  // TRANSPORT_TRANSPORT_H_
