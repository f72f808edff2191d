#include "cd_tools/file_system.h"

#include <algorithm>

#include "cd_tools/path_text.h"
#include "cd_tools/profile.h"
#include "core/logging.h"

namespace {

using platform::FsError;
using platform::FsResult;

void LogFailure(std::u16string_view action, std::u16string_view path, const FsResult& result,
                int line) {
  // Checked before the text is put together, so a disabled log level costs no string work.
  if (!IsLogged(kModuleGeneral, kLevelError)) return;
  std::u16string text(action);
  text += u": ";
  text += path;
  text += u" (";
  text += platform::DescribeResult(result);
  text += u")";
  LogError(text, __FILE__, line);
}

// Logs a refused path; true when `result` is a refusal.
bool LogIfRefused(std::u16string_view path, const FsResult& result, int line) {
  if (result.error != FsError::kRefused) return false;
  // An empty path is not logged, but still counts as refused, so callers do not log it a second
  // time as an ordinary failure.
  if (!path.empty()) LogFailure(u"Device path refused", path, result, line);
  return true;
}

// Removes one backslash at most: "C:\dir\" becomes "C:\dir", and "C:\" becomes "C:".
std::u16string_view WithoutTrailingBackslash(std::u16string_view path) {
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

std::u16string WithTrailingBackslash(std::u16string_view directory) {
  std::u16string text(directory);
  if (text.empty() || text.back() != u'\\') text += u'\\';
  return text;
}

bool IsDotEntry(std::u16string_view name) { return name == u"." || name == u".."; }

// The mask 0x1F leaves out the archive bit 0x20, so a file with attributes 0x20 counts as plain
// and passes filter 0. A read-only file with 0x21 does not; it needs a filter containing bit 0x01.
bool PassesFilter(uint32_t attributes, uint32_t filter) {
  if (filter == kAllEntries) return true;
  if ((filter == 0 || (filter & platform::kAttrNormal) != 0) && (attributes & 0x1F) == 0) {
    return true;
  }
  return (attributes & filter & 0x1F) != 0;
}

// The panel turns a file time into local calendar time and back under the
// same time-zone rules. Kept with its daylight-saving flag, that round trip
// is the identity even in the repeated hour, so the value is the UTC seconds.
uint32_t TimeValueOf(platform::FileTime ft) { return platform::TimeValueFromFileTime(ft); }

void FillFromEntry(const platform::FindData& entry, CFileStatus& status) {
  platform::FileTime write = entry.lastWriteTime;
  // Missing times fall back in a chain: creation to write, then access to the creation time just
  // settled. With both missing, all three are the write time.
  platform::FileTime creation = entry.creationTime != 0 ? entry.creationTime : write;
  platform::FileTime access = entry.lastAccessTime != 0 ? entry.lastAccessTime : creation;
  status.modificationTime = TimeValueOf(write);
  status.creationTime = TimeValueOf(creation);
  status.accessTime = TimeValueOf(access);
  // A second fallback, on the converted values: a time that was present but converts to 0 takes
  // the modification time.
  if (status.creationTime == 0) status.creationTime = status.modificationTime;
  if (status.accessTime == 0) status.accessTime = status.modificationTime;
  // Drops bit 0x80 and everything above it; the status holds the attributes in one byte.
  status.attribute = static_cast<uint8_t>(entry.attributes & 0x7F);
  status.size = entry.fileSizeLow;
}

}  // namespace

// The trailing backslash goes first, so a directory can be asked for in either spelling. On
// failure status keeps its former contents.
bool GetFileStatus(std::u16string_view path, CFileStatus& status) {
  path = WithoutTrailingBackslash(path);
  platform::FindData entry;
  FsResult r = platform::GetFileData(path, entry);
  if (!r.ok()) {
    LogIfRefused(path, r, __LINE__);
    return false;
  }
  FillFromEntry(entry, status);
  status.fullPath = path.substr(0, kMaxStatusPath);
  return true;
}

bool GetFileTimeAndSize(std::u16string_view path, uint32_t& modificationTime, uint32_t& size) {
  path = WithoutTrailingBackslash(path);
  platform::HostPath host;
  platform::PathVerdict verdict = platform::ResolveDevicePath(path, host);
  if (verdict != platform::PathVerdict::kOk) {
    FsResult refused{FsError::kRefused, verdict, 0, platform::FsCause::kOther};
    LogIfRefused(path, refused, __LINE__);
    return false;
  }
  if (!host.exists) return false;
  // Seconds since 1970 as the status gives them: 0 before, saturated past the range.
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  int64_t seconds = host.mtimeNs < 0 ? 0 : host.mtimeNs / kNsPerSecond;
  modificationTime = static_cast<uint32_t>(std::min<int64_t>(seconds, 0xFFFFFFFF));
  size = static_cast<uint32_t>(host.size);
  return true;
}

// Looks at no attributes, so a directory counts as existing too; IsDirectory tells the two apart.
bool FileExists(std::u16string_view path) {
  platform::FindData entry;
  FsResult r = platform::GetFileData(path, entry);
  LogIfRefused(path, r, __LINE__);
  return r.ok();
}

bool IsDirectory(std::u16string_view path) {
  path = WithoutTrailingBackslash(path);
  platform::FindData entry;
  FsResult r = platform::GetFileData(path, entry);
  LogIfRefused(path, r, __LINE__);
  return r.ok() && (entry.attributes & platform::kAttrDirectory) != 0;
}

// Applies the access and modification times and the attributes; the status's creation time is not
// passed on. A zero time is handed over as 0 instead of being converted to a date.
bool SetFileStatus(std::u16string_view path, const CFileStatus& status) {
  auto fileTime = [](uint32_t value) {
    return value == 0 ? 0 : platform::FileTimeFromTimeValue(value);
  };
  FsResult r =
      platform::SetFileTimes(path, fileTime(status.accessTime), fileTime(status.modificationTime));
  // Attributes follow only when the times were set, so a failure there leaves them unchanged, and
  // r describes whichever step failed.
  if (r.ok()) r = platform::SetFileAttributes(path, status.attribute);
  if (!r.ok() && !LogIfRefused(path, r, __LINE__)) {
    LogFailure(u"Cannot set the file status", path, r, __LINE__);
  }
  return r.ok();
}

void StatusFromSearchEntry(std::u16string_view directory, const platform::FindData& entry,
                           CFileStatus& status) {
  // Without a directory fullPath keeps what the caller put there, and only times, attributes and
  // size are filled in.
  if (!directory.empty()) {
    status.fullPath = WithTrailingBackslash(directory) + entry.fileName;
    if (status.fullPath.size() > kMaxStatusPath) status.fullPath.resize(kMaxStatusPath);
  }
  FillFromEntry(entry, status);
}

// Repairs the caller's string in place, so the caller goes on with the name actually used. False
// also covers a directory that already exists, though that case is not logged.
bool CreateDirectoryLevel(std::u16string& path) {
  RepairUmlauts(path);
  std::u16string_view level = WithoutTrailingBackslash(path);
  FsResult r = platform::CreateDirectory(level);
  if (!r.ok() && r.error != FsError::kExists && !LogIfRefused(level, r, __LINE__)) {
    LogFailure(u"Cannot create the directory", level, r, __LINE__);
  }
  return r.ok();
}

bool CreateDirectoryPath(std::u16string& path) {
  RepairUmlauts(path);
  if (path.empty()) return false;
  std::u16string full = WithTrailingBackslash(path);
  bool created = false;
  // The added backslash makes the last name a level too: "C:\a\b" yields "C:", which is skipped,
  // then "C:\a" and "C:\a\b". Levels that already exist do not stop the loop, and the result is
  // that of the last level tried.
  for (size_t slash = full.find(u'\\'); slash != std::u16string::npos;
       slash = full.find(u'\\', slash + 1)) {
    std::u16string level = full.substr(0, slash);
    if (level.empty() || level.back() == u':') continue;
    created = CreateDirectoryLevel(level);
  }
  return created;
}

bool RemoveFile(std::u16string_view path) {
  FsResult r = platform::DeleteFile(path);
  if (r.ok()) return true;
  // A refused path would be refused again, so the second attempt is made only for other failures,
  // such as a read-only file.
  if (LogIfRefused(path, r, __LINE__)) return false;
  return ForceRemoveFile(path);
}

bool ForceRemoveFile(std::u16string_view path) {
  if (!FileExists(path)) return false;
  CFileStatus status;
  if (GetFileStatus(path, status)) {
    // Read-only files in particular resist deletion, so these bits are cleared first. The outcome
    // is not checked, because the delete below decides the result; if it fails, the bits stay
    // cleared.
    status.attribute &= static_cast<uint8_t>(
        ~(platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem));
    SetFileStatus(path, status);
  }
  FsResult r = platform::DeleteFile(path);
  if (!r.ok()) LogFailure(u"Cannot delete the file", path, r, __LINE__);
  return r.ok();
}

// Works depth first, since a directory must be empty before it can be removed. Results are not
// reported: an entry that cannot be deleted keeps its directory and those above it in place.
void DeleteTree(std::u16string_view directory) {
  CD_FileSystem searcher;
  std::u16string name;
  bool more = searcher.FindNextMatching(JoinPath(directory, u"*.*"), kAllEntries, name);
  for (; more; more = searcher.FindNextMatching(u"", kAllEntries, name)) {
    std::u16string path = JoinPath(directory, name);
    uint32_t attributes = searcher.Entry().attributes;
    if (attributes == platform::kAttrDirectory || attributes == 0x110) {
      // Following "." or ".." would search this directory again or climb into its parent.
      if (!IsDotEntry(name)) DeleteTree(path);
    } else {
      platform::DeleteFile(path);
    }
  }
  // Ended before the removal, because an open search can hold the directory.
  searcher.EndSearch();
  platform::RemoveDirectory(WithoutTrailingBackslash(directory));
}

CD_FileSystem::~CD_FileSystem() { EndSearch(); }

void CD_FileSystem::EndSearch() { search_.reset(); }

// True with an empty name means an entry was found but the filter rejected it; false means the
// search has ended. FindNextMatching relies on this difference to skip rejected entries.
bool CD_FileSystem::FindNext(std::u16string_view pattern, uint32_t filter, std::u16string& name) {
  name.clear();
  if (!pattern.empty()) {
    search_ = std::make_unique<platform::DirectorySearch>();
    // Must be set before First, which starts the search.
    search_->SetDirectoriesOnly(directoriesOnly_);
    FsResult r = search_->First(pattern, entry_);
    if (!r.ok()) {
      LogIfRefused(pattern, r, __LINE__);
      search_.reset();
      return false;
    }
  } else if (!search_ || !search_->Next(entry_)) {
    search_.reset();
    return false;
  }
  if (PassesFilter(entry_.attributes, filter)) name = entry_.fileName;
  return true;
}

bool CD_FileSystem::FindNextMatching(std::u16string_view pattern, uint32_t filter,
                                     std::u16string& name) {
  bool more = FindNext(pattern, filter, name);
  while (more && name.empty()) more = FindNext(u"", filter, name);
  return more;
}

std::unique_ptr<CStringList> CD_FileSystem::ListSubdirectories(std::u16string_view directory,
                                                               bool fullPaths) {
  auto list = std::make_unique<CStringList>();
  std::u16string prefix = WithTrailingBackslash(directory);
  std::u16string name;
  directoriesOnly_ = true;
  bool more = FindNextMatching(prefix + u"*.*", platform::kAttrDirectory, name);
  // The flag matters only when a search starts, so it is cleared at once and later searches by
  // this object see files again.
  directoriesOnly_ = false;
  for (; more; more = FindNextMatching(u"", platform::kAttrDirectory, name)) {
    if (!IsDotEntry(name)) list->AddTail(fullPaths ? prefix + name : name);
  }
  EndSearch();
  return list;
}

// Passes the matches of one directory to add, then descends, so a directory's own entries precede
// those below it.
template <typename AddEntry>
void CD_FileSystem::ListEntries(std::u16string_view directory, std::u16string_view pattern,
                                uint32_t filter, bool recurse, const AddEntry& add) {
  std::u16string search = JoinPath(directory, pattern);
  std::u16string prefix = DirectoryOf(search, true);
  std::u16string name;
  for (bool more = FindNextMatching(search, filter, name); more;
       more = FindNextMatching(u"", filter, name)) {
    if (!IsDotEntry(name)) add(prefix, name, entry_);
  }
  // Closed before descending, and ListSubdirectories closes its own search too, so no search stays
  // open per level however deep the tree is.
  EndSearch();
  if (!recurse) return;
  // Needs a separate pass because the pattern need not match directory names: "*.txt" would never
  // find a subdirectory "logs".
  auto subdirectories = ListSubdirectories(directory, false);
  for (const auto& sub : subdirectories->items()) {
    // Each subdirectory gets its own searcher, so its search and current entry do not disturb this
    // object's.
    CD_FileSystem level;
    level.ListEntries(JoinPath(directory, sub), pattern, filter, recurse, add);
  }
}

void CD_FileSystem::ListFiles(CStringList& list, std::u16string_view directory,
                              std::u16string_view pattern, uint32_t filter, bool recurse) {
  ListEntries(directory, pattern, filter, recurse,
              [&list](const std::u16string& prefix, const std::u16string& name,
                      const platform::FindData&) { list.AddTail(prefix + name); });
}

void CD_FileSystem::ListFileStatus(std::vector<CFileStatus>& list, std::u16string_view directory,
                                   std::u16string_view pattern, uint32_t filter, bool recurse) {
  ListEntries(directory, pattern, filter, recurse,
              [&list](const std::u16string& prefix, const std::u16string&,
                      const platform::FindData& entry) {
                CFileStatus status;
                // Builds the status from the entry the search has already read, which saves a
                // second lookup for each file.
                StatusFromSearchEntry(prefix, entry, status);
                list.push_back(std::move(status));
              });
}
