// The core object that exists while the service runs: it builds the transport
// from the connection string, starts the built-in services, keeps the table of
// registered services, turns every received message into an object for the
// service the message names, and sends objects to peers.
//
//   message := serviceId:dword objref    -- bytes after the object are ignored
//
// Threads: construction and destruction on the owner's thread. The service
// table is complete before the transport starts and never changes afterwards,
// so the transport threads read it without a lock. SendObject on any thread.
#ifndef CORE_SERVICE_HOST_H_
#define CORE_SERVICE_HOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/memfile.h"
#include "core/object.h"

class ServiceBase;
class SystemDataService;
class TcpConnection;
class Transport;

constexpr uint32_t kSystemDataServiceId = 0;
constexpr uint32_t kLogServiceId = 2;

// object: the received object; *deleteObject is true on entry, and a handler
// that keeps the object sets it false and owns it from then on. sender: the TCP
// connection the message came from (its name first), null on the serial line.
using MessageHandler = int (*)(void* owner, CObject* object, bool* deleteObject,
                               TcpConnection* sender);

struct ServiceRegistration {
  uint32_t id = 0;
  void* owner = nullptr;
  MessageHandler serverHandler = nullptr;
  MessageHandler clientHandler = nullptr;  // the client role is never run here
};

class ServiceHost {
 public:
  // Registers services of the caller's after the built-in ones and before the
  // transport starts (the table never changes once messages flow).
  using ExtraServices = std::function<void(ServiceHost& host)>;

  ServiceHost(bool serverMode, std::u16string_view connectionString,
              const ExtraServices& extra = nullptr);
  // A host over a transport its caller made (a stand-in that needs no line or
  // socket); the host starts it, stops it and owns it. Null: no transport.
  ServiceHost(bool serverMode, std::unique_ptr<Transport> transport,
              const ExtraServices& extra = nullptr);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // False for null or an id already present: the caller keeps the record.
  // Otherwise the host takes it.
  bool RegisterService(std::unique_ptr<ServiceRegistration>& registration);
  const ServiceRegistration* FindService(uint32_t id) const;
  // Keeps a service of the caller's alive until the transport has stopped.
  void AdoptService(std::unique_ptr<ServiceBase> service);

  // Sends object as message `id` to target (a client name, "C" for all). The
  // caller keeps the object. 0 without transport or when it cannot be archived.
  int SendObject(std::u16string_view target, uint32_t id, const CObject* object);

  // The transport's receive callback: one complete message, which it reads
  // once and consumes (see CMemFile::SetReadOnce).
  static int OnTransportReceive(void* host, CMemFile& stream, TcpConnection* sender);

  // Whether the sender of a message may change the panel's settings: with a
  // transport password set, only a connection that has passed it. The system
  // data service, which keeps the password, installs the check before the
  // transport starts; without one nothing may be changed.
  using SettingsGuard = std::function<bool(const TcpConnection* sender)>;
  void SetSettingsGuard(SettingsGuard guard) { settingsGuard_ = std::move(guard); }
  bool MayChangeSettings(const TcpConnection* sender) const {
    return settingsGuard_ && settingsGuard_(sender);
  }

  bool IsServerMode() const { return serverMode_; }
  Transport* GetTransport() const { return transport_.get(); }

 private:
  // The part of construction after the log server has started.
  void StartServices(std::unique_ptr<Transport> transport, const ExtraServices& extra);

  bool serverMode_;
  std::unordered_map<uint32_t, std::unique_ptr<ServiceRegistration>> services_;
  SettingsGuard settingsGuard_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<SystemDataService> systemData_;
  std::vector<std::unique_ptr<ServiceBase>> extraServices_;
};

// Base of services that live on the host: registers {id, this, OnServerMessage,
// OnClientMessage} at construction.
class ServiceBase {
 public:
  ServiceBase(ServiceHost* host, uint32_t id);
  virtual ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  virtual int OnServerMessage(CObject* object, bool* deleteObject, TcpConnection* sender);
  virtual int OnClientMessage(CObject* object, bool* deleteObject, TcpConnection* sender);

  ServiceHost* host() const { return host_; }
  // This device's station name (its resolved host name).
  const std::u16string& stationName() const { return stationName_; }

 private:
  ServiceHost* host_;
  std::u16string stationName_;
};

#endif  // CORE_SERVICE_HOST_H_
