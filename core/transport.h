// The one interface through which the service host starts, stops and uses a
// connection to engineering stations, and through which a transport delivers
// what it received and reports the connections that ended. The transports
// themselves (TCP/IP, the serial line) and the connection string that picks
// one live in transport/.
//
// Threads: Start, Stop and destruction run on the thread that owns the
// transport; Send on any thread; the callbacks run on transport threads.
#ifndef CORE_TRANSPORT_H_
#define CORE_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/serving_status.h"

class CMemFile;
class Connection;

class Transport {
 public:
  // The stream holds one whole message positioned at its start; the callback
  // must not keep it and may consume it (nothing reads it afterwards). sender
  // is the connection, or null on the serial line.
  using ReceiveCallback = int (*)(void* userData, CMemFile& stream, Connection* sender);
  // A connection has ended and is about to be released; nothing may keep it.
  using ClosedCallback = void (*)(void* userData, Connection* connection);

  Transport(int serverMode, std::u16string connectionString);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual int Start() { return 0; }
  virtual int Stop() { return 0; }
  // Takes the stream (one complete message) and queues it for target, or
  // releases it; 1 if it was queued.
  virtual int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream);
  // Whether it serves now and, when not, why. Any thread.
  virtual ServingStatus Status() const { return {}; }

  // (nullptr, nullptr) clears the callback.
  void SetReceiveCallback(void* userData, ReceiveCallback callback);
  int DeliverReceived(CMemFile& stream, Connection* sender);
  void SetClosedCallback(void* userData, ClosedCallback callback);
  void ReportClosed(Connection* connection);
  int IsServerMode() const { return serverMode_; }
  const std::u16string& ConnectionString() const { return connectionString_; }

 private:
  int serverMode_;
  std::u16string connectionString_;
  std::mutex callbackLock_;
  void* receiveUserData_ = nullptr;
  ReceiveCallback receiveCallback_ = nullptr;
  void* closedUserData_ = nullptr;
  ClosedCallback closedCallback_ = nullptr;
};

// The status of the host's transport; a host without one serves nothing
// because its connection string named no device.
ServingStatus StatusOf(const Transport* transport);

#endif  // CORE_TRANSPORT_H_
