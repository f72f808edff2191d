// A thin blocking wrapper over one TCP/IPv4 socket of the platform
// (platform/socket.h). Every wait is bounded by a readiness wait with a
// time-out; failures are raised as CBlockingSocketException naming the
// operation, with the socket layer's error number in the panel's numbering.
//
// One thread uses a socket; another may only call Shutdown on it, to make a
// blocked wait return. Sockets are created close-on-exec.
#ifndef TRANSPORT_BLOCKING_SOCKET_H_
#define TRANSPORT_BLOCKING_SOCKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/object.h"
#include "platform/socket.h"

// An IPv4 socket address.
class SockAddr {
 public:
  SockAddr() = default;  // any address, port 0
  SockAddr(uint32_t hostOrderAddress, uint16_t port) : endpoint_{hostOrderAddress, port} {}
  explicit SockAddr(platform::Endpoint endpoint) : endpoint_(endpoint) {}

  uint16_t Port() const { return endpoint_.port; }
  uint32_t HostOrderAddress() const { return endpoint_.address; }
  platform::Endpoint Endpoint() const { return endpoint_; }

 private:
  platform::Endpoint endpoint_;
};

using platform::SocketErrorNumber;

class CBlockingSocketException : public CObject {
  ORV_DECLARE_CLASS(CBlockingSocketException)
 public:
  CBlockingSocketException() = default;
  CBlockingSocketException(std::u16string message, int error)
      : error_(error), message_(std::move(message)) {}

  int error() const { return error_; }
  const std::u16string& message() const { return message_; }

  // "<label> error #<n>" or, for error 0, "<label> error"; at most
  // maxChars - 1 characters and a terminator.
  bool GetErrorMessage(char16_t* buffer, size_t maxChars) const;
  std::u16string ErrorText() const;

 private:
  int error_ = 0;
  std::u16string message_;
};

class CBlockingSocket : public CObject {
  ORV_DECLARE_CLASS(CBlockingSocket)
 public:
  static constexpr int kInvalid = platform::kNoSocket;

  CBlockingSocket() = default;
  ~CBlockingSocket() override;
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;

  void Create(int type = 1);
  void Bind(const SockAddr& address);
  // With the system's largest backlog.
  void Listen();
  // TCP keepalive probes after idleSeconds of silence, every intervalSeconds,
  // and the connection fails after `probes` unanswered ones. Never raises.
  void SetKeepAlive(int idleSeconds, int intervalSeconds, int probes);
  // Each write leaves at once (TCP_NODELAY). Never raises.
  void SetNoDelay();
  // False without raising when the wait was interrupted (error 10004).
  bool Accept(CBlockingSocket& newSocket, SockAddr& address);
  void Cleanup();
  // timeoutSeconds > 0 bounds the connect (a peer that never answers).
  bool Connect(const SockAddr& address, int timeoutSeconds = 0);
  int Send(const void* data, int length, int timeoutSeconds);
  int Write(const void* data, int length, int timeoutSeconds);
  bool WaitReadable(int milliseconds);
  // Bytes read; 0 when nothing arrived in time; -1 on error or peer close.
  int Receive(void* buffer, int size, int timeoutSeconds);
  void GetSockName(SockAddr& address);
  static SockAddr GetHostByName(std::u16string_view name, uint16_t port);

  // Ends both directions without closing, so that a thread blocked in a wait on
  // this socket returns; safe from another thread. Never raises.
  void Shutdown();
  int Handle() const { return socket_.load(); }
  bool IsValid() const { return socket_.load() != kInvalid; }

 private:
  std::atomic<int> socket_{kInvalid};
};

// Logs "Tamrix WINSOCK ERROR--<context> <error text>" under module 4.
void ReportSocketError(std::u16string_view context, const CBlockingSocketException& e);

#endif  // TRANSPORT_BLOCKING_SOCKET_H_
