// The service host the service fuzz targets deliver messages to: a device root
// in a temporary folder with a profile (small log limits, so the log files
// stay small) and a few project files, beside it a folder "outside" whose
// files carry a mark, and a host whose transport keeps what the services send
// instead of sending it. Made once per process; the log server runs on it.
//
// Threads: the fuzz thread; the log server's threads run beside it.
#ifndef FUZZ_CORE_FUZZ_HOST_H_
#define FUZZ_CORE_FUZZ_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/service_host.h"
#include "transport/tcp_transport.h"

class KeepingTransport;

class FuzzHost {
 public:
  // Written into every file outside the root; no answer may ever carry it.
  static constexpr char kOutsideMark[] = "ORVELA-FUZZ-OUTSIDE-MARK";

  struct Sent {
    std::u16string target;
    std::vector<uint8_t> bytes;  // service id and archived object
  };

  static FuzzHost& Get();
  ~FuzzHost();

  ServiceHost& Host() { return *host_; }
  // One message (the 4-byte service id, then `object`) as from sender.
  int Deliver(uint32_t serviceId, const uint8_t* object, size_t size, Connection* sender);
  // What the services sent since the last call.
  std::vector<Sent> TakeSent();
  // A connection that never connects, as a TCP sender with a serial of its own.
  std::unique_ptr<TcpConnection> NewConnection();

  // Puts the root's files back as they were at the start (the log folder's
  // LOG*.TXT files stay: the log server owns them).
  void RestoreRoot();
  // Aborts when anything beside the root changed, or a sent message does not
  // read back or carries the outside mark.
  void CheckOutside();
  void CheckSent(const std::vector<Sent>& sent);

  const std::string& RootDir() const { return root_; }

 private:
  FuzzHost();
  std::string Snapshot();

  std::string base_;
  std::string root_;
  std::string outsideAtStart_;
  std::unique_ptr<TcpTransport> tcp_;
  KeepingTransport* transport_ = nullptr;  // owned by host_
  std::unique_ptr<ServiceHost> host_;
};

#endif  // FUZZ_CORE_FUZZ_HOST_H_
