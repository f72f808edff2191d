// The TCP/IP server: listens on one port, keeps one TcpConnection with its own
// thread per station, frames payloads both ways and keeps the table of named
// clients to which replies are addressed.
//
// A payload that identifies the station (transport/identification.h) names
// the connection; any other payload is a message for the service host.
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
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"
#include "transport/blocking_socket.h"
#include "transport/frame_state.h"
#include "transport/limits.h"
#include "transport/transport.h"

class TcpTransport;

class TcpConnection {
 public:
  TcpConnection(TcpTransport& transport, bool isListener);
  // Ends the thread (waiting without limit) and releases every queued stream.
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The client's name; empty until it identified itself.
  std::u16string GetName() const;
  const SockAddr& Address() const { return address_; }
  // IPv4 address of the remote end, host byte order.
  uint32_t PeerAddress() const { return address_.HostOrderAddress(); }
  // A number no other connection of this process had or will have, for state
  // that others keep per connection (an address may be reused by a later one).
  uint64_t Serial() const { return serial_; }
  // Expires when the connection is destroyed.
  std::weak_ptr<const void> Lifetime() const { return lifetime_; }

  // Appends a finished message stream and wakes the connection's thread, so
  // that it leaves at once. Any thread.
  void QueueMessage(std::unique_ptr<CMemFile> stream);
  // Queued streams (owned by the connection). Appending directly works too but
  // the stream then waits for the connection's next pass.
  CD_CObListSync& SendQueue() { return sendQueue_; }

 private:
  friend class TcpTransport;

  static uint32_t ThreadProc(WorkerThread& thread);
  void Run();
  void SetupListener();
  bool AcceptPass(bool& firstError);
  void ClientPass();
  bool ReceivePending();
  bool SendPending();
  void OnFrameComplete(CMemFile& payload);
  bool TakeIdentification(CMemFile& payload);
  void CloseConnection();
  void ShutdownSocket();
  void SignalWake();
  void DrainWake();
  // Blocks until the socket (when given) or the wake descriptor is ready.
  void WaitForWork(bool withSocket, int timeoutMs, bool* socketReady);
  bool StartThread();
  void EndThread();

  TcpTransport& transport_;
  const bool isListener_;
  const uint64_t serial_;
  const std::shared_ptr<const void> lifetime_;
  mutable std::mutex nameLock_;
  std::u16string name_;
  // Where it stands in the client table; guarded by the transport's lock.
  std::u16string tableName_;
  bool inTable_ = false;
  CD_CObListSync sendQueue_;
  WorkerThread thread_;
  std::thread::id threadId_;
  CBlockingSocket socket_;
  std::mutex socketLock_;  // between closing the socket and shutting it down from outside
  SockAddr address_;
  FrameState frames_;
  int wakeFd_ = -1;
  std::array<uint8_t, kChunkSize> receiveBuffer_;
};

class TcpTransport : public Transport {
 public:
  TcpTransport(int serverMode, std::u16string connectionString, TransportLimits limits = {});
  ~TcpTransport() override;

  int Start() override;
  int Stop() override;
  int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) override;

  uint16_t Port() const { return port_; }
  // The port the listener is bound to (differs from Port() only for port 0).
  uint16_t ListeningPort() const;
  int Timeout() const { return timeout_; }
  const std::u16string& Host() const { return host_; }
  const TransportLimits& Limits() const { return limits_; }
  bool HasClient(std::u16string_view name);
  size_t ConnectionCount();
  // Connections accepted since Start, including those refused by the limit.
  uint64_t AcceptedCount() const { return accepted_.load(); }

 private:
  friend class TcpConnection;

  void AddClient(TcpConnection* connection);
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

  uint16_t port_;
  int timeout_;
  std::u16string host_;
  TransportLimits limits_;
  std::unique_ptr<TcpConnection> listener_;
  WorkerThread releaser_;

  std::atomic<uint64_t> accepted_{0};
  std::mutex lock_;
  bool accepting_ = false;
  std::unordered_map<std::u16string, TcpConnection*> clients_;
  std::unordered_map<TcpConnection*, std::unique_ptr<TcpConnection>> connections_;
  std::vector<std::unique_ptr<TcpConnection>> toRelease_;
};

#endif  // TRANSPORT_TCP_TRANSPORT_H_
