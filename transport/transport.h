// The one interface through which the service host starts, stops and uses a
// connection to engineering stations, and through which a transport delivers
// what it received. Also the connection string and the host name rule.
//
// Connection string: KEY=VALUE pairs, each ended by ";" (case-sensitive), e.g.
// "DEVICE=TCP/IP;PORT=1101;". Keys: HOST, PORT, BAUDRATE, TIMEOUT.
//
// Threads: Start, Stop and destruction run on the thread that owns the
// transport; Send on any thread; the receive callback runs on transport threads.
#ifndef TRANSPORT_TRANSPORT_H_
#define TRANSPORT_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CMemFile;
class TcpConnection;

class Transport {
 public:
  // The stream holds one whole message positioned at its start; the callback
  // must not keep it and may consume it (nothing reads it afterwards). sender
  // is the TCP connection, or null on the serial line.
  using ReceiveCallback = int (*)(void* userData, CMemFile& stream, TcpConnection* sender);

  Transport(int serverMode, std::u16string connectionString);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual int Start() { return 0; }
  virtual int Stop() { return 0; }
  // Takes the stream (one complete message) and queues it for target, or
  // releases it; 1 if it was queued.
  virtual int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream);

  // (nullptr, nullptr) clears the callback.
  void SetReceiveCallback(void* userData, ReceiveCallback callback);
  int DeliverReceived(CMemFile& stream, TcpConnection* sender);
  int IsServerMode() const { return serverMode_; }
  const std::u16string& ConnectionString() const { return connectionString_; }

 private:
  int serverMode_;
  std::u16string connectionString_;
  std::mutex callbackLock_;
  void* receiveUserData_ = nullptr;
  ReceiveCallback receiveCallback_ = nullptr;
};

// The transport the connection string names: TCP/IP, else the serial line
// ("COM"), else none. Logs "Tamrix Info InitString:'<string>'" under module 4.
std::unique_ptr<Transport> CreateTransport(int serverMode, std::u16string_view connectionString);

// The text between "KEY=" (first occurrence, anywhere) and the next ";";
// def when the key is missing, unterminated or empty.
std::u16string GetConnectionValue(std::u16string_view connectionString, std::u16string_view key,
                                  std::u16string_view def);
// GetConnectionValue read as a signed decimal number (stops at the first
// non-digit; no digits give 0).
int GetConnectionInt(std::u16string_view connectionString, std::u16string_view key, int def);

// A station or device name as the panel shows it: this device's own host name
// when none is given (asked once per process); a name that is not a dotted
// IPv4 address is replaced by its canonical name when the lookup knows it;
// upper-cased.
std::u16string ResolveHostName(std::optional<std::u16string_view> name = std::nullopt);

#endif  // TRANSPORT_TRANSPORT_H_
