#include "core/service_host.h"

#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/transport.h"
#include "platform/host_name.h"

ServiceHost::ServiceHost(bool serverMode) : serverMode_(serverMode) {}

void ServiceHost::Start(std::unique_ptr<Transport> transport) {
  transport_ = std::move(transport);
  if (!transport_) return;
  // Both callbacks are set before the transport starts, because DeliverReceived answers 0 for a
  // message that arrives while none is set, and that message is lost.
  transport_->SetReceiveCallback(this, &ServiceHost::OnTransportReceive);
  transport_->SetClosedCallback(this, &ServiceHost::OnTransportClosed);
  transport_->Start();
}

ServiceHost::~ServiceHost() {
  stopping_ = true;
  if (transport_) {
    transport_->SetReceiveCallback(nullptr, nullptr);
    // A handler still running on a transport thread may send through
    // transport_: end those threads before the pointer changes. Connections
    // that end meanwhile still reach the listeners.
    transport_->Stop();
    transport_->SetClosedCallback(nullptr, nullptr);
  }
  transport_.reset();
  while (!ownedServices_.empty()) ownedServices_.pop_back();
  while (!shutdownActions_.empty()) {
    std::function<void()> action = std::move(shutdownActions_.back());
    shutdownActions_.pop_back();
    action();
  }
  services_.clear();
}

bool ServiceHost::RegisterService(std::unique_ptr<ServiceRegistration>& registration) {
  if (!registration || services_.contains(registration->id)) return false;
  uint32_t id = registration->id;
  // The pointer is moved only here, past both checks, which is why a refused caller still has its
  // record.
  services_.emplace(id, std::move(registration));
  return true;
}

const ServiceRegistration* ServiceHost::FindService(uint32_t id) const {
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second.get();
}

void ServiceHost::AdoptService(std::unique_ptr<ServiceBase> service) {
  ownedServices_.push_back(std::move(service));
}

void ServiceHost::AddClosedListener(ClosedListener listener) {
  closedListeners_.push_back(std::move(listener));
}

void ServiceHost::AtShutdown(std::function<void()> action) {
  shutdownActions_.push_back(std::move(action));
}

int ServiceHost::SendObject(std::u16string_view target, uint32_t id, const CObject* object) {
  if (!transport_) return 0;
  auto stream = std::make_unique<CMemFile>(1024);
  if (!MessageToFile(*stream, id, object)) return 0;
  return transport_->Send(target, std::move(stream));
}

void ServiceHost::OnTransportClosed(void* hostPointer, Connection* connection) {
  for (const ClosedListener& listener : static_cast<ServiceHost*>(hostPointer)->closedListeners_) {
    listener(connection);
  }
}

int ServiceHost::OnTransportReceive(void* hostPointer, CMemFile& stream, Connection* sender) {
  auto* host = static_cast<ServiceHost*>(hostPointer);
  stream.SeekToBegin();
  std::optional<uint32_t> id = ReadEnvelope(stream);
  if (!id) return 0;
  // The lookup comes before the object is read, so a message for an unknown id never creates one.
  const ServiceRegistration* service = host->FindService(*id);
  if (service == nullptr) return 0;
  // Nothing reads the message again once its object is made. Read once, it
  // gives its memory back as the object grows, so a message costs about its
  // object's size at its peak, not message and object side by side (twice
  // the bytes for 8-bit text, which becomes UTF-16).
  stream.SetReadOnce();
  std::unique_ptr<CObject> object = FileToObject(stream, nullptr);
  if (!object) return 0;
  MessageHandler handler = host->serverMode_ ? service->serverHandler : service->clientHandler;
  if (handler == nullptr) return 0;
  bool deleteObject = true;
  int result = handler(service->owner, object.get(), &deleteObject, sender);
  // The unique_ptr keeps ownership during the call and frees the object on return, unless the
  // handler has cleared the flag and taken it over.
  if (!deleteObject) object.release();
  return result;
}

// --- ServiceBase ---------------------------------------------------------------

namespace {

// The owner was stored as a ServiceBase pointer, so it must be cast back to exactly that type, not
// to a derived one.
int CallServerMessage(void* owner, CObject* object, bool* deleteObject, Connection* sender) {
  return static_cast<ServiceBase*>(owner)->OnServerMessage(object, deleteObject, sender);
}

int CallClientMessage(void* owner, CObject* object, bool* deleteObject, Connection* sender) {
  return static_cast<ServiceBase*>(owner)->OnClientMessage(object, deleteObject, sender);
}

}  // namespace

ServiceBase::ServiceBase(ServiceHost* host, uint32_t id)
    : host_(host), stationName_(platform::ResolveHostName()) {
  // This runs before the derived constructor, when a virtual call would still reach the base
  // methods that return 0; services must therefore be complete before messages flow.
  auto registration = std::make_unique<ServiceRegistration>(
      ServiceRegistration{id, this, &CallServerMessage, &CallClientMessage});
  host->RegisterService(registration);
}

ServiceBase::~ServiceBase() = default;

int ServiceBase::OnServerMessage(CObject*, bool*, Connection*) { return 0; }

int ServiceBase::OnClientMessage(CObject*, bool*, Connection*) { return 0; }
