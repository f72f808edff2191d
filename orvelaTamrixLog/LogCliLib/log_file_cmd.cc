/*
 * Copies the two log file commands, moves them to and from an archive, and tests the file name
 * that a fetch asks for. Each Serialize reads the fields in the order it writes them: version
 * word, own fields, payload, then the base class. Copying a command sends its payload through the
 * same serialization and its plain fields by assignment.
 */
#include "orvelaTamrixLog/LogCliLib/log_file_cmd.h"

#include "cd_tools/packet_list.h"
#include "cd_tools/path_text.h"
#include "core/archive.h"
#include "core/object_stream.h"
#include "platform/devicefile.h"

ORV_IMPLEMENT_CLASS(CLogGetFileInfo, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogGetFile, CLogCmd, 0)

namespace {

void Version(Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteWord(1);
  } else {
    ar.ReadWord();
  }
}

// The target is loaded from what the source stores, so both must be of the same class.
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
    // Packets from earlier use are removed so that they cannot stay beside the loaded ones.
    files_.DeleteAll();
  }
  files_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogGetFileInfo::Assign(const CLogCmd& other) {
  if (&other == this || other.GetRuntimeClass() != GetRuntimeClass()) return;
  const auto& o = static_cast<const CLogGetFileInfo&>(other);
  success_ = o.success_;
  value_ = o.value_;
  files_.DeleteAll();
  Copy(o.files_, files_);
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
  // Guards the Reset below, which on self-assignment would destroy the contents about to be
  // copied.
  if (&other == this || other.GetRuntimeClass() != GetRuntimeClass()) return;
  const auto& o = static_cast<const CLogGetFile&>(other);
  fileName_ = o.fileName_;
  success_ = o.success_;
  value_ = o.value_;
  file_.Reset();
  Copy(o.file_, file_);
}

// Also false for an empty name. LOG.TXT passes; A/LOG.TXT and a bare .. do not.
bool CLogGetFile::IsPlainFileName(std::u16string_view name) {
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) return false;
  // "." and ".." name directories; a name of dots only is never a log file.
  return name.find_first_not_of(u'.') != std::u16string_view::npos;
}
