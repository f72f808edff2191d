// The engineering station's side of the wire: connects to a device, names
// itself with one of the three identification forms, sends objects under a
// service id and re-assembles framed replies. One thread uses a client.
#ifndef STATION_STATION_CLIENT_H_
#define STATION_STATION_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memfile.h"
#include "core/object.h"
#include "transport/blocking_socket.h"
#include "transport/frame_state.h"
#include "transport/identification.h"
#include "transport/tls_channel.h"

class StationClient {
 public:
  // Largest reply this client accepts.
  explicit StationClient(uint32_t maxPayload = 0xFFFFFFFFu);
  ~StationClient();
  StationClient(const StationClient&) = delete;
  StationClient& operator=(const StationClient&) = delete;

  // local: the address to connect from, for a machine with several (the
  // panel counts connections per peer address); the system's choice if none.
  bool Connect(const SockAddr& device, int timeoutSeconds = 10,
               const std::optional<SockAddr>& local = std::nullopt);
  bool Connect(std::u16string_view host, uint16_t port, int timeoutSeconds = 10);
  void Close();
  bool IsConnected() const { return socket_.IsValid(); }
  // Turns the connected link into TLS (the panel's TLS port): the handshake
  // within the connect time-out; with a verifying context the certificate
  // must name host. False, TlsError() telling why, when it fails; the link
  // is closed then.
  bool StartTls(const std::shared_ptr<TlsContext>& context, const std::string& host);
  bool IsTls() const { return channel_ != nullptr; }
  const std::string& TlsError() const { return tlsError_; }
  // The last StartTls failed on the verification of the panel's certificate.
  bool TlsRejected() const { return tlsRejected_; }
  // The fingerprint of the certificate the panel showed; empty without TLS.
  std::string PeerFingerprint() const;
  // Why the last Connect failed, in a person's words: "no host of that name
  // is known", "refused: nothing listens on that port", "timed out", ...
  std::string ConnectError() const;
  uint16_t LocalPort();

  // tag: kIdentifyWide, kIdentifyAnsi or kIdentifyFlagged | flags.
  bool Identify(std::u16string_view name, uint32_t tag = kIdentifyWide);
  // One message: the 4-byte service id and the archived object.
  bool SendObject(uint32_t serviceId, const CObject& object);
  // One frame around any payload.
  bool SendPayload(std::span<const uint8_t> payload);
  // Bytes as they are, unframed.
  bool SendRaw(std::span<const uint8_t> bytes);

  // The next complete payload, or null when none arrived within timeoutMs or
  // the device closed the connection.
  std::unique_ptr<CMemFile> ReceivePayload(int timeoutMs);
  // The next message's object (serviceId set), or null.
  std::unique_ptr<CObject> ReceiveObject(int timeoutMs, uint32_t* serviceId = nullptr);
  // True once the device has closed the connection.
  bool PeerClosed() const { return peerClosed_; }

 private:
  // Frames a whole payload held in `stream` and writes it out.
  bool SendStream(CMemFile& stream);
  // Raises CBlockingSocketException as CBlockingSocket::Write does.
  void WriteBytes(const void* data, size_t length);

  // Declared after socket_, so it goes first: it names that descriptor.
  std::unique_ptr<TlsChannel> channel_;
  std::string tlsError_;
  bool tlsRejected_ = false;

  CBlockingSocket socket_;
  // The socket layer's number of the last failed connect, 0 after success.
  int connectError_ = 0;
  FrameState frames_;
  std::deque<std::unique_ptr<CMemFile>> received_;
  std::vector<uint8_t> buffer_;
  int timeout_ = 10;
  bool peerClosed_ = false;
};

#endif  // STATION_STATION_CLIENT_H_
