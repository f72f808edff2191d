/*
 * Builds lists of file packets from device paths, compares them with the files on this device and
 * deletes files that the packets do not target. CollectFiles opens a search and leaves the walk to
 * CollectEntries, then calls itself for subdirectories. RemoveStaleProjectFiles cleans the RGM_FB
 * directory through DeleteUnlisted and DeleteListedFiles, and handles the project files itself.
 * Lists hold plain CObject pointers, so readers go through AsPacket, which gives null for entries
 * of other types.
 */
#include "cd_tools/packet_list.h"

#include <list>
#include <memory>
#include <string>

#include "cd_tools/disk_file_stream.h"
#include "cd_tools/path_text.h"
#include "cd_tools/profile.h"
#include "core/logging.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Filter of the search for unlisted files: plain files, and read-only,
// hidden or system ones.
constexpr uint32_t kUnlistedFilter = 0xA7;
// Attribute bits that make a directory entry a collected file.
constexpr uint32_t kCollectedBits = 0x01 | 0x02 | 0x04 | 0x20 | 0x80;
// Steps between the pauses of list walks.
constexpr unsigned kStepsPerPause = 101;

void Pause(int ms) {
  if (ms > 0) platform::Sleep(static_cast<uint32_t>(ms));
}

// A missing key gives the default; a negative setting becomes 0, which turns the pause off.
int ReadPause(std::u16string_view key, int defaultMs) {
  int ms = ProfileGetInt(u"SYS_REMOTE", key, defaultMs, kProfileFileName);
  return ms < 0 ? 0 : ms;
}

CD_CBackupFile* AsPacket(CObject* object) {
  if (object == nullptr || !object->IsKindOf(RuntimeClassOf<CD_CBackupFile>())) return nullptr;
  return static_cast<CD_CBackupFile*>(object);
}

bool EndsWithBld(std::u16string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == u".BLD";
}

// Appends a packet for each collected entry of the open search.
void CollectEntries(CD_FileSystem& search, std::u16string_view searchDirectory,
                    std::optional<std::u16string_view> targetDir, CD_CObList& list,
                    bool withContents, const PacketPauses& pauses) {
  std::u16string name;
  unsigned entries = 0;
  bool more = true;
  while (more) {
    // The caller has already fetched the first entry, so the loop handles the current entry before
    // it asks for the next.
    const platform::FindData& entry = search.Entry();
    if ((entry.attributes & kCollectedBits) != 0 && !EndsWithBld(entry.fileName)) {
      CFileStatus status;
      StatusFromSearchEntry(searchDirectory, entry, status);
      auto packet = std::make_unique<CD_CBackupFile>();
      packet->LoadFromFile(status.fullPath, targetDir, withContents, kActionNone, std::nullopt,
                           &status);
      // The list takes ownership only after loading succeeded; if LoadFromFile throws, the packet
      // is freed and never listed.
      list.AddTail(packet.release());
    }
    // Skipped entries count too. Without contents, a directory of 250 entries pauses after the
    // 101st and the 202nd.
    ++entries;
    if (withContents) {
      Pause(pauses.contentsMs);
    } else if (entries % kStepsPerPause == 0) {
      Pause(pauses.listMs);
    }
    // The empty pattern continues the open search. The name is not used, since the data comes from
    // Entry().
    more = search.FindNext(u"", kAllEntries, name);
  }
}

}  // namespace

PacketPauses ReadPacketPauses() {
  PacketPauses defaults;
  PacketPauses pauses;
  pauses.contentsMs = ReadPause(u"FILEPauseContents", defaults.contentsMs);
  pauses.listMs = ReadPause(u"FILEPauseList", defaults.listMs);
  pauses.compareMs = ReadPause(u"FILEPauseCompare", defaults.compareMs);
  return pauses;
}

bool CollectFiles(std::u16string_view path, std::optional<std::u16string_view> targetDir,
                  CD_CObList& list, bool withContents, uint16_t action,
                  std::optional<std::u16string_view> arguments, std::u16string_view pattern,
                  bool recurse) {
  const std::u16string replaced = SubstituteHostName(path);
  CFileStatus status;
  bool found = GetFileStatus(replaced, status);
  if (!found || (status.attribute & platform::kAttrDirectory) == 0) {
    if (!found) return false;
    auto packet = std::make_unique<CD_CBackupFile>();
    packet->LoadFromFile(replaced, targetDir, withContents, action, arguments, &status);
    list.AddTail(packet.release());
    return true;
  }
  const std::u16string searchPattern = JoinPath(replaced, pattern);
  // Taken from the joined pattern rather than from the path, so that it ends in a backslash and
  // follows a pattern that names a directory itself: "\P" with "*.ZPP" gives "\P\".
  const std::u16string searchDirectory = DirectoryOf(searchPattern, true);
  const PacketPauses pauses = ReadPacketPauses();
  {
    CD_FileSystem search;
    std::u16string name;
    // Returns before the recursion, so a directory without a match is not searched further down.
    // All entries pass here because CollectEntries does the attribute test.
    if (!search.FindNext(searchPattern, kAllEntries, name)) return false;
    try {
      CollectEntries(search, searchDirectory, targetDir, list, withContents, pauses);
    } catch (const FileError& error) {
      if (IsLogged(kModuleGeneral, kLevelError)) {
        std::u16string text =
            u"Cannot collect files: " + searchPattern + u" (" + DescribeFileError(error) + u")";
        LogError(text.substr(0, 1024), "cd_tools/TOOLS", __LINE__);
      }
      return false;
    }
  }
  if (recurse) {
    CD_FileSystem lister;
    auto subdirectories = lister.ListSubdirectories(replaced, false);
    for (const auto& sub : subdirectories->items()) {
      // Must outlive the recursive call, which receives only a view of it. Target "\P" and
      // subdirectory "RGM_FB" give "\P\RGM_FB"; without a target directory none is passed down.
      std::u16string subTarget;
      if (targetDir) subTarget = JoinPath(*targetDir, sub);
      // Passes on the original path, not the replaced one, because each call substitutes the host
      // name itself. The result is dropped: the return value speaks for this level only.
      CollectFiles(JoinPath(path, sub),
                   targetDir ? std::optional<std::u16string_view>(subTarget) : std::nullopt, list,
                   withContents, action, arguments, pattern, recurse);
    }
  }
  return true;
}

void RefreshDiffers(CObList& list, uint32_t peerVersion) {
  for (CObject* object : list) {
    CD_CBackupFile* packet = AsPacket(object);
    // A packet already marked as different keeps its mark without another comparison.
    if (packet == nullptr || packet->IsDifferent()) continue;
    // Repairs both paths in the packet itself, before the comparison; a unit 0xFFE4, for example,
    // becomes 0x00E4.
    RepairUmlauts(packet->sourcePath);
    RepairUmlauts(packet->targetPath);
    packet->CompareWithFile(peerVersion);
  }
}

bool RemoveStaleProjectFiles(CObList& list) {
  if (list.IsEmpty()) return false;
  CD_CBackupFile* first = AsPacket(list.GetHead());
  if (first == nullptr) return false;
  const bool cleanUpOnly = first->action == kActionCleanUpOnly;
  // Upper case and without a drive: "C:\Proj\a.zpp" gives "\PROJ\". The first packet alone decides
  // which directory is cleaned.
  const std::u16string projectDirectory = DirectoryOf(platform::ToUpper(first->targetPath), false);

  CD_CBackupFile scratch;
  scratch.DeleteUnlisted(list, projectDirectory + u"RGM_FB\\", u"*.*", true);

  // Collects the targeted project files as one text, such as "\P\A.ZPP;\P\B.ZPP;". A file found as
  // "a.zpp" is looked up below as "A.ZPP" and stays.
  std::u16string kept;
  for (CObject* object : list) {
    CD_CBackupFile* packet = AsPacket(object);
    if (packet == nullptr) continue;
    std::u16string upper = platform::ToUpper(packet->targetPath);
    if (upper.find(u".ZPP") != std::u16string::npos) kept += upper + u";";
  }
  CStringList projects;
  CD_FileSystem().ListFiles(projects, projectDirectory, u"*.ZPP", kAllEntries, false);
  for (const std::u16string& file : projects.items()) {
    std::u16string name = FileNameOf(file);
    if (kept.find(platform::ToUpper(name)) != std::u16string::npos) continue;
    std::u16string stale = projectDirectory + name;
    (void)platform::DeleteFile(stale);
    // The pattern "*.ZPP" ensures that there are three characters to replace: "\P\OLD.ZPP" becomes
    // "\P\OLD.BLD". Results are ignored, as the companion may not exist.
    stale.replace(stale.size() - 3, 3, u"BLD");
    (void)platform::DeleteFile(stale);
  }
  return cleanUpOnly;
}

// Lists the files on the device, strikes out each one that a packet targets and deletes the rest.
// The comparison is of exact text, letter case included.
void CD_CBackupFile::DeleteUnlisted(CObList& list, std::u16string_view directory,
                                    std::u16string_view pattern, bool recurse) {
  CStringList found;
  CD_FileSystem().ListFiles(found, directory, pattern, kUnlistedFilter, recurse);
  std::list<std::u16string> files(found.items().begin(), found.items().end());
  const int pauseMs = ReadPacketPauses().compareMs;
  unsigned steps = 0;
  auto step = [&] {
    // Failed comparisons and list entries both count as steps: a packet that matches the third
    // remaining file takes two steps for the misses and one for itself.
    if (++steps % kStepsPerPause == 0) Pause(pauseMs);
  };
  for (CObject* object : list) {
    if (files.empty()) break;
    CD_CBackupFile* packet = AsPacket(object);
    if (packet != nullptr) {
      RepairUmlauts(packet->targetPath);
      for (auto it = files.begin(); it != files.end(); ++it) {
        if (*it == packet->targetPath) {
          // Leaving at once is necessary, since the erase invalidates the iterator. Later packets
          // then search a shorter list.
          files.erase(it);
          break;
        }
        step();
      }
    }
    step();
  }
  CStringList remaining;
  for (auto& file : files) remaining.AddTail(std::move(file));
  DeleteListedFiles(remaining, true);
}

void CD_CBackupFile::DeleteListedFiles(const CStringList& files, bool removeDirectories) {
  for (const std::u16string& path : files.items()) {
    if (!FileExists(path)) continue;
    (void)RemoveFile(path);
    // Tried after each file, relying on the call to fail while the directory still holds entries;
    // the last file's turn then removes it.
    if (removeDirectories) (void)platform::RemoveDirectory(DirectoryOf(path, true));
  }
}
