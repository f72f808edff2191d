// The description of a local tree as file packets.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/host_file.h"
#include "platform/temporary_file.h"
#include "platform/text.h"
#include "station/project_transfer.h"
#include "station/transfer_exchange.h"

namespace {

constexpr char16_t kRgmFolder[] = u"RGM_FB";

// The match is case-sensitive: "A.BLD" is held back, "A.bld" goes through like any other file.
bool EndsWithBld(std::string_view name) { return name.size() >= 4 && name.ends_with(".BLD"); }

// One folder still to walk: its host path and the device folder it maps to.
// Device folders never end in a backslash; the root is the empty text.
struct Folder {
  std::string hostPath;
  std::u16string devicePath;
  bool top = false;
  std::string relative;   // below the top folder, "/" between names, for the filter
  bool excluded = false;  // the filter left the folder out
};

struct Walk {
  LocalTree& tree;
  uint16_t action;
  std::u16string_view arguments;
  std::u16string projectUpper;
  const PathFilter& filter;

  void AddFile(const std::string& hostPath, std::u16string devicePath,
               const platform::HostFileInfo& info, bool excluded);
  // The files of one folder as packets; its subfolders, in name order, to
  // `next`. With `only`, that entry alone.
  void Visit(const Folder& folder, std::vector<Folder>& next, std::string_view only = {});
};

void Walk::AddFile(const std::string& hostPath, std::u16string devicePath,
                   const platform::HostFileInfo& info, bool excluded) {
  auto packet = std::make_unique<CD_CBackupFile>();
  packet->sourcePath = platform::Utf8ToWide(hostPath);
  packet->targetPath = std::move(devicePath);
  packet->action = action;
  packet->arguments = arguments;
  packet->size = static_cast<uint32_t>(info.size);
  packet->creationTime = info.creationTime;
  packet->modificationTime = info.modificationTime;
  packet->accessTime = info.accessTime;
  packet->attributes = static_cast<uint8_t>(info.attributes);
  tree.packets.push_back(std::move(packet));
  tree.hostPaths.push_back(hostPath);
  tree.excluded.push_back(excluded);
}

void Walk::Visit(const Folder& folder, std::vector<Folder>& next, std::string_view only) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.hostPath, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    tree.skipped.push_back(folder.hostPath + ": " + ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  std::vector<Folder> subfolders;
  for (const std::string& name : names) {
    if (!only.empty() && name != only) continue;
    std::string hostPath = folder.hostPath + "/" + name;
    platform::HostFileInfo info;
    if (!platform::GetHostFileInfo(hostPath, info).ok()) {
      tree.skipped.push_back(hostPath + ": cannot be read");
      continue;
    }
    const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
    const bool excluded = folder.excluded || !filter.Includes(relative, info.isDirectory);
    std::u16string wide = platform::Utf8ToWide(name);
    if (info.isDirectory) {
      bool rgm = folder.top && platform::EqualsNoCase(wide, kRgmFolder);
      std::u16string device =
          rgm ? projectUpper + u"\\" + kRgmFolder : folder.devicePath + u"\\" + wide;
      subfolders.push_back({hostPath, std::move(device), false, relative, excluded});
      continue;
    }
    std::u16string device = folder.devicePath + u"\\" + wide;
    std::string problem = name.find('\\') != std::string::npos
                              ? "the panel cannot store a name with \"\\\" in it"
                              : DevicePathProblem(device);
    if (!info.isRegular) {
      tree.skipped.push_back(hostPath + ": not a regular file");
    } else if (platform::IsTemporaryName(name)) {
      // A pull killed mid-write left it; the panel refuses such a name.
      tree.skipped.push_back(hostPath + ": the temporary file of an interrupted write");
    } else if (EndsWithBld(name)) {
      tree.skipped.push_back(hostPath + ": built on the panel from its project file");
    } else if (info.size > 0xFFFFFFFFu) {
      tree.skipped.push_back(hostPath + ": larger than a file packet can describe (4 GiB)");
    } else if (!problem.empty()) {
      if (!excluded) tree.refused.emplace_back(hostPath, problem);
    } else {
      AddFile(hostPath, std::move(device), info, excluded);
    }
  }
  next.insert(next.end(), std::make_move_iterator(subfolders.rbegin()),
              std::make_move_iterator(subfolders.rend()));
}

}  // namespace

// Turns slashes into backslashes, folds repeats and leaves one leading and no trailing backslash:
// "Proj//sub/" becomes "\Proj\sub". Empty input gives "\", the one result that ends in a
// backslash.
std::u16string NormalDevicePath(std::u16string_view path) {
  std::u16string out;
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out += c;
  }
  if (out.empty() || out.front() != u'\\') out.insert(out.begin(), u'\\');
  while (out.size() > 1 && out.back() == u'\\') out.pop_back();
  return out;
}

LocalTree DescribeLocalTree(const std::string& localFolder, std::u16string_view deviceDir,
                            uint16_t action, std::u16string_view arguments,
                            const PathFilter& filter) {
  LocalTree tree;
  std::string localDir = localFolder;
  while (localDir.size() > 1 && localDir.back() == '/') localDir.pop_back();
  platform::HostFileInfo info;
  const bool found = platform::GetHostFileInfo(localDir, info).ok();
  if (!found || (!info.isDirectory && !info.isRegular)) {
    tree.error = localDir + (found ? ": neither a folder nor a file" : ": no such file or folder");
    return tree;
  }
  std::u16string project = NormalDevicePath(deviceDir);
  if (project == u"\\") project.clear();  // the root: paths begin "\NAME"
  if (info.isRegular) {
    // One file: described like a folder's only file, by its parent folder.
    const size_t slash = localDir.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : localDir.substr(0, slash);
    const std::string name = slash == std::string::npos ? localDir : localDir.substr(slash + 1);
    Walk walk{tree, action, arguments, platform::ToUpper(project), filter};
    std::vector<Folder> ignored;
    walk.Visit({parent.empty() ? "/" : parent, project, false, "", false}, ignored, name);
    tree.single = true;
    return tree;
  }
  Walk walk{tree, action, arguments, platform::ToUpper(project), filter};
  std::vector<Folder> next;
  walk.Visit({localDir, project, true, "", false}, next);
  const size_t topFiles = tree.packets.size();
  while (!next.empty()) {
    Folder folder = std::move(next.back());
    next.pop_back();
    walk.Visit(folder, next);
  }
  if (topFiles == 0 && !tree.packets.empty()) {
    auto anchor = std::make_unique<CD_CBackupFile>();
    anchor->sourcePath = platform::Utf8ToWide(localDir);
    anchor->targetPath = project + u"\\";
    tree.packets.insert(tree.packets.begin(), std::move(anchor));
    tree.hostPaths.insert(tree.hostPaths.begin(), localDir);
    tree.excluded.insert(tree.excluded.begin(), true);
    tree.anchor = true;
  }
  return tree;
}
