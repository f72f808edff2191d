// Whether the service serves stations and, when it does not, why: the one
// answer that the program's exit status, the dialog's status line and the log
// all read, so none of them can claim a service that is not there.
#ifndef CORE_SERVING_STATUS_H_
#define CORE_SERVING_STATUS_H_

#include <string>

enum class ServeCause {
  kNone,            // serving
  kNoDevice,        // the connection string names neither TCP/IP nor a serial port
  kBadConnection,   // a value of the connection string cannot be used
  kPortInUse,       // another program holds the TCP port
  kAddressNotHere,  // the listening address is not one of this machine's
  kNoSuchDevice,    // no serial device behind the port
  kDeviceBusy,      // another program holds the serial device
  kPermission,      // the system refused access (port below 1024, device rights)
  kLineLost,        // the serial line hung up and is being opened again
  kStopped,         // not started, or stopped
  kOther,           // anything else; detail says what the system reported
};

struct ServingStatus {
  bool serving = false;
  ServeCause cause = ServeCause::kStopped;
  // What is or would be served, as a person names it: "TCP port 1101 on all
  // addresses", "COM1 (/dev/ttyS0) at 115200 bit/s". Empty without a device.
  std::string where;
  // The system's own words, or what is wrong with the connection string.
  std::string detail;
  // A serial line serves one station, a TCP port many.
  bool serialLine = false;
};

// One sentence without a final stop: "serving stations on TCP port 1101 on
// all addresses" or "not serving on TCP port 1101: the port is in use by
// another program".
std::string DescribeServingStatus(const ServingStatus& status);

#endif  // CORE_SERVING_STATUS_H_
