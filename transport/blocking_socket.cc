/*
 * Wraps the platform's socket calls in an object that owns one descriptor, and turns most failures
 * into a CBlockingSocketException carrying the operation's label and the error code. Create comes
 * first, followed by Bind, Listen and Accept on a server or Connect on a client. Send and Receive
 * wait for readiness with a time-out before they move data. The descriptor is atomic, so Cleanup
 * can take it out exactly once even if threads call it together.
 */
#include "transport/blocking_socket.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

ORV_IMPLEMENT_CLASS(CBlockingSocketException, CObject, kNoArchiveSchema)
ORV_IMPLEMENT_CLASS(CBlockingSocket, CObject, kNoArchiveSchema)

namespace {

// Call it directly after the failed operation, since another socket call in between could replace
// the error code.
[[noreturn]] void RaiseLast(const char16_t* label) {
  throw CBlockingSocketException(label, platform::LastSocketError());
}

}  // namespace

// --- errors ----------------------------------------------------------------------

std::u16string CBlockingSocketException::ErrorText() const {
  std::u16string text = message_ + u" error";
  // Code 0 marks failures without a system error: "Send timeout" gives "Send timeout error", while
  // "Bind" with code 98 gives "Bind error #98".
  if (error_ != 0) {
    text += u" #";
    text += platform::AnsiToWide(std::to_string(error_));
  }
  return text;
}

bool CBlockingSocketException::GetErrorMessage(char16_t* buffer, size_t maxChars) const {
  if (buffer == nullptr || maxChars == 0) return true;
  std::u16string text = ErrorText();
  // One place is kept for the terminating zero: with maxChars 5, "Bind error" is cut to "Bind".
  size_t n = std::min(text.size(), maxChars - 1);
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return true;
}

// --- CBlockingSocket -----------------------------------------------------------------

CBlockingSocket::~CBlockingSocket() { Cleanup(); }

void CBlockingSocket::Create(int type) {
  int fd = platform::OpenSocket(type);
  if (fd == kInvalid) RaiseLast(u"Create");
  socket_.store(fd);
}

void CBlockingSocket::Bind(const SockAddr& address) {
  if (!platform::BindSocket(socket_.load(), address.Endpoint())) RaiseLast(u"Bind");
}

void CBlockingSocket::Listen() {
  if (!platform::ListenOn(socket_.load())) RaiseLast(u"Listen");
}

void CBlockingSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probes) {
  platform::SetKeepAlive(socket_.load(), idleSeconds, intervalSeconds, probes);
}

void CBlockingSocket::SetNoDelay() { platform::SetNoDelay(socket_.load()); }

bool CBlockingSocket::Accept(CBlockingSocket& newSocket, SockAddr& address) {
  platform::Endpoint peer;
  int fd = platform::AcceptOn(socket_.load(), &peer);
  if (fd == kInvalid) {
    int error = platform::LastSocketError();
    // An interrupted wait is no error; the caller gets false, with both arguments untouched, and
    // may try again.
    if (error == platform::kSocketInterrupted) return false;
    throw CBlockingSocketException(u"Accept", error);
  }
  address = SockAddr(peer);
  // Releases whatever newSocket held before, as the store below would otherwise lose that
  // descriptor.
  newSocket.Cleanup();
  newSocket.socket_.store(fd);
  return true;
}

// The exchange leaves kInvalid behind, so a later call cannot close a number that the system has
// since given to another socket.
void CBlockingSocket::Cleanup() { platform::CloseSocket(socket_.exchange(kInvalid)); }

void CBlockingSocket::Shutdown() { platform::ShutdownSocket(socket_.load()); }

bool CBlockingSocket::Connect(const SockAddr& address, int timeoutSeconds) {
  return platform::ConnectSocket(socket_.load(), address.Endpoint(), timeoutSeconds);
}

// May send less than length; Write loops for callers that need all of it. The time-out is
// converted to milliseconds: 86400 s gives 86,400,000, well within an int.
int CBlockingSocket::Send(const void* data, int length, int timeoutSeconds) {
  int r = platform::WaitSocket(socket_.load(), true, timeoutSeconds * 1000);
  if (r < 0) RaiseLast(u"Send");
  if (r == 0) throw CBlockingSocketException(u"Send timeout", 0);
  // Never block inside send: the readiness wait above is the only wait.
  long sent = platform::SendSome(socket_.load(), data, static_cast<size_t>(length));
  if (sent < 0) RaiseLast(u"Send");
  return static_cast<int>(sent);
}

// The time-out applies to each Send, not to the whole, so a slow peer can stretch the call far
// beyond it. If a Send throws, the caller does not learn how much had already gone out.
int CBlockingSocket::Write(const void* data, int length, int timeoutSeconds) {
  const auto* p = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < length) done += Send(p + done, length - done, timeoutSeconds);
  return length;
}

bool CBlockingSocket::WaitReadable(int milliseconds) {
  if (!IsValid()) return false;
  int r = platform::WaitSocket(socket_.load(), false, milliseconds);
  if (r < 0) RaiseLast(u"Receive timeout");
  return r > 0;
}

// A time-out and an invalid socket both return 0, and a failed read is handed back as it is,
// whereas a failed wait throws.
int CBlockingSocket::Receive(void* buffer, int size, int timeoutSeconds) {
  if (!WaitReadable(timeoutSeconds * 1000)) return 0;
  return static_cast<int>(platform::ReceiveSome(socket_.load(), buffer, static_cast<size_t>(size)));
}

// After binding to port 0 this is how the port chosen by the system is found.
void CBlockingSocket::GetSockName(SockAddr& address) {
  platform::Endpoint local;
  if (!platform::LocalEndpoint(socket_.load(), &local)) RaiseLast(u"GetSockName");
  address = SockAddr(local);
}

SockAddr CBlockingSocket::GetHostByName(std::u16string_view name, uint16_t port) {
  int error = 0;
  std::optional<uint32_t> address = platform::LookUpIpv4(name, &error);
  // Uses the code the lookup itself reported, not the last socket error.
  if (!address) throw CBlockingSocketException(u"GetHostByName", error);
  return SockAddr(*address, port);
}
