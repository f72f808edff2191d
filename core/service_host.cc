#include "core/service_host.h"

#include "core/object_stream.h"
#include "core/serialize.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "sysdata/system_data_service.h"
#include "transport/transport.h"

ServiceHost::ServiceHost(bool serverMode, std::u16string_view connectionString,
                         const ExtraServices& extra)
    : serverMode_(serverMode) {
  if (LogServer* log = LogServer::Instance()) log->Start(this);
  StartServices(CreateTransport(serverMode ? 1 : 0, connectionString), extra);
}

ServiceHost::ServiceHost(bool serverMode, std::unique_ptr<Transport> transport,
                         const ExtraServices& extra)
    : serverMode_(serverMode) {
  if (LogServer* log = LogServer::Instance()) log->Start(this);
  StartServices(std::move(transport), extra);
}

void ServiceHost::StartServices(std::unique_ptr<Transport> transport, const ExtraServices& extra) {
  transport_ = std::move(transport);
  systemData_ = std::make_unique<SystemDataService>(this);
  if (extra) extra(*this);
  if (transport_) {
    transport_->SetReceiveCallback(this, &ServiceHost::OnTransportReceive);
    transport_->Start();
  }
}

ServiceHost::~ServiceHost() {
  if (transport_) {
    transport_->SetReceiveCallback(nullptr, nullptr);
    // A handler still running on a transport thread may send through
    // transport_: end those threads before the pointer changes.
    transport_->Stop();
  }
  transport_.reset();
  extraServices_.clear();
  systemData_.reset();
  services_.clear();
}

bool ServiceHost::RegisterService(std::unique_ptr<ServiceRegistration>& registration) {
  if (!registration || services_.contains(registration->id)) return false;
  uint32_t id = registration->id;
  services_.emplace(id, std::move(registration));
  return true;
}

const ServiceRegistration* ServiceHost::FindService(uint32_t id) const {
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second.get();
}

void ServiceHost::AdoptService(std::unique_ptr<ServiceBase> service) {
  extraServices_.push_back(std::move(service));
}

int ServiceHost::SendObject(std::u16string_view target, uint32_t id, const CObject* object) {
  if (!transport_) return 0;
  auto stream = std::make_unique<CMemFile>(1024);
  uint8_t envelope[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
  stream->Write(envelope, sizeof envelope);
  CD_CSerialize context(kProductVersion);
  if (!ObjectToFile(*stream, object, &context)) return 0;
  return transport_->Send(target, std::move(stream));
}

int ServiceHost::OnTransportReceive(void* hostPointer, CMemFile& stream, TcpConnection* sender) {
  auto* host = static_cast<ServiceHost*>(hostPointer);
  stream.SeekToBegin();
  uint8_t envelope[4];
  if (stream.Read(envelope, 4) != 4) return 0;
  uint32_t id = uint32_t{envelope[0]} | uint32_t{envelope[1]} << 8 | uint32_t{envelope[2]} << 16 |
                uint32_t{envelope[3]} << 24;
  const ServiceRegistration* service = host->FindService(id);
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
  if (!deleteObject) object.release();
  return result;
}

// --- ServiceBase ---------------------------------------------------------------

namespace {

int CallServerMessage(void* owner, CObject* object, bool* deleteObject, TcpConnection* sender) {
  return static_cast<ServiceBase*>(owner)->OnServerMessage(object, deleteObject, sender);
}

int CallClientMessage(void* owner, CObject* object, bool* deleteObject, TcpConnection* sender) {
  return static_cast<ServiceBase*>(owner)->OnClientMessage(object, deleteObject, sender);
}

}  // namespace

ServiceBase::ServiceBase(ServiceHost* host, uint32_t id)
    : host_(host), stationName_(ResolveHostName()) {
  auto registration = std::make_unique<ServiceRegistration>(
      ServiceRegistration{id, this, &CallServerMessage, &CallClientMessage});
  host->RegisterService(registration);
}

ServiceBase::~ServiceBase() = default;

int ServiceBase::OnServerMessage(CObject*, bool*, TcpConnection*) { return 0; }

int ServiceBase::OnClientMessage(CObject*, bool*, TcpConnection*) { return 0; }
