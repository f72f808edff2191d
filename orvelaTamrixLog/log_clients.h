// The log server's peers: the log clients registered through the log commands
// and the viewers of the online log (subscribers), each keyed by the peer's
// address and (process id, sink id), and each bound to the connection it came
// through. A client that ends, or whose connection closes, leaves a "source
// ended" record in the log so that the header cache forgets it in order with
// the records written before. Subscribers are sent the header cache when they
// start and each written record after; a subscriber whose connection queue is
// full loses records rather than holding up the writer.
//
// Locks, each re-entrant: subscribers -> header cache -> connection queue,
// and subscribers -> connection queue (a push); clients -> the server's
// record buffer (an end record is added under the clients lock). The two
// locks of this class are never held together.
//
// Threads: PushOnline on the writer thread; the rest on the transport thread
// of the command's connection, on the host's thread for ConnectionClosed, and
// on the owner's thread for Clear. Connections are not owned: the host tells
// ConnectionClosed before it releases one.
#ifndef ORVELATAMRIXLOG_LOG_CLIENTS_H_
#define ORVELATAMRIXLOG_LOG_CLIENTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class CCliInfoArray;
class CLogClientData;
class CLogRec;
class CMemFile;
class Connection;
class LogHeaderCache;

// (process id, sink id) as one key, process id in the high half.
uint64_t LogClientKey(uint32_t processId, uint32_t sinkId);

class LogClients {
 public:
  using AddRecord = std::function<void(std::unique_ptr<CLogRec>)>;

  // headers: what a new subscriber is sent first; addRecord takes the end
  // record of a client into the log. headers must outlive the registry.
  LogClients(LogHeaderCache& headers, AddRecord addRecord);
  ~LogClients();
  LogClients(const LogClients&) = delete;
  LogClients& operator=(const LogClients&) = delete;

  // A second registration under the same key ends the first.
  bool Register(Connection* sender, std::u16string_view clientName, uint32_t processId,
                uint32_t sinkId);
  // Logs the end record even for a key not registered; true when it was.
  bool End(Connection* sender, uint32_t processId, uint32_t sinkId);
  void List(CCliInfoArray& clients) const;
  size_t ClientCount() const;

  // Subscribes and queues the header cache to the sender.
  void StartOnline(Connection* sender, uint32_t processId, uint32_t sinkId);
  void StopOnline(Connection* sender, uint32_t processId, uint32_t sinkId);
  size_t SubscriberCount() const;
  // Queues the records, in their order, to every subscriber: each record while
  // the subscriber's queue holds fewer than queueLimit messages. A
  // subscriber's messages are handed to its connection together.
  void PushOnline(const std::vector<const CLogRec*>& records, size_t queueLimit);
  // Whether anyone subscribes, without the lock (a change may be seen late).
  bool HasSubscribers() const { return subscriberCount_.load(std::memory_order_relaxed) != 0; }

  // Drops the connection's subscriptions and ends its clients; true when it
  // had clients.
  bool ConnectionClosed(Connection* connection);
  // Forgets every client and subscriber without end records.
  void Clear();

 private:
  struct ClientEntry {
    std::unique_ptr<CLogClientData> data;
    Connection* connection;  // the registration came through it; not owned
  };
  using ClientKeys = std::map<uint64_t, ClientEntry>;
  using SubscriberKeys = std::map<uint64_t, Connection*>;

  // One CLogNewOnlineData message; null when it could not be built.
  static std::unique_ptr<CMemFile> BuildPush(const CLogRec& record, uint32_t sinkId);
  // Queues one such message; false when it could not be built.
  static bool QueuePush(Connection& connection, const CLogRec& record, uint32_t sinkId);
  static std::unique_ptr<CLogRec> MakeEndRecord(uint32_t peer, uint64_t key);
  // The count under subscribersLock_.
  size_t CountSubscribers() const;

  LogHeaderCache& headers_;
  const AddRecord addRecord_;

  mutable std::recursive_mutex clientsLock_;
  std::map<uint32_t, ClientKeys> clients_;  // guarded by clientsLock_

  mutable std::recursive_mutex subscribersLock_;
  std::map<uint32_t, SubscriberKeys> subscribers_;  // guarded by subscribersLock_
  // Read without the lock by the writer, which skips the lock while it is 0.
  std::atomic<size_t> subscriberCount_{0};
};

#endif  // ORVELATAMRIXLOG_LOG_CLIENTS_H_
