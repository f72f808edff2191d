// What the log server does with the file commands: lists its log files and
// sends one of them.
#include "cd_tools/packet_list.h"
#include "cd_tools/path_text.h"
#include "core/connection.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/log_file_cmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/devicefile.h"

namespace {

constexpr uint16_t kFieldSenderName = 26;
constexpr uint16_t kFieldClassName = 32;
constexpr uint16_t kFieldMessage = 49;

std::u16string SenderName(Connection* sender) {
  return sender != nullptr ? sender->GetName() : std::u16string();
}

template <class... Args>
void LogEvent(const CLogCmd& command, Connection* sender, const char* format, const Args&... args) {
  LogServer* server = LogServer::Instance();
  if (server == nullptr || !server->IsLogged(kModuleLog, kLevelEvent)) return;
  auto rec = std::make_unique<CLogRec>(server->Origin(), kModuleLog, kLevelEvent);
  rec->AddField(CLogField::Make(kFieldSenderName, SenderName(sender)));
  rec->AddField(CLogField::Make(kFieldClassName, command.GetRuntimeClass()->className));
  CLogField::AddFormattedText(*rec, kFieldMessage, format, args...);
  server->AddRecord(std::move(rec));
}

// Only what the file list offers may be fetched. On a panel without a
// password any peer may move the log folder, so without this rule the folder
// could be pointed at the program's own and the profile fetched from there.
bool IsLogFileName(std::u16string_view name) { return platform::MatchesPattern(u"LOG*.TXT", name); }

}  // namespace

bool CLogGetFileInfo::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  files_.DeleteAll();
  LogServer* server = LogServer::Instance();
  std::u16string dir = server != nullptr ? server->LogDirectory() : std::u16string();
  success_ = !dir.empty() && CollectFiles(dir, std::nullopt, files_, false, kActionNone,
                                          std::nullopt, u"LOG*.TXT", false);
  LogEvent(*this, sender, "Create filelist %hs.", success_ ? "successful" : "failed");
  if (host != nullptr) host->SendObject(SenderName(sender), kLogServiceId, this);
  return true;
}

bool CLogGetFile::Execute(ServiceHost* host, bool* /*deleteObject*/, Connection* sender) {
  file_.Reset();
  std::u16string path = fileName_;
  success_ = false;
  LogServer* server = LogServer::Instance();
  if (IsPlainFileName(fileName_) && IsLogFileName(fileName_) && server != nullptr) {
    path = JoinPath(server->LogDirectory(), fileName_);
    success_ = file_.LoadFromFile(path, std::nullopt, true, kActionNone, std::nullopt);
    if (!success_) file_.Reset();
  }
  LogEvent(*this, sender, "Transfer file %ls %hs.", path, success_ ? "successful" : "failed");
  if (host != nullptr) host->SendObject(SenderName(sender), kLogServiceId, this);
  return true;
}
