/*
 * Carries framed messages over one socket, in the clear or through a TLS channel laid on top of
 * it. Connect comes first, StartTls next where TLS is wanted, then the sends and receives. Each
 * send cuts its payload into chunks with a frame state of its own, while incoming bytes pass
 * through frames_, which keeps a half-received frame between calls, into the queue received_.
 * Sends turn a socket exception into false, receives into peerClosed_.
 */
#include "station/station_client.h"

#include "platform/socket.h"

#include <chrono>

#include "core/object_stream.h"
#include "core/serialize.h"
#include "platform/text.h"

namespace {

constexpr size_t kReceiveBlock = 256 * 1024;

}  // namespace

StationClient::StationClient(uint32_t maxPayload) : frames_(maxPayload), buffer_(kReceiveBlock) {}

StationClient::~StationClient() = default;

bool StationClient::Connect(const SockAddr& device, int timeoutSeconds,
                            const std::optional<SockAddr>& local) {
  // Drops queued payloads and any half-received frame of the previous connection, which would
  // otherwise mix with the replies of the new one.
  Close();
  timeout_ = timeoutSeconds;
  connectError_ = 0;
  try {
    socket_.Create(1);
    if (local) socket_.Bind(*local);
  } catch (const CBlockingSocketException& e) {
    connectError_ = e.error();
    socket_.Cleanup();
    return false;
  }
  // A panel that never answers the connection request costs the time-out,
  // not the system's minutes of retries.
  if (socket_.Connect(device, timeoutSeconds)) return true;
  // Read before Cleanup, since closing the socket could replace the number.
  connectError_ = platform::LastSocketError();
  socket_.Cleanup();
  return false;
}

bool StationClient::Connect(std::u16string_view host, uint16_t port, int timeoutSeconds) {
  try {
    // The lookup runs before the other Connect is entered: if it throws, an existing connection
    // has not been closed and timeout_ keeps its old value.
    return Connect(CBlockingSocket::GetHostByName(host, port), timeoutSeconds);
  } catch (const CBlockingSocketException& e) {
    connectError_ = e.error();
    return false;
  }
}

std::string StationClient::ConnectError() const {
  switch (connectError_) {
    case 0:
      return "";
    case 11001:
    case 11004:
      return "no host of that name is known";
    case 11002:
      return "the name could not be looked up now (no answer from the name service)";
    case 10061:
      return "refused: nothing listens on that port";
    case 10060:
    case 10036:  // a connect cut off by its time-out reports it as still in progress
      return "timed out: nothing answered at that address";
    case 10051:
    case 10065:
      return "no route to that host";
    default:
      return platform::SocketErrorText(connectError_);
  }
}

bool StationClient::StartTls(const std::shared_ptr<TlsContext>& context, const std::string& host) {
  using Clock = std::chrono::steady_clock;
  tlsError_.clear();
  tlsRejected_ = false;
  // After the handshake the connection is past the system's quick ACKs: a
  // request written right behind the identification would wait for the
  // panel's delayed ACK.
  socket_.SetNoDelay();
  channel_ = TlsChannel::Connecting(context, socket_.Handle(), host);
  if (!channel_) {
    tlsError_ = "no TLS session could be made for " + host;
    Close();
    return false;
  }
  // One deadline for the whole handshake: a panel that answers in small steps cannot renew the
  // time-out with each of them.
  auto deadline = Clock::now() + std::chrono::seconds(timeout_);
  for (;;) {
    TlsChannel::Step step = channel_->Handshake();
    if (step == TlsChannel::Step::kDone) return true;
    if (step == TlsChannel::Step::kFailed) {
      tlsError_ = channel_->FailureText();
      tlsRejected_ = channel_->PeerRejected();
      break;
    }
    // Rounded up, so that 0.3 ms left still waits 1 ms; a cast would cut it to 0 and end the
    // handshake early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int ready = left <= 0
                    ? 0
                    : platform::WaitSocket(socket_.Handle(), step == TlsChannel::Step::kWantWrite,
                                           static_cast<int>(left));
    if (ready <= 0) {
      tlsError_ = "no TLS handshake within " + std::to_string(timeout_) + " s";
      break;
    }
  }
  // Close leaves tlsError_ and tlsRejected_ alone, so the caller can still ask for the reason.
  Close();
  return false;
}

std::string StationClient::PeerFingerprint() const {
  return channel_ ? channel_->PeerFingerprint() : std::string();
}

void StationClient::WriteBytes(const void* data, size_t length) {
  if (channel_) {
    channel_->Write(data, length, timeout_);
  } else {
    socket_.Write(data, static_cast<int>(length), timeout_);
  }
}

void StationClient::Close() {
  channel_.reset();
  socket_.Cleanup();
  frames_.Reset();
  received_.clear();
  peerClosed_ = false;
}

uint16_t StationClient::LocalPort() {
  SockAddr local;
  try {
    socket_.GetSockName(local);
  } catch (const CBlockingSocketException&) {
    return 0;
  }
  return local.Port();
}

bool StationClient::Identify(std::u16string_view name, uint32_t tag) {
  return SendPayload(MakeIdentification(name, tag));
}

bool StationClient::SendObject(uint32_t serviceId, const CObject& object) {
  // Steps of 64 KiB: a message with file contents grows to megabytes.
  CMemFile stream(64 * 1024);
  if (!MessageToFile(stream, serviceId, &object)) return false;
  return SendStream(stream);
}

bool StationClient::SendPayload(std::span<const uint8_t> payload) {
  CMemFile stream;
  stream.Write(payload.data(), payload.size());
  return SendStream(stream);
}

bool StationClient::SendStream(CMemFile& stream) {
  FrameState sender(0);
  try {
    // ChunkWritten must follow the write, as it tells the sender that this chunk is out. If a
    // write throws midway, part of the frame may have gone, and the panel would take a following
    // frame for its rest.
    while (sender.BuildChunk(stream)) {
      auto chunk = sender.Chunk();
      WriteBytes(chunk.data(), chunk.size());
      sender.ChunkWritten(stream);
    }
  } catch (const CBlockingSocketException&) {
    return false;
  }
  return true;
}

bool StationClient::SendRaw(std::span<const uint8_t> bytes) {
  try {
    WriteBytes(bytes.data(), bytes.size());
  } catch (const CBlockingSocketException&) {
    return false;
  }
  return true;
}

std::unique_ptr<CMemFile> StationClient::ReceivePayload(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Queued payloads come first, without a look at the socket, and are still handed out after
  // peerClosed_ is set.
  while (received_.empty() && !peerClosed_) {
    // The cast cuts toward zero: with a time-out of 0 this is 0 until a whole millisecond has
    // passed, so the socket is still polled.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    try {
      // Bytes TLS has read already show in no wait on the socket.
      bool buffered = channel_ && channel_->HasBuffered();
      if (!buffered &&
          (left.count() < 0 || !socket_.WaitReadable(static_cast<int>(left.count())))) {
        break;
      }
      int n = channel_ ? static_cast<int>(channel_->Read(buffer_.data(), buffer_.size()))
                       : socket_.Receive(buffer_.data(), static_cast<int>(buffer_.size()), 0);
      if (n < 0) {
        peerClosed_ = true;
        break;
      }
      // One block can complete several payloads; those not returned now wait in received_. After a
      // result other than kOk the start of the next frame is unknown, so the connection counts as
      // closed.
      auto result =
          frames_.Feed({buffer_.data(), static_cast<size_t>(n)},
                       [this](std::unique_ptr<CMemFile>& p) { received_.push_back(std::move(p)); });
      if (result != FrameState::FeedResult::kOk) peerClosed_ = true;
    } catch (const CBlockingSocketException&) {
      peerClosed_ = true;
    }
  }
  if (received_.empty()) return nullptr;
  auto payload = std::move(received_.front());
  received_.pop_front();
  return payload;
}

std::unique_ptr<CObject> StationClient::ReceiveObject(int timeoutMs, uint32_t* serviceId) {
  auto payload = ReceivePayload(timeoutMs);
  if (!payload) return nullptr;
  // Has to come before FileToObject, which reads on from behind the service id. The payload is
  // used up even if either step fails, and serviceId is already set when only the object is
  // unreadable.
  std::optional<uint32_t> id = ReadEnvelope(*payload);
  if (!id) return nullptr;
  if (serviceId != nullptr) *serviceId = *id;
  return FileToObject(*payload, nullptr);
}
