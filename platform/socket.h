// TCP/IPv4 sockets and the wake event that interrupts a wait on one, as the
// transports need them. Descriptors are plain ints owned by the caller (the
// transport's CBlockingSocket closes them); kNoSocket stands for none.
// Failures return false or kNoSocket and leave their cause for
// LastSocketError, in the panel's socket numbering (ECONNRESET -> 10054).
//
// Threads: one thread uses a descriptor; another may only shut it down.
#ifndef PLATFORM_SOCKET_H_
#define PLATFORM_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr int kNoSocket = -1;

// The panel's number of the interrupted wait.
constexpr int kSocketInterrupted = 10004;

// An IPv4 address and port, host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// The panel's socket error number for an errno value; values without a
// counterpart are returned unchanged.
int SocketErrorNumber(int errnoValue);
// The cause of the calling thread's last failed call, in the panel's numbering.
int LastSocketError();
// Whether a failed accept may pass once descriptors or memory are free again.
bool IsTransientAcceptError(int error);
// The system's own words for an error in the panel's numbering.
std::string SocketErrorText(int error);
// Why a listening socket could not be had, as far as an operator can act on it.
enum class ListenFault { kOther, kAddressInUse, kAddressNotAvailable, kPermission };
ListenFault ClassifyListenError(int error);
// A dotted IPv4 address ("127.0.0.1"), host byte order; nothing for any other text.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// type: 1 for a stream socket. Close-on-exec.
int OpenSocket(int type);
void CloseSocket(int socket);
// Ends both directions without closing; a wait on the socket returns.
void ShutdownSocket(int socket);
// Binds with the address reusable, so that a restarted service gets its port
// back while old connections linger.
bool BindSocket(int socket, Endpoint local);
// With the system's largest backlog.
bool ListenOn(int socket);
// TCP keepalive probes after idleSeconds of silence, every intervalSeconds,
// failing after `probes` unanswered ones. Never fails.
void SetKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes);
// Sends each write at once instead of holding a small one back until the
// last is acknowledged. Never fails.
void SetNoDelay(int socket);
// The accepted descriptor, or kNoSocket.
int AcceptOn(int socket, Endpoint* peer);
// Retries interrupted calls; timeoutSeconds > 0 bounds the connect.
bool ConnectSocket(int socket, Endpoint remote, int timeoutSeconds = 0);
bool LocalEndpoint(int socket, Endpoint* local);

// Waits until the socket can be read (or written); 1 ready, 0 time-out,
// -1 failure. An interrupted wait is retried. milliseconds < 0: no limit.
int WaitSocket(int socket, bool forWrite, int milliseconds);
// Sends without blocking: the bytes sent, 0 when the socket takes none now,
// -1 on failure. Never raises SIGPIPE.
long SendSome(int socket, const void* data, size_t length);
// The bytes read, or -1 on failure or when the peer closed.
long ReceiveSome(int socket, void* buffer, size_t size);
// As ReceiveSome without blocking: 0 when nothing has arrived.
long ReceiveAvailable(int socket, void* buffer, size_t size);

// The first IPv4 address of the name; nullopt with *error set (the panel's
// lookup numbers, 11001 for an unknown host) when there is none.
std::optional<uint32_t> LookUpIpv4(std::u16string_view name, int* error);

// A counter another thread signals to end a wait early.
class WakeEvent {
 public:
  // Check IsValid: creating the event may fail (LastSocketError tells why).
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool IsValid() const { return handle_ >= 0; }
  // Any thread.
  void Signal();
  // Waits until the event is signalled or, when socket is not kNoSocket, the
  // socket can be read; consumes the signal. 0 or more: *socketReady tells
  // about the socket; -1 on failure (an interrupted wait counts as time-out).
  int Wait(int socket, int milliseconds, bool* socketReady);

 private:
  int handle_;
};

}  // namespace platform

#endif  // PLATFORM_SOCKET_H_
