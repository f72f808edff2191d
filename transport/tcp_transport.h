// The TCP/IP server: listens on the legacy port (PORT of the connection
// string) and, with TLS=n;, on a TLS 1.3 port beside it; PLAIN=0 leaves the
// legacy port closed. It keeps one TcpConnection with its own thread per
// station, frames payloads both ways and keeps the table of named clients to
// which replies are addressed. Inside TLS the framing, the identification and
// the services are those of the legacy port; the TLS handshake is part of the
// time an unnamed connection has to name itself (transport/tls_identity.h
// tells where the certificate comes from).
//
// A payload that identifies the station (transport/identification.h) names
// the connection; any other payload is a message for the service host.
//
// What a peer can make the panel hold is bounded (transport/limits.h): a
// connection that has not named itself must complete a frame within the
// time-out (TIMEOUT of the connection string) and has a small cap of its own,
// the oldest giving way to a newcomer; named connections have the main cap
// and may stay silent for hours (TCP keepalive finds dead peers), except that
// at the main cap a newly named one replaces the oldest named connection that
// has not completed a single message; a frame that
// has begun must go on arriving at a minimum rate; the bytes of incomplete
// frames of all connections are bounded, beyond which the largest holder is
// closed; a connection's send queue is bounded in bytes, and a station that
// does not read is closed, never the sender. When two connections take the
// same name, the one accepted later keeps it, in whatever order their
// identifications are handled.
//
// Threads: Start, Stop and destruction on the owner's thread; one listener
// thread; one thread per connection, which also runs the host's handlers; one
// release thread that ends and frees closed connections; Send on any thread.
// lock_ guards the client table and the connection list; it is never held
// while a connection is released or a thread is awaited.
#ifndef TRANSPORT_TCP_TRANSPORT_H_
#define TRANSPORT_TCP_TRANSPORT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"
#include "core/connection.h"
#include "transport/blocking_socket.h"
#include "transport/frame_state.h"
#include "transport/limits.h"
#include "transport/tls_channel.h"
#include "transport/transport.h"

class TcpTransport;

class TcpConnection : public Connection {
 public:
  // tls: the connection (or the listener's) speaks TLS.
  TcpConnection(TcpTransport& transport, bool isListener, bool tls = false);
  // Ends the thread (waiting without limit) and releases every queued stream.
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The client's name; empty until it identified itself.
  std::u16string GetName() const override;
  const SockAddr& Address() const { return address_; }
  // IPv4 address of the remote end, host byte order.
  uint32_t PeerAddress() const override { return address_.HostOrderAddress(); }
  // A number no other connection of this process had or will have, for state
  // that others keep per connection (an address may be reused by a later one).
  uint64_t Serial() const override { return serial_; }
  // Expires when the connection is destroyed.
  std::weak_ptr<const void> Lifetime() const override { return lifetime_; }

  // Appends a finished message stream and wakes the connection's thread, so
  // that it leaves at once. Any thread. A stream that would take the queue
  // above its byte limit is dropped and the connection closed; false then,
  // and for every stream once the connection is closing.
  bool QueueMessage(std::unique_ptr<CMemFile> stream) override;
  // The same for several, with one wake of the thread.
  bool QueueMessages(std::vector<std::unique_ptr<CMemFile>>& streams) override;
  size_t QueuedMessages() const override { return sendQueue_.GetCount(); }
  // Bytes of the queued streams, and of the frame now arriving.
  uint64_t QueuedBytes() const { return queuedBytes_.load(); }
  uint64_t HeldBytes() const { return heldBytes_.load(); }
  bool IsNamed() const { return named_.load(); }
  bool IsTls() const { return tls_; }
  // Queued streams (owned by the connection). Appending directly works too but
  // the stream then waits for the connection's next pass.
  CD_CObListSync& SendQueue() { return sendQueue_; }

 private:
  friend class TcpTransport;

  using Clock = std::chrono::steady_clock;
  // Why a connection is closed by a limit; the first reason given wins.
  enum class CloseReason { kNone, kSendQueue, kPendingBytes, kRefusedName };

  static uint32_t ThreadProc(WorkerThread& thread);
  // Any thread: the connection's own thread closes it at its next pass.
  void RequestClose(CloseReason reason);
  // Own thread: closes the connection when a reason was given; true then.
  bool ClosedOnRequest();
  // Own thread: the time-out and rate rules; false when one closed it.
  bool WithinDeadlines();
  int MillisToDeadline() const;
  void NoteArrival(bool frameContinues, size_t bytes);
  void UpdateHeldBytes();
  // The name, or the peer's address while it has none, for log texts.
  std::u16string Describe() const;
  void Run();
  // False when the socket could not be had; setupError_ says why.
  bool SetupListener();
  bool AcceptPass(bool& firstError);
  void ClientPass();
  bool ReceivePending();
  bool SendPending();
  // Own thread: one step of the TLS handshake; false when it failed or took
  // longer than the time-out.
  bool HandshakePass(bool readable);
  // The connection's bytes, through TLS when it speaks it: as Receive with
  // no wait, and Write.
  int ReadSome(void* buffer, size_t size);
  void WriteAll(const void* data, size_t length);
  void OnFrameComplete(CMemFile& payload);
  bool TakeIdentification(CMemFile& payload);
  void CloseConnection();
  void ShutdownSocket();
  void SignalWake();
  // Appends one stream within the byte limit, without waking the thread.
  bool Enqueue(std::unique_ptr<CMemFile> stream);
  // Frames the small streams at the head of the queue into one block and
  // writes it; false when the head is not small (nothing was sent then).
  bool SendGathered();
  // Blocks until the socket (when given) or the wake descriptor is ready.
  void WaitForWork(bool withSocket, int timeoutMs, bool* socketReady);
  bool StartThread();
  void EndThread();

  TcpTransport& transport_;
  const bool isListener_;
  const bool tls_;
  // Own thread, or after it ended; set before it starts. Null on the legacy port.
  std::unique_ptr<TlsChannel> channel_;
  bool handshaken_ = false;
  const uint64_t serial_;
  const std::shared_ptr<const void> lifetime_;
  mutable std::mutex nameLock_;
  std::u16string name_;
  // Where it stands in the client table; guarded by the transport's lock.
  std::u16string tableName_;
  bool inTable_ = false;
  // Counted among the named connections; guarded by the transport's lock.
  bool counted_ = false;
  std::atomic<bool> named_{false};
  // Completed a message other than its name since it was accepted.
  std::atomic<bool> served_{false};
  std::atomic<CloseReason> closeReason_{CloseReason::kNone};
  std::atomic<uint64_t> queuedBytes_{0};
  std::atomic<uint64_t> heldBytes_{0};
  // Own thread only: the last complete frame (or the accept), and the current
  // window of the rate rule while a frame arrives.
  Clock::time_point lastFrameAt_ = Clock::now();
  Clock::time_point windowStart_;
  uint64_t windowNeed_ = 0;
  uint64_t windowBytes_ = 0;
  size_t framesCompleted_ = 0;
  CD_CObListSync sendQueue_;
  WorkerThread thread_;
  std::thread::id threadId_;
  CBlockingSocket socket_;
  std::mutex socketLock_;  // between closing the socket and shutting it down from outside
  SockAddr address_;
  // The listener's failure in the panel's socket numbering; 0 when it listens.
  int setupError_ = 0;
  FrameState frames_;
  platform::WakeEvent wake_;
  std::array<uint8_t, kChunkSize> receiveBuffer_;
  std::vector<uint8_t> gathered_;  // small frames sent in one write; own thread only
};

class TcpTransport : public Transport {
 public:
  TcpTransport(int serverMode, std::u16string connectionString, TransportLimits limits = {});
  ~TcpTransport() override;

  int Start() override;
  int Stop() override;
  int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) override;
  ServingStatus Status() const override;

  uint16_t Port() const { return port_; }
  // 0 without TLS.
  uint16_t TlsPort() const { return tlsPort_; }
  bool ServesPlain() const { return servesPlain_; }
  // The SHA-256 fingerprint of the certificate the TLS port shows; empty
  // before Start or without TLS.
  const std::string& TlsFingerprint() const { return tlsFingerprint_; }
  // Host order; 0: every address of the machine.
  uint32_t ListenAddress() const { return listenAddress_; }
  // The port the listener is bound to (differs from Port() only for port 0).
  uint16_t ListeningPort() const;
  uint16_t TlsListeningPort() const;
  int Timeout() const { return timeout_; }
  const std::u16string& Host() const { return host_; }
  const TransportLimits& Limits() const { return limits_; }
  bool HasClient(std::u16string_view name);
  size_t ConnectionCount();
  size_t NamedConnectionCount();
  // Bytes held in incomplete frames, all connections together.
  uint64_t PendingBytes() const { return pendingBytes_.load(); }
  // Connections accepted since Start, including those refused by the limit.
  uint64_t AcceptedCount() const { return accepted_.load(); }

 private:
  friend class TcpConnection;

  // False when the name stays with a newer connection or the main cap is
  // reached; the connection must then close.
  bool AddClient(TcpConnection* connection);
  // The time-out in milliseconds for unnamed connections and arriving frames.
  int IdleTimeoutMs() const { return (timeout_ > 0 ? timeout_ : 10) * 1000; }
  // Adds to the bytes of incomplete frames and returns the new total.
  uint64_t AddPending(int64_t delta) { return pendingBytes_ += static_cast<uint64_t>(delta); }
  void CloseLargestHolder();
  void SetStatus(bool serving, ServeCause cause, std::string detail);
  // "TCP port 1101 on all addresses", with the TLS port when there is one.
  std::string Where(uint16_t port, uint16_t tlsPort) const;
  // False (status set) when the TLS port's certificate cannot be had.
  bool LoadTls();
  // Caller holds lock_.
  size_t CountFrom(uint32_t peerAddress) const;
  void EvictOldestUnnamed();
  // At the main cap: closes the named connection accepted first of those that
  // have completed no message; false when every named one has.
  bool EvictNamedIdler();
  // Takes a closing connection out of the table and the list and hands it to
  // the release thread.
  void ConnectionEnded(TcpConnection* connection);
  // Takes ownership of an accepted connection and starts it, unless the limit
  // is reached.
  void Adopt(std::unique_ptr<TcpConnection> connection);
  void RemoveAllClients();
  void EraseFromTable(TcpConnection* connection);
  void ReleaseLater(TcpConnection* connection);
  static uint32_t ReleaseProc(WorkerThread& thread);
  void ReleasePending();
  static void Release(std::unique_ptr<TcpConnection> connection);

  // What is wrong with PORT or the listening address; empty when both can be used.
  std::string settingFault_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  bool servesPlain_ = true;
  std::shared_ptr<TlsContext> tlsContext_;
  std::string tlsFingerprint_;
  uint32_t listenAddress_ = 0;
  int timeout_;
  std::u16string host_;
  TransportLimits limits_;
  std::unique_ptr<TcpConnection> listener_;
  std::unique_ptr<TcpConnection> tlsListener_;
  WorkerThread releaser_;

  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> pendingBytes_{0};
  std::mutex lock_;
  size_t named_ = 0;  // connections counted against maxConnections
  bool accepting_ = false;
  std::unordered_map<std::u16string, TcpConnection*> clients_;
  std::unordered_map<TcpConnection*, std::unique_ptr<TcpConnection>> connections_;
  std::vector<std::unique_ptr<TcpConnection>> toRelease_;
  mutable std::mutex statusLock_;
  ServingStatus status_;
};

#endif  // TRANSPORT_TCP_TRANSPORT_H_
