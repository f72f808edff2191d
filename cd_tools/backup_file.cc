#include "cd_tools/backup_file.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "cd_tools/disk_file_stream.h"
#include "cd_tools/path_text.h"
#include "core/archive.h"
#include "core/logging.h"
#include "platform/clock.h"
#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/diskfile.h"
#include "platform/host_services.h"
#include "platform/process.h"
#include "platform/text.h"

ORV_IMPLEMENT_CLASS(CD_CBackupFile, CObject, 0)

namespace {

std::atomic<ComponentRegistrar> gRegistrar{nullptr};

// Source name the file packet's error records carry.
constexpr char kToolsSource[] = "cd_tools/TOOLS";
// Counted in UTF-16 units over the whole text. The end is cut, so a very long path costs the
// reason first.
constexpr size_t kMaxErrorText = 1024;

// "WHAT: PATH (REASON)" as an error record of the file packet.
void LogPathError(std::u16string_view what, std::u16string_view path, std::u16string_view reason,
                  int line) {
  // Tested first so that no text is built when errors are not logged.
  if (!IsLogged(kModuleGeneral, kLevelError)) return;
  std::u16string text(what);
  text += u": ";
  text += path;
  text += u" (";
  text += reason;
  text += u")";
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  LogError(text, kToolsSource, line);
}

// `line` is the caller's __LINE__, so the record points at the step that failed and not at this
// helper.
void LogFileError(std::u16string_view what, std::u16string_view path, const FileError& error,
                  int line) {
  LogPathError(what, path, DescribeFileError(error), line);
}

std::u16string DescribeStartError(int32_t error) {
  switch (error) {
    case platform::kErrorProgramNotFound:
      return u"the program file is missing";
    case platform::kErrorCannotStart:
      return u"the program file may not be run";
    case platform::kErrorBadExeFormat:
      return u"not a program this system can run";
    case platform::kErrorCommandLineTooLong:
      return u"the arguments are too long";
    default:
      return u"error " + platform::Utf8ToWide(std::to_string(error));
  }
}

void LogStartError(std::u16string_view path, int32_t error, int line) {
  LogPathError(u"Cannot start program", path, DescribeStartError(error), line);
}

// Turns a failed result into an exception, so that a chain of steps stops at the first failure and
// shares one handler.
void ThrowIfFailed(const platform::FsResult& result) {
  if (!result.ok()) throw FileError(FileErrorCause(result), result.osError);
}

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

bool ContainsAny(std::u16string_view text, std::initializer_list<std::u16string_view> parts) {
  for (std::u16string_view part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

// Takes the buffer away from a memory file; the file is empty afterwards.
struct DetachedBuffer {
  // The members are initialised in the order of their declaration: the length must be read before
  // Detach empties the file.
  explicit DetachedBuffer(CMemFile& file)
      : length(file.GetLength()), bytes(file.Detach(), &std::free) {}
  uint64_t length;
  std::unique_ptr<uint8_t, decltype(&std::free)> bytes;
};

// Clears read-only, hidden and system so the target can be replaced.
void MakeReplaceable(const std::u16string& target) {
  CFileStatus status;
  // A target that does not exist has nothing to clear, so a first save passes through here without
  // an error.
  if (!FileExists(target) || !GetFileStatus(target, status)) return;
  status.attribute &= static_cast<uint8_t>(
      ~(platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem));
  if (!SetFileStatus(target, status)) throw FileError(FileError::kAccessDenied);
}

// IsDirectory drops the trailing backslash, which leaves nothing of the root;
// here the root is the program's folder and holds the profile, so files are
// stored there too.
bool DirectoryExists(const std::u16string& directory) {
  return directory == u"\\" || IsDirectory(directory);
}

}  // namespace

// Replaces the first mark only, and only in capitals. On a host named PANEL1,
// "\%COMPUTERNAME%\a.ini" becomes "\PANEL1\a.ini"; with no host name the text stays as it is.
std::u16string SubstituteHostName(std::u16string_view path) {
  static constexpr std::u16string_view kMark = u"%COMPUTERNAME%";
  std::u16string text(path);
  size_t at = text.find(kMark);
  if (at == std::u16string::npos) return text;
  std::u16string host = platform::LocalHostName();
  if (host.empty()) return text;
  text.replace(at, kMark.size(), host);
  return text;
}

void CD_CBackupFile::Reset() {
  sourcePath.clear();
  targetPath.clear();
  arguments.clear();
  // A mark that is not empty makes Serialize use 32 bits for the size.
  formatMark = u"1";
  action = kActionNone;
  size = 0;
  creationTime = modificationTime = accessTime = 0;
  attributes = 0;
  content.Clear();
  differs = 0;
}

// Both branches must list the same fields in the same order and widths, as the archive holds no
// field names.
void CD_CBackupFile::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(sourcePath);
    ar.WriteString(targetPath);
    ar.WriteString(arguments);
    ar.WriteString(formatMark);
    ar.WriteWord(differs);
    ar.WriteWord(action);
    // The mark is written before the size because the reader needs it to choose the width: 16 bits
    // without a mark, 32 bits with one.
    if (formatMark.empty()) {
      ar.WriteWord(static_cast<uint16_t>(size));
    } else {
      ar.WriteDWord(size);
    }
    ar.WriteDWord(creationTime);
    ar.WriteDWord(modificationTime);
    ar.WriteDWord(accessTime);
    ar.WriteByte(attributes);
  } else {
    sourcePath = ar.ReadString();
    targetPath = ar.ReadString();
    arguments = ar.ReadString();
    formatMark = ar.ReadString();
    differs = ar.ReadWord();
    action = ar.ReadWord();
    size = formatMark.empty() ? ar.ReadWord() : ar.ReadDWord();
    creationTime = ar.ReadDWord();
    modificationTime = ar.ReadDWord();
    accessTime = ar.ReadDWord();
    attributes = ar.ReadByte();
    content.Clear();
  }
  content.Serialize(ar);
}

bool CD_CBackupFile::LoadFromFile(std::u16string_view path,
                                  std::optional<std::u16string_view> targetDir, bool withContents,
                                  uint16_t newAction,
                                  std::optional<std::u16string_view> newArguments,
                                  const CFileStatus* status) {
  CFileStatus own;
  if (status == nullptr) {
    // The status is read before Reset, so a missing file leaves the object unchanged. The host
    // name is put in for the lookup only; sourcePath keeps the mark.
    if (!GetFileStatus(SubstituteHostName(path), own)) return false;
    status = &own;
  }
  Reset();
  sourcePath = path;
  if (targetDir) {
    targetPath = *targetDir;
    // The directory may come with or without its closing backslash: "\Data" and "\Data\" give the
    // same target.
    if (!targetPath.empty() && targetPath.back() != u'\\') targetPath += u'\\';
    targetPath += FileNameOf(sourcePath);
  }
  creationTime = status->creationTime;
  modificationTime = status->modificationTime;
  accessTime = status->accessTime;
  attributes = status->attribute;
  size = status->size;
  action = newAction;
  if (newArguments) arguments = *newArguments;
  // ReadContent opens the fullPath of the status, so a caller that passes its own status must have
  // that filled in.
  return !withContents || ReadContent(*status);
}

bool CD_CBackupFile::ReadContent(const CFileStatus& status) {
  try {
    CD_CFile file;
    FileError error(FileError::kGeneric);
    if (!file.Open(status.fullPath, kModeRead | kShareDenyNone, &error)) {
      LogFileError(u"Cannot open file", status.fullPath, error, __LINE__);
      return false;
    }
    uint64_t length = file.GetLength();
    // The packet carries 32-bit lengths; a larger file cannot travel.
    if (length > UINT32_MAX) throw FileError(FileError::kDiskFull);
    size = static_cast<uint32_t>(length);
    if (length != 0) {
      content.SetLength(0);
      uint8_t* room = content.ReserveTail(static_cast<size_t>(length));
      uint64_t got = file.Read(room, static_cast<size_t>(length));
      // A file that shrank while it was read: the packet carries what was there.
      content.CommitTail(static_cast<size_t>(got));
      content.SeekToBegin();
      // If 100 bytes were expected and 60 arrived, the size becomes 60 and agrees with the
      // committed content.
      size = static_cast<uint32_t>(got);
    }
    file.Close();
    return true;
  } catch (const FileError& error) {
    LogFileError(u"Cannot read file", status.fullPath, error, __LINE__);
    return false;
  }
}

bool CD_CBackupFile::SaveToFile(std::optional<std::u16string_view> path) {
  if (path) targetPath = *path;
  const std::u16string target = SubstituteHostName(targetPath);
  // One resolution of the target serves the whole store; only a read-only
  // target and a folder made here have it resolved again.
  platform::HostPath host;
  auto resolve = [&] {
    platform::PathVerdict verdict = platform::ResolveDevicePath(target, host);
    if (verdict == platform::PathVerdict::kOk) return true;
    LogPathError(u"Device path refused", target, platform::DescribeVerdict(verdict), __LINE__);
    return false;
  };
  if (!resolve()) return false;
  // A file of this message still to be put in place under this name goes first.
  if (platform::DirectorySyncBatch::StagesNameOf(host)) {
    (void)platform::DirectorySyncBatch::PlaceStagedFiles();
    if (!resolve()) return false;
  }
  if (!platform::IsDirectoryEntry(host) && platform::IsReadOnlyEntry(host)) {
    try {
      MakeReplaceable(target);
    } catch (const FileError& error) {
      LogFileError(u"Cannot replace file", target, error, __LINE__);
      return false;
    }
    if (!resolve()) return false;
  }
  if (!host.inFolder) {
    std::u16string directory = DirectoryOf(target, true);
    if (!DirectoryExists(directory)) CreateDirectoryPath(directory);
    if (!resolve() || !host.inFolder) return false;
  }
  return WriteContent(target, host) && RunInstallAction(target);
}

// The panel deleted the target and wrote it afresh, so a transfer cut short
// destroyed the previous copy. The bytes go to a temporary file that replaces
// the target only once all of them, and the packet's times and attributes,
// are on the disk.
bool CD_CBackupFile::WriteContent(const std::u16string& target, const platform::HostPath& host) {
  // Held while the target is replaced, so a reader or writer that holds the
  // old file is waited out first.
  platform::DiskFile existing;
  if (host.exists) {
    platform::FileOpenMode hold;
    hold.read = false;
    hold.write = true;
    hold.share = platform::ShareMode::kExclusive;
    platform::FsResult held;
    for (int attempt = 0; attempt <= CD_CFile::kMaxRetries; ++attempt) {
      if (attempt > 0) platform::Sleep(CD_CFile::kRetryPauseMs);
      held = existing.Open(host, hold);
      if (held.error != platform::FsError::kSharingViolation) break;
    }
    if (!held.ok()) {
      LogFileError(u"Cannot open file", target, FileError(FileErrorCause(held), held.osError),
                   __LINE__);
      return false;
    }
  }
  platform::DiskFile temp;
  platform::FsResult created = temp.CreateTemporaryBeside(host);
  if (!created.ok()) {
    LogFileError(u"Cannot create file", target, FileError(FileErrorCause(created), created.osError),
                 __LINE__);
    return false;
  }
  if (platform::ToUpper(ExtensionOf(target)) == u"ZPP") {
    (void)platform::DirectorySyncBatch::PlaceStagedFiles();
    (void)platform::DeleteFile(DirectoryOf(target, true) + FileTitleOf(target) + u".BLD");
  }
  DetachedBuffer buffer(content);
  try {
    if (buffer.length != 0) ThrowIfFailed(temp.Write(buffer.bytes.get(), buffer.length));
    // The status goes on before the sync, which then covers it too. A status
    // that cannot be set leaves the file stored, as on the panel.
    auto fileTime = [](uint32_t value) {
      return value == 0 ? 0 : platform::FileTimeFromTimeValue(value);
    };
    platform::FsResult status = temp.SetTimes(fileTime(accessTime), fileTime(modificationTime));
    if (status.ok()) status = temp.SetAttributes(attributes);
    if (!status.ok()) {
      LogFileError(u"Cannot set the file status", target,
                   FileError(FileErrorCause(status), status.osError), __LINE__);
    }
    if (action == kActionNone) {
      // Durable and in place before the message is answered (the service's
      // batch), together with the message's other files.
      ThrowIfFailed(temp.SyncAndRenameOverTarget(existing));
    } else {
      // The install action needs the file in place, and the message's files
      // before it too.
      (void)platform::DirectorySyncBatch::PlaceStagedFiles();
      ThrowIfFailed(temp.Sync());
      ThrowIfFailed(temp.RenameOverTarget());
    }
  } catch (const FileError& writeError) {
    LogFileError(u"Cannot write file", target, writeError, __LINE__);
    return false;  // the temporary file goes with `temp`
  }
  return true;
}

void CD_CBackupFile::CompareWithFile(uint32_t peerVersion) {
  uint32_t fileTime = 0;
  uint32_t fileSize = 0;
  bool same = GetFileTimeAndSize(SubstituteHostName(targetPath), fileTime, fileSize);
  if (same) {
    int64_t apart = static_cast<int64_t>(fileTime) - modificationTime;
    same = apart > -5 && apart < 5;
  }
  differs = same ? 0 : 1;
  if (differs == 0 && peerVersion > 5499 && size != fileSize) differs = 1;
}

void SetComponentRegistrar(ComponentRegistrar registrar) {
  // Pairs with the acquire load in RunInstallAction, so a thread that sees the registrar also sees
  // what was set up before it.
  gRegistrar.store(registrar, std::memory_order_release);
}

bool CD_CBackupFile::RunInstallAction(const std::u16string& target) {
  const std::u16string upper = platform::ToUpper(target);
  if (action == kActionRegister) {
    if (ContainsAny(upper, {u".OCX", u".DLL"})) {
      ComponentRegistrar registrar = gRegistrar.load(std::memory_order_acquire);
      // Without a registrar the action fails, and SaveToFile returns false with it.
      return registrar != nullptr && registrar(target);
    }
    if (ContainsAny(upper, {u".FON", u".FNT", u".TTF", u".FOT"})) {
      return platform::AddApplicationFont(target);
    }
    return true;
  }
  if (action == kActionExecute && ContainsAny(upper, {u".BAT", u".COM", u".EXE"})) {
    // The program is the target itself; the arguments are split into tokens
    // and handed over as such, so they cannot change what runs. A batch file
    // runs as a script of the shell with the arguments as its parameters.
    platform::FsResult runnable = platform::AllowRunning(target);
    if (!runnable.ok()) {
      // Only logged: the start is still tried, and its outcome decides the result.
      LogFileError(u"Cannot make file runnable", target,
                   FileError(FileErrorCause(runnable), runnable.osError), __LINE__);
    }
    platform::StartOptions options;
    options.runAsShellScript = Contains(upper, u".BAT");
    int32_t error = 0;
    // Only a failed start counts as an error; the program's end is not waited for here and its
    // exit code is not read.
    auto process = platform::CurrentProcesses().Start(target, arguments, options, &error);
    if (process == nullptr) LogStartError(target, error, __LINE__);
    return process != nullptr;
  }
  return true;
}
