#include "sysdata/folder_listing_service.h"

#include <utility>
#include <vector>

#include "cd_tools/backup_file.h"
#include "cd_tools/file_system.h"
#include "cd_tools/packet_list.h"
#include "cd_tools/path_text.h"
#include "platform/clock.h"
#include "platform/devicefs.h"
#include "platform/text.h"

namespace {

// What the file read collects from a folder: plain, read-only, hidden, system
// or archive entries that are no folders.
constexpr uint32_t kCollectedBits = 0x01 | 0x02 | 0x04 | 0x20 | 0x80;
constexpr unsigned kStepsPerPause = 101;

bool EndsWithBld(std::u16string_view name) { return name.ends_with(u".BLD"); }

bool IsDotEntry(std::u16string_view name) { return name == u"." || name == u".."; }

class Listing {
 public:
  Listing(CD_CSysSystem_Data& reply, uint32_t depth)
      : reply_(reply), depth_(depth), pauseMs_(ReadPacketPauses().listMs) {}

  // Walks below `folder` (a device path that names a folder) with a list of
  // pending folders instead of recursion: the depth is bounded by the path
  // length, the memory by the entry limit.
  void Walk(const std::u16string& folder) {
    std::vector<std::pair<std::u16string, uint32_t>> pending{{u"", 1}};
    while (!pending.empty() && !full_) {
      auto [relative, level] = std::move(pending.back());
      pending.pop_back();
      std::vector<std::u16string> subfolders;
      ListOne(JoinPath(folder, relative), relative, subfolders);
      if (depth_ != 0 && level >= depth_) continue;
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
        pending.emplace_back(std::move(*it), level + 1);
      }
    }
    reply_.Number1 = full_ ? 1 : 0;
  }

 private:
  void ListOne(const std::u16string& folder, const std::u16string& relative,
               std::vector<std::u16string>& subfolders) {
    CD_FileSystem search;
    std::u16string name;
    for (bool more = search.FindNext(JoinPath(folder, u"*.*"), kAllEntries, name); more;
         more = search.FindNext(u"", kAllEntries, name)) {
      const platform::FindData& entry = search.Entry();
      if (IsDotEntry(entry.fileName)) continue;
      if (++steps_ % kStepsPerPause == 0 && pauseMs_ > 0)
        platform::Sleep(static_cast<uint32_t>(pauseMs_));
      std::u16string path = relative + entry.fileName;
      // A path the station could not name again is left out.
      if (folder.size() + 1 + entry.fileName.size() + 1 > platform::kMaxDevicePath) continue;
      if ((entry.attributes & platform::kAttrDirectory) != 0) {
        path += u'\\';
        if (!Add(path, 0)) return;
        subfolders.push_back(std::move(path));
      } else if ((entry.attributes & kCollectedBits) != 0 && !EndsWithBld(entry.fileName)) {
        if (!Add(path, entry.fileSizeLow)) return;
      }
    }
  }

  bool Add(const std::u16string& path, uint32_t size) {
    if (reply_.Names.GetSize() >= kMaxListingEntries || chars_ + path.size() > kMaxListingChars) {
      full_ = true;
      return false;
    }
    chars_ += path.size();
    reply_.Names.Add(path);
    reply_.Values.Add(size);
    return true;
  }

  CD_CSysSystem_Data& reply_;
  uint32_t depth_;
  int pauseMs_;
  size_t chars_ = 0;
  unsigned steps_ = 0;
  bool full_ = false;
};

}  // namespace

void ListDeviceFolder(std::u16string_view devicePath, uint32_t depth, CD_CSysSystem_Data& reply) {
  platform::HostPath host;
  // The root, however written, is a folder the status query cannot name.
  platform::PathVerdict verdict =
      platform::ResolveDevicePath(devicePath.empty() ? u"\\" : devicePath, host);
  if (verdict != platform::PathVerdict::kOk) {
    reply.Status = kListingRefused;
    reply.Text3 = platform::DescribeVerdict(verdict);
    return;
  }
  std::u16string folder(devicePath);
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  const bool root = host.exists && host.path == platform::DeviceRoot();
  CFileStatus status;
  if (!root && !GetFileStatus(folder, status)) {
    reply.Status = kListingMissing;
    return;
  }
  if (!root && (status.attribute & platform::kAttrDirectory) == 0) {
    reply.Status = kListingFile;
    // The name as the host spells it, whichever separator the path used.
    reply.Names.Add(platform::Utf8ToWide(host.path.substr(host.path.rfind('/') + 1)));
    reply.Values.Add(status.size);
    return;
  }
  reply.Status = kListingFolder;
  Listing(reply, depth).Walk(root ? u"\\" : folder);
}

FolderListingService::FolderListingService(ServiceHost* host, ForwardStatusSource forwardStatus)
    : ServiceBase(host, kFolderListingServiceId), forwardStatus_(std::move(forwardStatus)) {}

int FolderListingService::OnServerMessage(CObject* object, bool*, Connection* sender) {
  auto* request = dynamic_cast<CD_CSysSystem_Data*>(object);
  if (request == nullptr) return 0;
  // Open to every connection, as reading the log is.
  if (request->Kind == kForwardStatus) return AnswerForwardStatus(*request);
  if (request->Kind != kListFolder) return 0;
  // The file read's rule: with a transport password, only a connection that
  // has passed it (the system data service installs the check).
  if (!host()->MayChangeSettings(sender)) return 0;
  CD_CSysSystem_Data reply;
  reply.Kind = kListFolder;
  reply.Echo = request->Echo;
  reply.Station = stationName();
  ListDeviceFolder(request->Text1, request->Number1, reply);
  return host()->SendObject(request->Station, kFolderListingServiceId, &reply);
}

int FolderListingService::AnswerForwardStatus(const CD_CSysSystem_Data& request) {
  std::optional<ForwardStatusReport> report = forwardStatus_ ? forwardStatus_() : std::nullopt;
  if (!report) return 0;
  CD_CSysSystem_Data reply;
  reply.Kind = kForwardStatus;
  reply.Echo = request.Echo;
  reply.Station = stationName();
  WriteForwardStatus(*report, reply);
  return host()->SendObject(request.Station, kFolderListingServiceId, &reply);
}
