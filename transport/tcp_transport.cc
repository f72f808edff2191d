#include "transport/tcp_transport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "core/logging.h"
#include "orvelaTamrixLog/log_format.h"
#include "platform/crypto_module.h"
#include "platform/host_name.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "transport/identification.h"
#include "transport/tls_identity.h"

namespace {

// Messages up to this size are framed together into one write; a larger one
// goes out in its own chunks.
constexpr size_t kGatherPayload = 4096;

// Pause before accepting again after the system ran out of descriptors or memory.
constexpr int kAcceptBackoffMs = 100;
// A named station may stay silent for hours; these find a peer that is gone
// (about two minutes) without a byte of the protocol.
constexpr int kKeepAliveIdleSeconds = 60;
// A silent peer is given up after 60 s of idling and 6 probes 10 s apart: 60 + 6 * 10 = 120 s.
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
// Most bytes of a payload received in one call: a 64 MiB file in pieces of a
// frame chunk would cost two thousand passes.
constexpr size_t kDirectReceiveBytes = 1024 * 1024;

void Log(std::u16string_view text) { LogText(kModuleTamrix, text); }

ServeCause CauseOfListenError(int error) {
  switch (platform::ClassifyListenError(error)) {
    case platform::ListenFault::kAddressInUse:
      return ServeCause::kPortInUse;
    case platform::ListenFault::kAddressNotAvailable:
      return ServeCause::kAddressNotHere;
    case platform::ListenFault::kPermission:
      return ServeCause::kPermission;
    case platform::ListenFault::kOther:
      break;
  }
  return ServeCause::kOther;
}

// Serials of connections; never reused within a process.
std::atomic<uint64_t> gConnectionSerial{0};

}  // namespace

// --- TcpConnection ---------------------------------------------------------------

TcpConnection::TcpConnection(TcpTransport& transport, bool isListener, bool tls)
    : transport_(transport),
      isListener_(isListener),
      tls_(tls),
      serial_(++gConnectionSerial),
      lifetime_(std::make_shared<char>(0)),
      frames_(transport.Limits().maxPayload) {
  thread_.SetName(u"ServerListenProc");
  if (!wake_.IsValid()) throw CBlockingSocketException(u"Create", platform::LastSocketError());
  thread_.SetWakeHook([this] {
    SignalWake();
    if (!thread_.IsRunning()) {
      std::lock_guard lock(socketLock_);
      socket_.Shutdown();
    }
  });
  if (isListener_ && !SetupListener() && setupError_ == 0) setupError_ = -1;
}

// The thread is joined first, so that nothing else works on the socket, the frames or the queue
// below. UpdateHeldBytes after Reset takes this connection's share out of the transport's total,
// so the transport must outlive its connections.
TcpConnection::~TcpConnection() {
  EndThread();
  ShutdownSocket();
  frames_.Reset();
  UpdateHeldBytes();
  while (!sendQueue_.IsEmpty()) delete static_cast<CMemFile*>(sendQueue_.RemoveHead());
}

bool TcpConnection::SetupListener() {
  try {
    address_ =
        SockAddr(transport_.ListenAddress(), tls_ ? transport_.TlsPort() : transport_.Port());
    socket_.Create(1);
    socket_.Bind(address_);
    socket_.Listen();
    socket_.GetSockName(address_);
    return StartThread();
  } catch (const CBlockingSocketException& e) {
    ReportSocketError(u"Tamrix Init", e);
    setupError_ = e.error();
    ShutdownSocket();
    return false;
  }
}

bool TcpConnection::StartThread() { return thread_.Start(&TcpConnection::ThreadProc, true, this); }

void TcpConnection::EndThread() { thread_.Stop(WorkerThread::kInfinite); }

std::u16string TcpConnection::GetName() const {
  std::lock_guard lock(nameLock_);
  return name_;
}

void TcpConnection::SignalWake() { wake_.Signal(); }

bool TcpConnection::QueueMessage(std::unique_ptr<CMemFile> stream) {
  if (!Enqueue(std::move(stream))) return false;
  // The connection's own thread sends right after the handler that queued it.
  if (std::this_thread::get_id() != threadId_) SignalWake();
  return true;
}

bool TcpConnection::QueueMessages(std::vector<std::unique_ptr<CMemFile>>& streams) {
  bool all = true;
  for (auto& stream : streams) all = Enqueue(std::move(stream)) && all;
  bool any = !streams.empty();
  streams.clear();
  if (any && std::this_thread::get_id() != threadId_) SignalWake();
  return all;
}

bool TcpConnection::Enqueue(std::unique_ptr<CMemFile> stream) {
  if (closeReason_.load() != CloseReason::kNone) return false;  // closing: nothing more is sent
  uint64_t size = stream->GetLength();
  uint64_t before = queuedBytes_.fetch_add(size);
  // One message is always taken, however large; more wait only within the limit.
  if (before > 0 && before + size > transport_.Limits().maxSendQueueBytes) {
    queuedBytes_ -= size;
    RequestClose(CloseReason::kSendQueue);
    return false;
  }
  sendQueue_.AddTail(stream.release());
  return true;
}

// Callable from any thread, also with lock_ held, since it takes only socketLock_. The exchange
// lets the first reason win and makes later calls do nothing. The closing itself is left to the
// connection's own thread, which finds the reason in ClosedOnRequest.
void TcpConnection::RequestClose(CloseReason reason) {
  CloseReason none = CloseReason::kNone;
  if (!closeReason_.compare_exchange_strong(none, reason)) return;
  SignalWake();
  // A thread blocked writing to a station that does not read returns at once.
  std::lock_guard lock(socketLock_);
  socket_.Shutdown();
}

// Runs on the connection's own thread. True means that the connection has been closed here and the
// current pass must end.
bool TcpConnection::ClosedOnRequest() {
  CloseReason reason = closeReason_.load();
  if (reason == CloseReason::kNone) return false;
  const auto& limits = transport_.Limits();
  switch (reason) {
    case CloseReason::kSendQueue:
      Log(FormatText(u"Tamrix Client:%s send queue above %u bytes, Connection closed", Describe(),
                     limits.maxSendQueueBytes));
      break;
    case CloseReason::kPendingBytes:
      Log(
          FormatText(u"Tamrix Client:%s holds the most of more than %u bytes in incomplete "
                     u"frames, Connection closed",
                     Describe(), limits.maxPendingBytes));
      break;
    default:
      break;  // said where the reason was given
  }
  CloseConnection();
  return true;
}

std::u16string TcpConnection::Describe() const {
  std::u16string name = GetName();
  if (!name.empty()) return name;
  uint32_t a = address_.HostOrderAddress();
  return FormatText(u"%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                    unsigned{address_.Port()});
}

// Gives the wait until the nearer of two deadlines: naming, counted from the last complete frame,
// and the current rate window. With a time-out of 10 s, a last frame at 0 s and a window begun at
// 4 s, an unnamed connection is due at 10 s and a named one at 14 s. Without a deadline it gives
// -1, a wait without limit. Rounding up keeps a remainder of 0.4 ms from becoming a wait of 0 that
// would spin.
int TcpConnection::MillisToDeadline() const {
  const auto idle = std::chrono::milliseconds(transport_.IdleTimeoutMs());
  std::optional<Clock::time_point> deadline;
  if (!named_.load()) deadline = lastFrameAt_ + idle;
  if (frames_.Receiving() && (!deadline || windowStart_ + idle < *deadline)) {
    deadline = windowStart_ + idle;
  }
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

bool TcpConnection::WithinDeadlines() {
  const auto idle = std::chrono::milliseconds(transport_.IdleTimeoutMs());
  const auto now = Clock::now();
  if (!named_.load() && now - lastFrameAt_ >= idle) {
    Log(
        FormatText(u"Tamrix Client:%s neither named itself nor completed a message within %d s, "
                   u"Connection closed",
                   Describe(), transport_.IdleTimeoutMs() / 1000));
    return false;
  }
  // The rate is judged only when a window is over, so a frame may pause within it and catch up.
  if (!frames_.Receiving() || now - windowStart_ < idle) return true;
  if (windowBytes_ < windowNeed_) {
    Log(FormatText(u"Tamrix Client:%s frame arrives slower than %u bytes/s, Connection closed",
                   Describe(), transport_.Limits().minFrameRate));
    return false;
  }
  NoteArrival(false, 0);  // a new window
  return true;
}

// The rate rule: in each time-out window while a frame arrives, at least the
// minimum rate's worth of its bytes (or the rest of it, or one byte).
void TcpConnection::NoteArrival(bool frameContinues, size_t bytes) {
  if (!frames_.Receiving()) return;
  if (frameContinues) {
    windowBytes_ += bytes;
    return;
  }
  // 1024 bytes/s over 10000 ms ask for 10240 bytes. If only 300 bytes of the frame are missing,
  // 300 suffice, and a rate of 0 still asks for one byte. The product is formed in 64 bits because
  // high rates overflow 32.
  uint64_t perWindow =
      uint64_t{transport_.Limits().minFrameRate} * uint64_t(transport_.IdleTimeoutMs()) / 1000;
  windowStart_ = Clock::now();
  windowBytes_ = 0;
  windowNeed_ = std::max<uint64_t>(1, std::min(perWindow, frames_.Missing()));
}

// Passes only the change to the shared total: going from 5000 held bytes to 2000 adds -3000. Only
// growth can trigger a closing, so giving bytes back never does. CloseLargestHolder takes lock_,
// so a caller that may have grown must not hold it.
void TcpConnection::UpdateHeldBytes() {
  uint64_t held = frames_.Held();
  uint64_t before = heldBytes_.exchange(held);
  if (held == before) return;
  uint64_t total = transport_.AddPending(static_cast<int64_t>(held) - static_cast<int64_t>(before));
  if (held > before && total > transport_.Limits().maxPendingBytes) {
    transport_.CloseLargestHolder();
  }
}

void TcpConnection::WaitForWork(bool withSocket, int timeoutMs, bool* socketReady) {
  bool ready = false;
  int socket = withSocket ? socket_.Handle() : platform::kNoSocket;
  if (wake_.Wait(socket, timeoutMs, &ready) < 0) {
    throw CBlockingSocketException(u"Receive timeout", platform::LastSocketError());
  }
  if (socketReady != nullptr) *socketReady = ready;
}

uint32_t TcpConnection::ThreadProc(WorkerThread& thread) {
  thread.Owner<TcpConnection>()->Run();
  return 0;
}

void TcpConnection::Run() {
  // QueueMessage compares against this id to tell a handler's reply, which needs no wake, from a
  // message of another thread.
  threadId_ = std::this_thread::get_id();
  bool firstError = true;
  while (thread_.IsRunning()) {
    try {
      if (isListener_) {
        if (!AcceptPass(firstError)) break;
      } else if (!socket_.IsValid()) {
        // Closed: the thread ends now, so that releasing the connection only
        // joins a finished thread. A release that has to wake a waiting one
        // first falls behind stations that connect and are refused quickly.
        break;
      } else {
        ClientPass();
      }
    } catch (const CBlockingSocketException& e) {
      // Once a stop is asked for, the wake hook has shut the socket down, so an error here is
      // expected and goes unreported.
      if (!thread_.IsRunning()) break;
      if (!isListener_ && ClosedOnRequest()) continue;  // the limit that shut the socket is said
      if (firstError) {
        ReportSocketError(u"Tamrix Thread", e);
        firstError = false;
      }
      if (isListener_) {
        ShutdownSocket();
        break;  // a broken listening socket never recovers
      }
      CloseConnection();
    } catch (...) {
      // A message that could not be handled (memory exhausted) ends only its connection.
      if (!thread_.IsRunning() || isListener_) break;
      Log(u"Tamrix Thread Exception, Connection closed");
      CloseConnection();
    }
  }
  ShutdownSocket();
}

bool TcpConnection::AcceptPass(bool& firstError) {
  bool ready = false;
  WaitForWork(true, -1, &ready);
  if (!thread_.IsRunning() || !ready) return true;
  auto client = std::make_unique<TcpConnection>(transport_, false, tls_);
  bool accepted;
  try {
    accepted = socket_.Accept(client->socket_, client->address_);
  } catch (const CBlockingSocketException& e) {
    client.reset();
    if (!thread_.IsRunning() || !platform::IsTransientAcceptError(e.error())) throw;
    if (firstError) {
      ReportSocketError(u"Tamrix Thread", e);
      firstError = false;
    }
    WaitForWork(false, kAcceptBackoffMs, nullptr);
    return true;
  }
  if (!accepted) {
    if (thread_.IsRunning()) Log(u"Tamrix Accept Failed");
    return false;
  }
  firstError = true;
  if (tls_) {
    // TLS sends a message as records of its own: held back behind an
    // unacknowledged one, a reply would wait for the peer's delayed ACK.
    client->socket_.SetNoDelay();
    client->channel_ = TlsChannel::Accepting(transport_.tlsContext_, client->socket_.Handle());
    if (!client->channel_) {
      Log(FormatText(u"Tamrix Client:%s no TLS session could be made, Connection closed",
                     client->Describe()));
      return true;
    }
  }
  transport_.Adopt(std::move(client));
  return true;
}

void TcpConnection::ClientPass() {
  if (ClosedOnRequest()) return;
  bool readable = false;
  // Bytes TLS has read already show in no wait on the socket.
  const bool buffered = channel_ && channel_->HasBuffered();
  WaitForWork(true, sendQueue_.IsEmpty() && !buffered ? MillisToDeadline() : 0, &readable);
  readable = readable || buffered;
  if (!thread_.IsRunning() || ClosedOnRequest()) return;
  if (tls_ && !handshaken_) {
    if (!HandshakePass(readable)) CloseConnection();
    return;
  }
  if (readable && !ReceivePending()) {
    // A limit that shut the socket under the read ends it as an end of
    // stream: the reason is said all the same.
    if (!ClosedOnRequest()) CloseConnection();
    return;
  }
  if (ClosedOnRequest()) return;
  if (!WithinDeadlines()) {
    CloseConnection();
    return;
  }
  SendPending();
}

bool TcpConnection::HandshakePass(bool readable) {
  const auto idle = std::chrono::milliseconds(transport_.IdleTimeoutMs());
  if (Clock::now() - lastFrameAt_ >= idle) {
    Log(FormatText(u"Tamrix Client:%s TLS handshake not completed within %d s, Connection closed",
                   Describe(), transport_.IdleTimeoutMs() / 1000));
    return false;
  }
  if (!readable) return true;
  for (;;) {
    switch (channel_->Handshake()) {
      case TlsChannel::Step::kDone:
        handshaken_ = true;
        return true;
      case TlsChannel::Step::kWantRead:
        return true;
      case TlsChannel::Step::kWantWrite: {
        // The station does not take the panel's few KiB of handshake: wait,
        // within what is left of the time-out.
        int ready = platform::WaitSocket(socket_.Handle(), true, MillisToDeadline());
        if (ready <= 0 || !thread_.IsRunning()) return false;
        continue;
      }
      case TlsChannel::Step::kFailed:
        Log(FormatText(u"Tamrix Client:%s TLS handshake failed (%s), Connection closed", Describe(),
                       platform::AnsiToWide(channel_->FailureText())));
        return false;
    }
  }
}

int TcpConnection::ReadSome(void* buffer, size_t size) {
  if (!channel_) return socket_.Receive(buffer, static_cast<int>(size), 0);
  return static_cast<int>(channel_->Read(buffer, size));
}

void TcpConnection::WriteAll(const void* data, size_t length) {
  if (!channel_) {
    socket_.Write(data, static_cast<int>(length), transport_.Timeout());
    return;
  }
  channel_->Write(data, length, transport_.Timeout());
}

bool TcpConnection::ReceivePending() {
  auto sink = [this](std::unique_ptr<CMemFile>& payload) {
    ++framesCompleted_;
    lastFrameAt_ = Clock::now();
    OnFrameComplete(*payload);
  };
  const bool wasReceiving = frames_.Receiving();
  const size_t completedBefore = framesCompleted_;
  // Inside a payload the bytes go straight into its stream.
  std::span<uint8_t> room = frames_.PayloadRoom(kDirectReceiveBytes);
  int n;
  if (!room.empty()) {
    n = ReadSome(room.data(), room.size());
    if (n < 0 || !thread_.IsRunning()) return false;
    frames_.PayloadReceived(static_cast<size_t>(n), sink);
  } else {
    n = ReadSome(receiveBuffer_.data(), kFirstChunkPayload);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!thread_.IsRunning()) return false;
    auto result = frames_.Feed({receiveBuffer_.data(), static_cast<size_t>(n)}, sink);
    if (result == FrameState::FeedResult::kTooLarge) {
      Log(FormatText(u"Tamrix Frame Length %u above limit %u, Connection closed",
                     frames_.RefusedLength(), transport_.Limits().maxPayload));
      return false;
    }
  }
  NoteArrival(wasReceiving && framesCompleted_ == completedBefore, static_cast<size_t>(n));
  UpdateHeldBytes();
  return true;
}

bool TcpConnection::SendGathered() {
  // Whole frames only, and the streams stay queued until their bytes are
  // written: a frame is sent in full or the connection ends. Only this thread
  // removes streams, so those seen at the head stay valid outside the lock.
  std::array<const CMemFile*, kChunkSize / kFrameHeaderSize> heads;
  size_t streams = 0;
  size_t total = 0;
  {
    std::lock_guard lock(sendQueue_.GetLock());
    for (CObject* object : sendQueue_) {
      const auto* stream = static_cast<const CMemFile*>(object);
      uint64_t length = stream->GetLength();
      if (length > kGatherPayload || total + kFrameHeaderSize + length > kChunkSize) break;
      heads[streams++] = stream;
      total += kFrameHeaderSize + static_cast<size_t>(length);
    }
  }
  if (streams == 0) return false;
  gathered_.resize(total);
  uint8_t* p = gathered_.data();
  for (size_t i = 0; i < streams; ++i) {
    const auto length = static_cast<size_t>(heads[i]->GetLength());
    WriteFrameHeader(p, static_cast<uint32_t>(length));
    if (length != 0) std::memcpy(p + kFrameHeaderSize, heads[i]->GetBuffer(), length);
    p += kFrameHeaderSize + length;
  }
  WriteAll(gathered_.data(), total);
  for (size_t i = 0; i < streams; ++i) {
    auto* sent = static_cast<CMemFile*>(sendQueue_.RemoveHead());
    queuedBytes_ -= sent->GetLength();
    delete sent;
  }
  return true;
}

bool TcpConnection::SendPending() {
  while (!sendQueue_.IsEmpty()) {
    if (!thread_.IsRunning()) return false;
    // Small messages that wait together leave in one write: a write per
    // message would cap a stream of small ones (the online log's records)
    // at the rate of system calls. The bytes are the same either way.
    if (SendGathered()) continue;
    auto* stream = static_cast<CMemFile*>(sendQueue_.GetHead());
    while (frames_.BuildChunk(*stream)) {
      auto chunk = frames_.Chunk();
      WriteAll(chunk.data(), chunk.size());
      frames_.ChunkWritten(*stream);
    }
    auto* sent = static_cast<CMemFile*>(sendQueue_.RemoveHead());
    queuedBytes_ -= sent->GetLength();
    delete sent;
  }
  return true;
}

void TcpConnection::OnFrameComplete(CMemFile& payload) {
  if (closeReason_.load() != CloseReason::kNone) return;  // closing: serve nothing more
  if (TakeIdentification(payload)) return;
  // Set before delivery, so that EvictNamedIdler does not take a station for idle while its first
  // request is still being handled.
  served_ = true;
  payload.SeekToBegin();
  transport_.DeliverReceived(payload, this);
}

// True means the payload was an identification, even if the name was then refused. A station may
// name itself again, which moves it to the new name. The port suffix turns A from peer port 50123
// into A:50123.
bool TcpConnection::TakeIdentification(CMemFile& payload) {
  std::optional<Identification> identification =
      ReadIdentification({payload.GetBuffer(), static_cast<size_t>(payload.GetLength())});
  if (!identification) return false;
  std::u16string name = std::move(identification->name);
  if (identification->withPort) name += FormatText(u":%u", address_.Port());
  {
    std::lock_guard lock(nameLock_);
    name_ = std::move(name);
  }
  // nameLock_ is released by now, because AddClient reads the name through GetName, which takes it
  // again.
  if (transport_.AddClient(this)) {
    named_ = true;
  } else {
    RequestClose(CloseReason::kRefusedName);
  }
  return true;
}

// ConnectionEnded may already hand this object to the release thread, yet the members used after
// it remain valid: Release joins this thread before it destroys the connection. The listener is
// not in the maps and skips that part.
void TcpConnection::CloseConnection() {
  if (!isListener_) {
    transport_.ConnectionEnded(this);
    transport_.ReportClosed(this);
  }
  // The frame's bytes are given back before the peer can see the close.
  frames_.Reset();
  UpdateHeldBytes();
  ShutdownSocket();
}

void TcpConnection::ShutdownSocket() {
  std::lock_guard lock(socketLock_);
  channel_.reset();  // it must not outlive the descriptor it names
  socket_.Cleanup();
}

// --- TcpTransport ------------------------------------------------------------------

TcpTransport::TcpTransport(int serverMode, std::u16string connectionString, TransportLimits limits)
    : Transport(serverMode, std::move(connectionString)),
      timeout_(GetConnectionInt(ConnectionString(), u"TIMEOUT", 10)),
      host_(
          platform::ResolveHostName(GetConnectionValue(ConnectionString(), u"HOST", u"localhost"))),
      limits_(std::move(limits)) {
  releaser_.SetName(u"ServerReleaseProc");
  // A port beyond 16 bits used to wrap silently onto another port (99999 onto 34463).
  int port = GetConnectionInt(ConnectionString(), u"PORT", 1101);
  if (port >= 0 && port <= 0xFFFF) {
    port_ = static_cast<uint16_t>(port);
  } else {
    settingFault_ = "PORT " + std::to_string(port) + " is outside 1-65535";
  }
  int tlsPort = GetConnectionInt(ConnectionString(), u"TLS", 0);
  if (tlsPort >= 0 && tlsPort <= 0xFFFF && (tlsPort == 0 || tlsPort != port)) {
    tlsPort_ = static_cast<uint16_t>(tlsPort);
  } else {
    settingFault_ = tlsPort == port ? "TLS and PORT are the same port"
                                    : "TLS " + std::to_string(tlsPort) + " is outside 1-65535";
  }
  servesPlain_ = GetConnectionInt(ConnectionString(), u"PLAIN", 1) != 0;
  if (!servesPlain_ && tlsPort_ == 0) {
    settingFault_ = "PLAIN=0 closes the only port: give a TLS port (TLS=n;) as well";
  }
  if (!limits_.listenAddress.empty()) {
    std::optional<uint32_t> address = platform::ParseIPv4(limits_.listenAddress);
    if (address) {
      listenAddress_ = *address;
    } else {
      settingFault_ =
          "the listening address \"" + limits_.listenAddress + "\" is not a dotted IPv4 address";
    }
  }
  status_.where = Where(port_, tlsPort_);
}

TcpTransport::~TcpTransport() { Stop(); }

int TcpTransport::Start() {
  if (listener_ || tlsListener_) return 1;
  if (!settingFault_.empty()) {
    SetStatus(false, ServeCause::kBadConnection, settingFault_);
    Log(FormatText(u"Tamrix Init: %s", platform::AnsiToWide(settingFault_)));
    return 1;
  }
  releaser_.Start(&TcpTransport::ReleaseProc, true, this);
  {
    std::lock_guard lock(lock_);
    accepting_ = true;
  }
  if (tlsPort_ != 0 && !LoadTls()) return 1;
  int error = 0;
  auto listen = [&](std::unique_ptr<TcpConnection>& listener, bool tls) {
    try {
      listener = std::make_unique<TcpConnection>(*this, true, tls);
      if (error == 0) error = listener->setupError_;
    } catch (const CBlockingSocketException& e) {
      ReportSocketError(u"Tamrix Init", e);
      if (error == 0) error = -1;
    }
  };
  if (servesPlain_) listen(listener_, false);
  if (tlsPort_ != 0) listen(tlsListener_, true);
  if (error == 0) {
    std::lock_guard lock(statusLock_);
    status_ = {true, ServeCause::kNone, Where(ListeningPort(), TlsListeningPort()), ""};
  } else {
    SetStatus(false, CauseOfListenError(error),
              error > 0 ? platform::SocketErrorText(error) : "the listener did not start");
  }
  return 1;
}

bool TcpTransport::LoadTls() {
  // Said apart: without its module the port would be refused for a
  // certificate that is fine.
  std::string why;
  if (platform::CryptoModuleOrError(&why) == nullptr) {
    SetStatus(false, ServeCause::kOther, "no TLS: " + why);
    Log(FormatText(u"Tamrix Init: no TLS: %s", platform::AnsiToWide(why)));
    return false;
  }
  std::string folder =
      limits_.tlsStateFolder.empty() ? DefaultTlsStateFolder() : limits_.tlsStateFolder;
  PanelTls tls = LoadPanelTls(limits_.tlsCertificate, limits_.tlsKey, folder);
  if (!tls.context) {
    SetStatus(false, ServeCause::kOther, "no TLS certificate: " + tls.error);
    Log(FormatText(u"Tamrix Init: no TLS certificate: %s", platform::AnsiToWide(tls.error)));
    return false;
  }
  tlsContext_ = std::move(tls.context);
  tlsFingerprint_ = tls.fingerprint;
  Log(FormatText(u"Tamrix TLS certificate %s (%s)", platform::AnsiToWide(tlsFingerprint_),
                 platform::AnsiToWide(tls.source)));
  return true;
}

ServingStatus TcpTransport::Status() const {
  std::lock_guard lock(statusLock_);
  return status_;
}

void TcpTransport::SetStatus(bool serving, ServeCause cause, std::string detail) {
  std::lock_guard lock(statusLock_);
  status_.serving = serving;
  status_.cause = cause;
  status_.detail = std::move(detail);
}

std::string TcpTransport::Where(uint16_t port, uint16_t tlsPort) const {
  std::string where = servesPlain_ ? "TCP port " + std::to_string(port) : "";
  if (tlsPort != 0)
    where += (where.empty() ? "TLS port " : " and TLS port ") + std::to_string(tlsPort);
  where += listenAddress_ == 0 ? " on all addresses" : " on " + limits_.listenAddress;
  if (!tlsFingerprint_.empty()) where += ", certificate " + tlsFingerprint_;
  return where;
}

int TcpTransport::Stop() {
  {
    std::lock_guard lock(lock_);
    if (!accepting_) return 1;
    accepting_ = false;
  }
  // No connection is accepted after this.
  if (listener_) listener_->EndThread();
  if (tlsListener_) tlsListener_->EndThread();
  RemoveAllClients();
  releaser_.Stop(WorkerThread::kInfinite);
  ReleasePending();
  listener_.reset();
  tlsListener_.reset();
  SetStatus(false, ServeCause::kStopped, "");
  return 1;
}

uint16_t TcpTransport::ListeningPort() const { return listener_ ? listener_->address_.Port() : 0; }

uint16_t TcpTransport::TlsListeningPort() const {
  return tlsListener_ ? tlsListener_->address_.Port() : 0;
}

int TcpTransport::Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) {
  std::u16string name = platform::ToUpper(target);
  // Held while the message is queued, so that the connection found cannot be released meanwhile.
  // Target C gives each named station its own copy and returns 1 even if there is none.
  std::lock_guard lock(lock_);
  if (!accepting_ || stream->GetLength() > 0xFFFFFFFFu) return 0;
  if (name == u"C") {
    for (auto& [clientName, connection] : clients_) {
      auto copy = std::make_unique<CMemFile>(1024);
      copy->Write(stream->GetBuffer(), static_cast<size_t>(stream->GetLength()));
      connection->QueueMessage(std::move(copy));  // a closing one takes nothing
    }
    return 1;
  }
  auto it = clients_.find(name);
  if (it == clients_.end()) return 0;
  return it->second->QueueMessage(std::move(stream)) ? 1 : 0;
}

bool TcpTransport::HasClient(std::u16string_view name) {
  std::lock_guard lock(lock_);
  // Compares the name as given, unlike Send, so the caller passes it upper-cased.
  return clients_.contains(std::u16string(name));
}

size_t TcpTransport::ConnectionCount() {
  std::lock_guard lock(lock_);
  return connections_.size();
}

size_t TcpTransport::NamedConnectionCount() {
  std::lock_guard lock(lock_);
  return named_;
}

// Caller holds lock_. Named and unnamed connections count alike.
size_t TcpTransport::CountFrom(uint32_t peerAddress) const {
  size_t count = 0;
  for (const auto& [connection, owned] : connections_) {
    if (connection->PeerAddress() == peerAddress) ++count;
  }
  return count;
}

// Caller holds lock_. A station names itself at once, so the unnamed
// connection that has waited longest is the likeliest idler.
void TcpTransport::EvictOldestUnnamed() {
  TcpConnection* oldest = nullptr;
  for (const auto& [connection, owned] : connections_) {
    if (!connection->counted_ && (oldest == nullptr || connection->serial_ < oldest->serial_)) {
      oldest = connection;
    }
  }
  if (oldest == nullptr) return;
  Log(FormatText(u"Tamrix Unnamed Connection Limit %u reached, Client:%s closed",
                 limits_.maxUnidentified, oldest->Describe()));
  ReleaseLater(oldest);
}

// Caller holds lock_. A station sends its first request as soon as it has
// named itself; a named connection that has not completed one message since
// it was accepted is, of all named ones, the likeliest to hold a slot for
// nothing (a frame begun and left). The one accepted first gives way.
bool TcpTransport::EvictNamedIdler() {
  TcpConnection* oldest = nullptr;
  for (const auto& [connection, owned] : connections_) {
    if (connection->counted_ && !connection->served_.load() &&
        (oldest == nullptr || connection->serial_ < oldest->serial_)) {
      oldest = connection;
    }
  }
  if (oldest == nullptr) return false;
  Log(
      FormatText(u"Tamrix Connection Limit %u reached, Client:%s, named without a message, "
                 u"closed",
                 limits_.maxConnections, oldest->Describe()));
  ReleaseLater(oldest);
  return true;
}

// Only asks the holder to close; its own thread gives the bytes back later. Until then further
// growth may pick the same connection again, which RequestClose ignores.
void TcpTransport::CloseLargestHolder() {
  std::lock_guard lock(lock_);
  TcpConnection* largest = nullptr;
  for (const auto& [connection, owned] : connections_) {
    if (largest == nullptr || connection->HeldBytes() > largest->HeldBytes()) largest = connection;
  }
  if (largest != nullptr && largest->HeldBytes() > 0) {
    largest->RequestClose(TcpConnection::CloseReason::kPendingBytes);
  }
}

// Caller holds lock_. The entry is looked up by tableName_, because name_ may already hold a new
// name, and is erased only if it still points to this connection.
void TcpTransport::EraseFromTable(TcpConnection* connection) {
  if (!connection->inTable_) return;
  auto it = clients_.find(connection->tableName_);
  if (it != clients_.end() && it->second == connection) clients_.erase(it);
  connection->inTable_ = false;
  connection->tableName_.clear();
}

bool TcpTransport::AddClient(TcpConnection* connection) {
  std::u16string name = connection->GetName();
  std::lock_guard lock(lock_);
  if (!connections_.contains(connection)) return false;  // already being released
  auto it = clients_.find(name);
  if (it != clients_.end() && it->second != connection) {
    TcpConnection* other = it->second;
    // The connection accepted later wins, whichever names itself first. If 7 holds the name and 9
    // claims it, 7 is released; if 9 holds it and 7 comes late, 7 is refused.
    if (other->serial_ > connection->serial_) {
      Log(FormatText(u"Tamrix Client:%s has a newer connection, Connection closed", name));
      return false;
    }
    EraseFromTable(other);
    ReleaseLater(other);
  }
  // A station that renames itself keeps its slot and is not counted twice. One that replaces an
  // older connection finds that slot free, as ReleaseLater has lowered named_.
  if (!connection->counted_) {
    if (named_ >= limits_.maxConnections && !EvictNamedIdler()) {
      Log(FormatText(u"Tamrix Connection Limit %u reached, Connection closed",
                     limits_.maxConnections));
      return false;
    }
    connection->counted_ = true;
    ++named_;
  }
  EraseFromTable(connection);
  Log(FormatText(u"Tamrix Client:%s in List Insert", name));
  clients_[name] = connection;
  connection->tableName_ = name;
  connection->inTable_ = true;
  return true;
}

void TcpTransport::ConnectionEnded(TcpConnection* connection) {
  std::lock_guard lock(lock_);
  if (connection->inTable_) {
    Log(FormatText(u"Tamrix Client:%s in List Delete!", connection->tableName_));
  }
  EraseFromTable(connection);
  ReleaseLater(connection);
}

// Caller holds lock_.
void TcpTransport::ReleaseLater(TcpConnection* connection) {
  // Only moves ownership to toRelease_. Joining here could wait for ever, since the thread may be
  // the caller itself or be waiting for lock_.
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;  // already being released
  EraseFromTable(connection);
  if (connection->counted_) {
    connection->counted_ = false;
    --named_;
  }
  toRelease_.push_back(std::move(it->second));
  connections_.erase(it);
  releaser_.Wake();
}

void TcpTransport::Adopt(std::unique_ptr<TcpConnection> connection) {
  TcpConnection* c = connection.get();
  ++accepted_;
  {
    std::lock_guard lock(lock_);
    if (!accepting_) return;  // closed by its destructor
    if (CountFrom(c->PeerAddress()) >= limits_.maxPerAddress) {
      Log(FormatText(u"Tamrix Connection Limit %u per address reached, Client:%s closed",
                     limits_.maxPerAddress, c->Describe()));
      return;
    }
    // Unnamed connections are the total less the named: 20 connections with 4 named make 16, which
    // reaches a limit of 16 and evicts one before the new one enters.
    if (connections_.size() - named_ >= limits_.maxUnidentified) EvictOldestUnnamed();
    connections_.emplace(c, std::move(connection));
  }
  // c stays valid without the lock: unnamed connections are evicted only on this thread, and Stop
  // joins it before removing clients.
  c->socket_.SetKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
  c->StartThread();
}

void TcpTransport::RemoveAllClients() {
  // Takes one connection at a time and lets go of lock_ before Release, whose join may wait for a
  // thread that is itself waiting for the lock in ConnectionEnded.
  for (;;) {
    std::unique_ptr<TcpConnection> connection;
    {
      std::lock_guard lock(lock_);
      if (connections_.empty()) break;
      auto it = connections_.begin();
      connection = std::move(it->second);
      connections_.erase(it);
      EraseFromTable(connection.get());
      if (connection->counted_) {
        connection->counted_ = false;
        --named_;
      }
    }
    Release(std::move(connection));
  }
}

void TcpTransport::Release(std::unique_ptr<TcpConnection> connection) {
  // The thread ends first, so no handler can subscribe it again afterwards.
  connection->EndThread();
  // A connection that closed itself was already reported in CloseConnection; an evicted one may
  // have ended without that, so it is reported here in any case.
  connection->transport_.ReportClosed(connection.get());
  connection.reset();
}

uint32_t TcpTransport::ReleaseProc(WorkerThread& thread) {
  auto* transport = thread.Owner<TcpTransport>();
  while (thread.IsRunning()) {
    thread.WaitWake();
    transport->ReleasePending();
  }
  return 0;
}

void TcpTransport::ReleasePending() {
  bool released = false;
  for (;;) {
    std::vector<std::unique_ptr<TcpConnection>> batch;
    bool idle = false;
    {
      std::lock_guard lock(lock_);
      batch.swap(toRelease_);
      idle = connections_.empty();
    }
    if (batch.empty()) {
      // The last station has gone: what its threads freed goes back to the
      // system now, not when the next burst needs it. Only then, so that a
      // busy panel does not walk its heaps at every close.
      if (released && idle) platform::ReturnFreeMemory();
      return;
    }
    for (auto& connection : batch) Release(std::move(connection));
    released = true;
  }
}
