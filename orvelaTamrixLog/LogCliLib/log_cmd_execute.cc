// What the log server does with each command it receives.
//
// Changes of parameters (CLogSrvParam and CLogCliParam carrying parameters)
// need a sender that may change the panel's settings: on a panel with a
// transport password, a connection that has passed it. Queries, records, the
// online log and the log files stay open to every station.
//
// Commands without a sender connection (the serial line passes none) have no
// connection name or peer address: they register nothing, subscribe nothing
// and relay nothing, because none of that could reach them or be ended when
// the line goes. Their records are stored, a parameter change is applied, and
// questions are answered with an empty target, which the serial line ignores
// (it has one peer). Their event records carry an empty connection name.
#include "core/connection.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogCliLib/log_file_cmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/text.h"

namespace {

constexpr uint16_t kFieldSenderName = 26;
constexpr uint16_t kFieldClassName = 32;
constexpr uint16_t kFieldMessage = 49;
constexpr uint16_t kFieldRelaySender = 55;
constexpr uint16_t kFieldRelayTarget = 56;
constexpr uint16_t kFieldQuery = 1024;

std::u16string SenderName(Connection* sender) {
  return sender != nullptr ? sender->GetName() : std::u16string();
}

// The event record of a command, or null when module 6 does not log events.
std::unique_ptr<CLogRec> MakeEvent(const CLogCmd& command, Connection* sender,
                                   uint16_t senderField = kFieldSenderName) {
  LogServer* server = LogServer::Instance();
  if (server == nullptr || !server->IsLogged(kModuleLog, kLevelEvent)) return nullptr;
  auto rec = std::make_unique<CLogRec>(server->Origin(), kModuleLog, kLevelEvent);
  rec->AddField(CLogField::Make(senderField, SenderName(sender)));
  rec->AddField(CLogField::Make(kFieldClassName, command.GetRuntimeClass()->className));
  return rec;
}

void AddEvent(std::unique_ptr<CLogRec> event) {
  if (event == nullptr) return;
  if (LogServer* server = LogServer::Instance()) server->AddRecord(std::move(event));
}

// A change of parameters that a station sends over the network passes only
// where the panel lets that connection change settings (its transport
// password passed); reading them stays open to every viewer. A local call
// (no host) is the panel's own.
bool MayChange(ServiceHost* host, Connection* sender, const CLogCmd& command) {
  if (host == nullptr || host->MayChangeSettings(sender)) return true;
  LogText(kModuleLog, u"Log parameter change refused (" +
                          platform::Utf8ToWide(command.GetRuntimeClass()->className) + u" from " +
                          SenderName(sender) +
                          u"): the connection has not passed the transport password");
  return false;
}

void Answer(ServiceHost* host, Connection* sender, const CLogCmd& command) {
  if (host != nullptr) host->SendObject(SenderName(sender), kLogServiceId, &command);
}

}  // namespace

bool CLogCliConnect::Execute(ServiceHost* /*host*/, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender)) {
    CLogField::AddFormattedText(*event, kFieldMessage,
                                "Client %ls Process:%X LogSink-ID: %X connected", clientName_,
                                processId_, sinkId_);
    AddEvent(std::move(event));
  }
  LogServer* server = LogServer::Instance();
  if (server != nullptr && sender != nullptr) {
    server->RegisterClient(sender, clientName_, processId_, sinkId_);
  }
  return true;
}

bool CLogCliEnd::Execute(ServiceHost* /*host*/, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender)) {
    CLogField::AddFormattedText(*event, kFieldMessage, "Process:%X LogSink-ID: %X disconnected",
                                processId_, sinkId_);
    AddEvent(std::move(event));
  }
  LogServer* server = LogServer::Instance();
  if (server != nullptr && sender != nullptr) {
    server->StopOnline(sender, processId_, sinkId_);
    server->EndClient(sender, processId_, sinkId_);
  }
  return true;
}

bool CLogDaten::Execute(ServiceHost* /*host*/, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender)) {
    CLogField::AddFormattedText(*event, kFieldMessage, "New log. record");
    AddEvent(std::move(event));
  }
  LogServer* server = LogServer::Instance();
  while (auto record = records_.RemoveHead()) {
    if (server != nullptr) server->AddRecord(std::move(record));
  }
  return true;
}

bool CLogOnlinelog::Execute(ServiceHost* /*host*/, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender)) {
    CLogField::AddFormattedText(*event, kFieldMessage, "Onlinelog:%hs", on_ ? "On" : "Off");
    AddEvent(std::move(event));
  }
  LogServer* server = LogServer::Instance();
  if (server == nullptr || sender == nullptr) return true;
  if (on_) {
    server->StartOnline(sender, processId_, sinkId_);
  } else {
    server->StopOnline(sender, processId_, sinkId_);
  }
  return true;
}

bool CLogGetCliList::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  AddEvent(MakeEvent(*this, sender));
  if (LogServer* server = LogServer::Instance()) server->ListClients(clients_);
  Answer(host, sender, *this);
  return true;
}

bool CLogSrvParam::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender)) {
    event->AddField(CLogField::Make(kFieldQuery, query_));
    event->AddField(CLogField::Make(kFieldIdSourceFile, __FILE__));
    event->AddField(CLogField::Make(kFieldIdPlatform, "CE"));
    event->AddField(CLogField::Make(kFieldIdSourceLine, int32_t{__LINE__}, kFieldDecimal));
    AddEvent(std::move(event));
  }
  LogServer* server = LogServer::Instance();
  if (server == nullptr) return true;
  if (query_) {
    server->GetServerParams(params_);
    Answer(host, sender, *this);
  } else if (MayChange(host, sender, *this)) {
    server->SetServerParams(params_);
  }
  return true;
}

bool CLogCliParam::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  if (auto event = MakeEvent(*this, sender, kFieldRelaySender)) {
    event->AddField(CLogField::Make(kFieldRelayTarget, targetName_));
    AddEvent(std::move(event));
  }
  if (sender == nullptr || host == nullptr) return true;
  if (!query_ && !MayChange(host, sender, *this)) return true;
  senderName_ = sender->GetName();
  host->SendObject(targetName_, kLogServiceId, this);
  return true;
}

bool CLogModulNames::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  if (sender == nullptr || host == nullptr) return true;
  senderName_ = sender->GetName();
  host->SendObject(targetName_, kLogServiceId, this);
  return true;
}

bool CLogCmd::Execute(ServiceHost* /*host*/, bool* /*deleteObject*/, Connection* /*sender*/) {
  return false;
}

namespace {

template <class Command>
bool TryExecute(CLogCmd& command, ServiceHost* host, bool* deleteObject, Connection* sender,
                bool* result) {
  auto* derived = dynamic_cast<Command*>(&command);
  if (derived == nullptr) return false;
  *result = derived->Execute(host, deleteObject, sender);
  return true;
}

}  // namespace

bool ExecuteLogCommand(CLogCmd& command, ServiceHost* host, bool* deleteObject,
                       Connection* sender) {
  bool result = false;
  if (TryExecute<CLogCliConnect>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogCliEnd>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogDaten>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogOnlinelog>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogGetCliList>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogSrvParam>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogCliParam>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogModulNames>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogGetFileInfo>(command, host, deleteObject, sender, &result) ||
      TryExecute<CLogGetFile>(command, host, deleteObject, sender, &result)) {
    return result;
  }
  return command.Execute(host, deleteObject, sender);
}
