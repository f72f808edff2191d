/*
 * Answers a peer that asks for the list of log files or for the contents of one. The command that
 * arrived is also the reply: Execute clears the old payload, fills in the result and success_, and
 * sends the same object back to its sender, so one Serialize layout serves both directions. Both
 * classes duplicate their payload through that serialization.
 */
#include "orvelaTamrixLog/LogCliLib/LogFileCmd.h"

#include "cd_tools/PacketList.h"
#include "cd_tools/PathText.h"
#include "core/archive.h"
#include "core/object_stream.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogField.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/devicefile.h"
#include "transport/tcp_transport.h"

ORV_IMPLEMENT_CLASS(CLogGetFileInfo, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogGetFile, CLogCmd, 0)

namespace {

constexpr uint16_t kFieldSenderName = 26;
constexpr uint16_t kFieldClassName = 32;
constexpr uint16_t kFieldMessage = 49;

std::u16string SenderName(TcpConnection* sender) {
  return sender != nullptr ? sender->GetName() : std::u16string();
}

// The level check comes before the record is built, so nothing is formatted while events are off.
// Arguments must match format in order and character width.
template <class... Args>
void LogEvent(const CLogCmd& command, TcpConnection* sender, const char* format,
              const Args&... args) {
  LogServer* server = LogServer::Instance();
  if (server == nullptr || !server->IsLogged(kModuleLog, kLevelEvent)) return;
  auto rec = std::make_unique<CLogRec>(*server, kModuleLog, kLevelEvent);
  rec->AddField(CLogField::Make(kFieldSenderName, SenderName(sender)));
  rec->AddField(CLogField::Make(kFieldClassName, command.GetRuntimeClass()->className));
  CLogField::AddFormattedText(*rec, kFieldMessage, format, args...);
  server->AddRecord(std::move(rec));
}

// Only what the file list offers may be fetched. On a panel without a
// password any peer may move the log folder, so without this rule the folder
// could be pointed at the program's own and the profile fetched from there.
bool IsLogFileName(std::u16string_view name) { return platform::MatchesPattern(u"LOG*.TXT", name); }

// The word is read on loading without being checked, yet it must be consumed or the later fields
// would be read from the wrong position.
void Version(Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteWord(1);
  } else {
    ar.ReadWord();
  }
}

void Copy(const CObject& from, CObject& to) {
  // Serialize does not change an object it stores.
  CopyObjectDirect(const_cast<CObject&>(from), to, nullptr);
}

}  // namespace

// --- CLogGetFileInfo ----------------------------------------------------------------

CLogGetFileInfo::CLogGetFileInfo(const CLogGetFileInfo& other)
    : CLogCmd(other), success_(other.success_), value_(other.value_) {
  Copy(other.files_, files_);
}

void CLogGetFileInfo::Serialize(Archive& ar) {
  Version(ar);
  if (ar.IsStoring()) {
    ar.WriteBool(success_);
    ar.WriteDWord(value_);
  } else {
    success_ = ar.ReadBool();
    value_ = ar.ReadDWord();
    files_.DeleteAll();
  }
  files_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogGetFileInfo::Assign(const CLogCmd& other) {
  // Self-assignment has to stop here, because clearing files_ below would also empty the source.
  // The exact class match makes the cast valid; a command of another class leaves this one
  // unchanged.
  if (&other == this || other.GetRuntimeClass() != GetRuntimeClass()) return;
  const auto& o = static_cast<const CLogGetFileInfo&>(other);
  success_ = o.success_;
  value_ = o.value_;
  files_.DeleteAll();
  Copy(o.files_, files_);
}

bool CLogGetFileInfo::Execute(ServiceHost* host, bool* /*deleteObject*/, TcpConnection* sender) {
  files_.DeleteAll();
  LogServer* server = LogServer::Instance();
  std::u16string dir = server != nullptr ? server->LogDirectory() : std::u16string();
  // Without a server or a directory the search is skipped, and the reply goes out with success_
  // false and an empty list.
  success_ = !dir.empty() && CollectFiles(dir, std::nullopt, files_, false, kActionNone,
                                          std::nullopt, u"LOG*.TXT", false);
  LogEvent(*this, sender, "Create filelist %hs.", success_ ? "successful" : "failed");
  if (host != nullptr) host->SendObject(SenderName(sender), kLogServiceId, this);
  return true;
}

// --- CLogGetFile --------------------------------------------------------------------

CLogGetFile::CLogGetFile(const CLogGetFile& other)
    : CLogCmd(other), fileName_(other.fileName_), success_(other.success_), value_(other.value_) {
  Copy(other.file_, file_);
}

void CLogGetFile::Serialize(Archive& ar) {
  Version(ar);
  if (ar.IsStoring()) {
    ar.WriteString(fileName_);
    ar.WriteBool(success_);
    ar.WriteDWord(value_);
  } else {
    fileName_ = ar.ReadString();
    success_ = ar.ReadBool();
    value_ = ar.ReadDWord();
  }
  file_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogGetFile::Assign(const CLogCmd& other) {
  if (&other == this || other.GetRuntimeClass() != GetRuntimeClass()) return;
  const auto& o = static_cast<const CLogGetFile&>(other);
  fileName_ = o.fileName_;
  success_ = o.success_;
  value_ = o.value_;
  file_.Reset();
  Copy(o.file_, file_);
}

bool CLogGetFile::IsPlainFileName(std::u16string_view name) {
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) return false;
  // "." and ".." name directories; a name of dots only is never a log file.
  return name.find_first_not_of(u'.') != std::u16string_view::npos;
}

bool CLogGetFile::Execute(ServiceHost* host, bool* /*deleteObject*/, TcpConnection* sender) {
  file_.Reset();
  // Until the name is accepted, path holds it as requested, so the event for a refused request
  // shows what was asked for.
  std::u16string path = fileName_;
  success_ = false;
  LogServer* server = LogServer::Instance();
  // The pattern does not replace the separator test: LOG\..\A.TXT also starts with LOG and ends in
  // .TXT.
  if (IsPlainFileName(fileName_) && IsLogFileName(fileName_) && server != nullptr) {
    path = JoinPath(server->LogDirectory(), fileName_);
    success_ = file_.LoadFromFile(path, std::nullopt, true, kActionNone, std::nullopt);
    // Clears whatever a failed load left behind, so the reply carries no partial file.
    if (!success_) file_.Reset();
  }
  LogEvent(*this, sender, "Transfer file %ls %hs.", path, success_ ? "successful" : "failed");
  // Sent after a failure too, so the requester learns of it through success_.
  if (host != nullptr) host->SendObject(SenderName(sender), kLogServiceId, this);
  return true;
}
