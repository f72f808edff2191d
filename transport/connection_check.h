// What is wrong with a connection string before anything is served on it, in
// words an operator can act on. The transports take any text (a string that
// names no device gives no transport, PORT=abc reads as 0); the program and
// the dialog refuse what cannot work, so that a typing error is neither
// stored nor left to show up only as a silent service.
#ifndef TRANSPORT_CONNECTION_CHECK_H_
#define TRANSPORT_CONNECTION_CHECK_H_

#include <string>
#include <string_view>

// Empty when the string names a device with values it can use; otherwise the
// first fault found, e.g. "PORT 99999 is outside 1-65535".
std::string ConnectionStringFault(std::u16string_view connectionString);

#endif  // TRANSPORT_CONNECTION_CHECK_H_
