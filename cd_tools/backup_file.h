// The file packet: one file's bytes, names, times, attributes and an install
// action, archived as one object. The sending side reads a packet from a disk
// file, the receiving side writes it to one and performs its action there.
//
//   CD_CBackupFile := sourcePath:string targetPath:string arguments:string
//                     formatMark:string differs:word action:word
//                     size:(word when formatMark is empty, else dword)
//                     creationTime:dword modificationTime:dword accessTime:dword
//                     attributes:byte content:CD_CMemFile (inline, no object reference)
//
// A packet belongs to one thread at a time. LoadFromFile and SaveToFile may
// block it while a file is held by another open (up to about 100 s), and the
// install actions run code that arrived with the packet: the device stores
// packets only for requests its access rule admits.
#ifndef CD_TOOLS_BACKUP_FILE_H_
#define CD_TOOLS_BACKUP_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cd_tools/cd_memfile.h"
#include "cd_tools/file_system.h"
#include "core/collections.h"
#include "platform/devicefs.h"

// Install actions.
constexpr uint16_t kActionNone = 0;
constexpr uint16_t kActionRegister = 1;
constexpr uint16_t kActionExecute = 2;
constexpr uint16_t kActionCleanUpOnly = 3;

// Registers a stored component library (.OCX, .DLL) with the device; true
// when it took. The administration commands provide it and the program
// installs it before files are stored; with none installed a library's
// registration fails. Any thread.
using ComponentRegistrar = bool (*)(const std::u16string& path);
void SetComponentRegistrar(ComponentRegistrar registrar);

// The first "%COMPUTERNAME%" (exact case) replaced by this device's host
// name; further ones stay. Without a host name the text stays as it is.
std::u16string SubstituteHostName(std::u16string_view path);

class CD_CBackupFile : public CObject {
  ORV_DECLARE_CLASS(CD_CBackupFile)
 public:
  CD_CBackupFile() = default;
  CD_CBackupFile(const CD_CBackupFile&) = delete;
  CD_CBackupFile& operator=(const CD_CBackupFile&) = delete;

  void Serialize(Archive& ar) override;
  // Fills the packet from a file. Without `status` the path is resolved
  // (host name substituted) and its status read; with it the status names the
  // file. targetPath becomes targetDir + the file's name when a directory is
  // given. With contents the whole file is read (sharing deny-none).
  virtual bool LoadFromFile(std::u16string_view path, std::optional<std::u16string_view> targetDir,
                            bool withContents, uint16_t action,
                            std::optional<std::u16string_view> arguments,
                            const CFileStatus* status = nullptr);
  // Writes the content to targetPath (replaced by `path` when given): into a
  // temporary file beside it that replaces the target only once every byte is
  // on the disk, so a failed write leaves the previous file as it was. The
  // content is consumed once the write starts. Then restores the packet's
  // times and attributes and runs its install action.
  virtual bool SaveToFile(std::optional<std::u16string_view> path = std::nullopt);
  // Sets differs: 1 when the file at targetPath is missing, its modification
  // time is 5 s or more away from the packet's, or (peers above 5499) its size
  // differs.
  virtual void CompareWithFile(uint32_t peerVersion);
  virtual void Reset();
  virtual bool IsDifferent() const { return differs != 0; }
  // Deletes the files of the list that exist; with removeDirectories also
  // each file's directory when it has become empty.
  virtual void DeleteListedFiles(const CStringList& files, bool removeDirectories);
  // Deletes the files in `directory` matching `pattern` (plain, read-only,
  // hidden or system files) that no packet of `list` targets.
  virtual void DeleteUnlisted(CObList& list, std::u16string_view directory,
                              std::u16string_view pattern, bool recurse);

  std::u16string sourcePath;
  std::u16string targetPath;
  std::u16string arguments;
  std::u16string formatMark = u"1";
  uint16_t action = kActionNone;
  uint32_t size = 0;
  uint32_t creationTime = 0;
  uint32_t modificationTime = 0;
  uint32_t accessTime = 0;
  uint8_t attributes = 0;
  CD_CMemFile content{1024};
  uint16_t differs = 0;

 private:
  bool ReadContent(const CFileStatus& status);
  bool WriteContent(const std::u16string& target, const platform::HostPath& host);
  bool RunInstallAction(const std::u16string& target);
};

#endif  // CD_TOOLS_BACKUP_FILE_H_
