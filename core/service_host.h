// The core object that exists while the service runs: it keeps the table of
// registered services, runs the transport it is given, turns every received
// message into an object for the service the message names, and sends objects
// to peers. Which transport and which services it gets is the program's choice
// (app/service_assembly.h).
//
//   message := serviceId:dword objref    -- bytes after the object are ignored
//
// Threads: construction, Start and destruction on the owner's thread. The
// service table and the listeners are complete before the transport starts and
// never change afterwards, so the transport threads read them without a lock.
// SendObject on any thread.
#ifndef CORE_SERVICE_HOST_H_
#define CORE_SERVICE_HOST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/memfile.h"
#include "core/object.h"
#include "core/service_ids.h"

class Connection;
class ServiceBase;
class Transport;

// object: the received object; *deleteObject is true on entry, and a handler
// that keeps the object sets it false and owns it from then on. sender: the
// connection the message came from (its name first), null on the serial line.
using MessageHandler = int (*)(void* owner, CObject* object, bool* deleteObject,
                               Connection* sender);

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
  // A connection has ended and is about to be released.
  using ClosedListener = std::function<void(Connection* connection)>;

  explicit ServiceHost(bool serverMode);
  // Stops the transport, then destroys the adopted services (the newest
  // first), then runs the shutdown actions (the newest first).
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Takes the transport (null: none), routes its messages and closed
  // connections here and starts it. Once, after every service and listener.
  void Start(std::unique_ptr<Transport> transport);

  // False for null or an id already present: the caller keeps the record.
  // Otherwise the host takes it.
  bool RegisterService(std::unique_ptr<ServiceRegistration>& registration);
  const ServiceRegistration* FindService(uint32_t id) const;
  // Keeps a service alive until the transport has stopped.
  void AdoptService(std::unique_ptr<ServiceBase> service);
  // Before Start only.
  void AddClosedListener(ClosedListener listener);
  // Runs once the services are gone (the log server stops there).
  void AtShutdown(std::function<void()> action);

  // Sends object as message `id` to target (a client name, "C" for all). The
  // caller keeps the object. 0 without transport or when it cannot be archived.
  int SendObject(std::u16string_view target, uint32_t id, const CObject* object);

  // The transport's receive callback: one complete message, which it reads
  // once and consumes (see CMemFile::SetReadOnce).
  static int OnTransportReceive(void* host, CMemFile& stream, Connection* sender);
  static void OnTransportClosed(void* host, Connection* connection);

  // Whether the sender of a message may change the panel's settings: with a
  // transport password set, only a connection that has passed it. The system
  // data service, which keeps the password, installs the check before the
  // transport starts; without one nothing may be changed.
  using SettingsGuard = std::function<bool(const Connection* sender)>;
  void SetSettingsGuard(SettingsGuard guard) { settingsGuard_ = std::move(guard); }
  bool MayChangeSettings(const Connection* sender) const {
    return settingsGuard_ && settingsGuard_(sender);
  }

  bool IsServerMode() const { return serverMode_; }
  // Set once the host begins to stop its transport: a handler that waits on
  // a transport thread ends its wait. Any thread.
  bool IsStopping() const { return stopping_.load(); }
  Transport* GetTransport() const { return transport_.get(); }

 private:
  bool serverMode_;
  std::atomic<bool> stopping_{false};
  std::unordered_map<uint32_t, std::unique_ptr<ServiceRegistration>> services_;
  SettingsGuard settingsGuard_;
  std::vector<ClosedListener> closedListeners_;
  std::vector<std::function<void()>> shutdownActions_;
  std::unique_ptr<Transport> transport_;
  std::vector<std::unique_ptr<ServiceBase>> ownedServices_;
};

// Base of services that live on the host: registers {id, this, OnServerMessage,
// OnClientMessage} at construction.
class ServiceBase {
 public:
  ServiceBase(ServiceHost* host, uint32_t id);
  virtual ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  virtual int OnServerMessage(CObject* object, bool* deleteObject, Connection* sender);
  virtual int OnClientMessage(CObject* object, bool* deleteObject, Connection* sender);

  ServiceHost* host() const { return host_; }
  // This device's station name (its resolved host name).
  const std::u16string& stationName() const { return stationName_; }

 private:
  ServiceHost* host_;
  std::u16string stationName_;
};

#endif  // CORE_SERVICE_HOST_H_
