// The push: compare, then send what the panel marked.
#include "station/project_transfer.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>

#include "cd_tools/path_text.h"
#include "core/service_ids.h"
#include "platform/host_file.h"
#include "platform/text.h"
#include "station/transfer_exchange.h"

namespace {

// What a message adds around its packets: the service id, the record's class
// and fixed fields, the station name.
constexpr uint64_t kRecordBytes = 1024;

// Files from this size on are streamed from the disk where the link allows.
constexpr uint64_t kStreamFrom = 4u << 20;

// A target no panel path can name: as the first packet of a comparison it
// makes the panel's clean-up search a folder that cannot exist, so a dry run
// removes nothing.
constexpr char16_t kNowhere[] = u"\\|\\|";

// Extra links are worth their connection from this many files on.
constexpr size_t kFilesForMoreLinks = 32;
// How long an extra link may take to show that it has access.
constexpr int kProbeMs = 2000;

class Push {
 public:
  Push(PanelLink& link, LocalTree& tree, const PushOptions& options, PushReport& report)
      : link_(link), tree_(tree), options_(options), report_(report) {
    lanes_.push_back({&link, options.station, {}});
  }

  // Asks the panel which packets differ; marks[i] for tree.packets[i].
  bool Compare(bool harmless, std::vector<bool>& marks);
  void Send(const std::vector<size_t>& marked);
  // Files sent in shared messages whose copy still differs have failed.
  void Verify(const std::vector<size_t>& marked);
  // What the panel's clean-up takes (before the comparison), and after it
  // what it did take.
  void PreviewRemovals();
  void ConfirmRemovals();
  // The panel's answers do not say why a file was not stored; what lies at
  // its path often does.
  void ExplainFailures();

 private:
  struct InFlight {
    uint32_t echo;
    std::vector<size_t> results;  // indexes into report_.sent
  };
  // One link the store requests go over, with the answers it still owes.
  struct Lane {
    PanelLink* link;
    std::u16string station;
    std::deque<InFlight> inFlight;
  };
  bool Stop(const Answer& answer);
  void OpenLanes(size_t files);
  bool MayStore(PanelLink& link, std::u16string_view station);
  bool LoadContent(size_t index, FileResult& result);
  void SendBatch(const std::vector<size_t>& batch, Lane& lane);
  // A large file alone goes from the disk to a TCP/IP link without being
  // held; false when it must take the ordinary way.
  bool SendLarge(size_t index, Lane& lane);
  bool AwaitOldest(Lane& lane);
  bool ReadFolder(const std::u16string& path, std::vector<std::u16string>& files);
  void PreviewByFileRead(const std::u16string& projectDir, const std::u16string& kept,
                         const std::set<std::u16string>& targets,
                         const std::set<std::u16string>& rgmFolders);
  bool Exists(const std::u16string& path);

  PanelLink& link_;
  LocalTree& tree_;
  const PushOptions& options_;
  PushReport& report_;
  std::vector<Lane> lanes_;  // the first is link_
  std::vector<std::unique_ptr<PanelLink>> extraLinks_;
  uint32_t echo_ = 0;
  bool sharedMessages_ = false;
  bool stopped_ = false;
};

bool Push::Stop(const Answer& answer) {
  report_.status = answer.status;
  report_.error = answer.error;
  stopped_ = true;
  return false;
}

bool Push::Compare(bool harmless, std::vector<bool>& marks) {
  LendingRequest request(kCompareFiles, options_.station);
  CD_CBackupFile nowhere;
  nowhere.targetPath = kNowhere;
  if (harmless) request.Lend(&nowhere);
  uint64_t bytes = kRecordBytes;
  for (auto& packet : tree_.packets) {
    packet->differs = 0;
    request.Lend(packet.get());
    bytes += PacketWireBytes(*packet, 0);
  }
  if (bytes > options_.maxMessageBytes) {
    return Stop({nullptr, TransferStatus::kFailed,
                 "the list of " + std::to_string(tree_.packets.size()) +
                     " files exceeds the panel's message size"});
  }
  request.record.Echo = ++echo_;
  if (!link_.Send(kSystemDataServiceId, request.record)) {
    return Stop({nullptr, TransferStatus::kFailed, "the panel closed the connection"});
  }
  Answer answer = AwaitAnswer(link_, kCompareFiles, echo_, options_.timeoutMs);
  if (!answer.record) return Stop(answer);
  const size_t skip = harmless ? 1 : 0;
  if (answer.record->Objects.GetCount() != tree_.packets.size() + skip) {
    return Stop({nullptr, TransferStatus::kFailed, "the panel's comparison lists other files"});
  }
  marks.assign(tree_.packets.size(), false);
  size_t i = 0;
  for (CObject* object : answer.record->Objects) {
    auto* packet = dynamic_cast<CD_CBackupFile*>(object);
    if (i >= skip) marks[i - skip] = packet != nullptr && packet->IsDifferent();
    ++i;
  }
  for (size_t k = 0; k < marks.size(); ++k) marks[k] = marks[k] && !tree_.excluded[k];
  return true;
}

bool Push::LoadContent(size_t index, FileResult& result) {
  CD_CBackupFile& packet = *tree_.packets[index];
  // The content that still fits a message beside the record and the packet's
  // own fields; a larger file is refused before anything is read.
  const uint64_t room = options_.maxMessageBytes - kRecordBytes;
  const uint64_t fields = PacketWireBytes(packet, 0);
  const uint64_t limit = std::min<uint64_t>(room > fields ? room - fields : 0, 0xFFFFFFFFu);
  platform::HostFileInfo info;
  platform::FsResult read =
      platform::ReadHostFile(tree_.hostPaths[index], limit, info, [&](uint64_t size) {
        packet.content.SetLength(size);
        return packet.content.GetBuffer();
      });
  if (!read.ok()) {
    std::free(packet.content.Detach());
    result.ok = false;
    result.error = read.error == platform::FsError::kTooLarge
                       ? "larger than the panel's message size"
                       : platform::WideToUtf8(platform::DescribeResult(read));
    return false;
  }
  packet.size = static_cast<uint32_t>(info.size);
  packet.creationTime = info.creationTime;
  packet.modificationTime = info.modificationTime;
  packet.accessTime = info.accessTime;
  packet.attributes = static_cast<uint8_t>(info.attributes);
  result.bytes = info.size;
  return true;
}

// A panel with a password ignores a connection that has not passed the check:
// an extra link is used only once it answers a request that needs access
// (a read of no files).
bool Push::MayStore(PanelLink& link, std::u16string_view station) {
  LendingRequest probe(kReadFiles, station);
  if (!link.Send(kSystemDataServiceId, probe.record)) return false;
  return AwaitAnswer(link, kReadFiles, std::nullopt, std::min(options_.timeoutMs, kProbeMs))
             .record != nullptr;
}

void Push::OpenLanes(size_t files) {
  if (!options_.openLink || files < kFilesForMoreLinks) return;
  for (int i = 2; i <= options_.links; ++i) {
    std::u16string station = options_.station + u"-" + platform::Utf8ToWide(std::to_string(i));
    std::unique_ptr<PanelLink> link = options_.openLink(station);
    if (!link || !MayStore(*link, station)) break;
    lanes_.push_back({link.get(), std::move(station), {}});
    extraLinks_.push_back(std::move(link));
  }
  report_.links = static_cast<uint32_t>(lanes_.size());
}

bool Push::SendLarge(size_t index, Lane& lane) {
  auto* tcp = dynamic_cast<TcpPanelLink*>(lane.link);
  CD_CBackupFile& packet = *tree_.packets[index];
  if (tcp == nullptr || packet.size < kStreamFrom) return false;
  platform::HostFileInfo info;
  if (!platform::GetHostFileInfo(tree_.hostPaths[index], info).ok() || !info.isRegular ||
      PacketWireBytes(packet, info.size) > options_.maxMessageBytes - kRecordBytes) {
    return false;  // the ordinary way reports why
  }
  packet.size = static_cast<uint32_t>(info.size);
  packet.creationTime = info.creationTime;
  packet.modificationTime = info.modificationTime;
  packet.accessTime = info.accessTime;
  packet.attributes = static_cast<uint8_t>(info.attributes);
  LendingRequest request(kStoreFiles, lane.station);
  request.Lend(&packet);
  request.record.Echo = echo_ + 1;
  StreamResult result = SendStreamed(tcp->client(), request.record, tree_.hostPaths[index],
                                     info.size, options_.progress);
  if (result == StreamResult::kNotSent) return false;
  FileResult& file = report_.sent.emplace_back();
  file.localPath = tree_.hostPaths[index];
  file.devicePath = packet.targetPath;
  file.bytes = info.size;
  if (result == StreamResult::kLinkBroken) {
    file.ok = false;
    file.error = "the file shrank while it was sent, or the connection broke";
    Stop({nullptr, TransferStatus::kFailed, "the transfer of " + file.localPath + " broke off"});
    return true;
  }
  ++echo_;
  ++report_.messages;
  report_.bytes += info.size;
  if (options_.progress) options_.progress->Advance(1, 0);
  lane.inFlight.push_back({echo_, {report_.sent.size() - 1}});
  return true;
}

void Push::SendBatch(const std::vector<size_t>& batch, Lane& lane) {
  if (batch.size() == 1 && SendLarge(batch.front(), lane)) return;
  LendingRequest request(kStoreFiles, lane.station);
  InFlight flight{++echo_, {}};
  uint64_t bytes = 0;
  for (size_t index : batch) {
    FileResult& result = report_.sent.emplace_back();
    result.localPath = tree_.hostPaths[index];
    result.devicePath = tree_.packets[index]->targetPath;
    if (!LoadContent(index, report_.sent.back())) continue;
    request.Lend(tree_.packets[index].get());
    flight.results.push_back(report_.sent.size() - 1);
    bytes += report_.sent.back().bytes;
  }
  if (flight.results.empty()) return;
  request.record.Echo = flight.echo;
  bool sent = lane.link->Send(kSystemDataServiceId, request.record);
  for (CObject* object : request.record.Objects) {
    std::free(static_cast<CD_CBackupFile*>(object)->content.Detach());
  }
  if (!sent) {
    Stop({nullptr, TransferStatus::kFailed, "the panel closed the connection"});
    return;
  }
  ++report_.messages;
  report_.bytes += bytes;
  sharedMessages_ = sharedMessages_ || flight.results.size() > 1;
  if (options_.progress) options_.progress->Advance(flight.results.size(), bytes);
  lane.inFlight.push_back(std::move(flight));
}

bool Push::AwaitOldest(Lane& lane) {
  InFlight flight = std::move(lane.inFlight.front());
  lane.inFlight.pop_front();
  Answer answer = AwaitAnswer(*lane.link, kStoreFiles, flight.echo, options_.timeoutMs);
  if (!answer.record) return Stop(answer);
  // The answer tells the outcome of the message's last file only; the others
  // are checked by a comparison at the end.
  if (answer.record->Status == 0) {
    FileResult& last = report_.sent[flight.results.back()];
    last.ok = false;
    last.error = "the panel could not store it";
  }
  return true;
}

void Push::Send(const std::vector<size_t>& marked) {
  OpenLanes(marked.size());
  const size_t batchFiles = lanes_.size() > 1 ? std::max<size_t>(1, options_.batchFiles) : SIZE_MAX;
  std::vector<size_t> batch;
  uint64_t batchBytes = 0;
  size_t next = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    Lane& lane = lanes_[next++ % lanes_.size()];
    SendBatch(batch, lane);
    batch.clear();
    batchBytes = 0;
    while (!stopped_ && static_cast<int>(lane.inFlight.size()) >= std::max(1, options_.window)) {
      AwaitOldest(lane);
    }
  };
  for (size_t index : marked) {
    if (stopped_) return;
    const CD_CBackupFile& packet = *tree_.packets[index];
    // A file with an install action travels alone, so that the answer is its own.
    if (packet.action != kActionNone) flush();
    batch.push_back(index);
    batchBytes += packet.size;
    if (packet.action != kActionNone || batchBytes >= options_.batchBytes ||
        batch.size() >= batchFiles) {
      flush();
    }
  }
  flush();
  for (Lane& lane : lanes_) {
    while (!stopped_ && !lane.inFlight.empty()) AwaitOldest(lane);
  }
}

void Push::Verify(const std::vector<size_t>& marked) {
  if (stopped_ || !sharedMessages_) return;
  std::vector<bool> marks;
  if (!Compare(false, marks)) return;
  size_t result = 0;
  for (size_t index : marked) {
    // report_.sent holds the marked files in order.
    FileResult& file = report_.sent[result++];
    if (file.ok && marks[index]) {
      file.ok = false;
      file.error = "the panel's copy still differs after the transfer";
    }
  }
}

bool Push::ReadFolder(const std::u16string& path, std::vector<std::u16string>& files) {
  LendingRequest request(kReadFiles, options_.station);
  CD_CBackupFile descriptor;
  descriptor.sourcePath = path;
  request.Lend(&descriptor);
  if (!link_.Send(kSystemDataServiceId, request.record)) {
    return Stop({nullptr, TransferStatus::kFailed, "the panel closed the connection"});
  }
  Answer answer = AwaitAnswer(link_, kReadFiles, std::nullopt, options_.timeoutMs);
  if (!answer.record) return Stop(answer);
  for (CObject* object : answer.record->Objects) {
    if (auto* packet = dynamic_cast<CD_CBackupFile*>(object)) files.push_back(packet->sourcePath);
  }
  return true;
}

bool Push::Exists(const std::u16string& path) {
  DeviceListing one = ListDevice(link_, options_.station, path, 1, options_.timeoutMs);
  return one.result == DeviceListing::Result::kFile;
}

// What the panel's clean-up takes: "*.ZPP" files of the project folder that no
// packet names (with their ".BLD"), and files below "RGM_FB\" that no packet
// targets, as the panel spells them (the project folder in upper case).
void Push::PreviewRemovals() {
  const std::u16string projectDir =
      DirectoryOf(platform::ToUpper(tree_.packets.front()->targetPath), false);
  std::u16string kept;
  std::set<std::u16string> targets;
  std::set<std::u16string> rgmFolders{projectDir + u"RGM_FB"};
  const std::u16string rgmPrefix = projectDir + u"RGM_FB\\";
  for (auto& packet : tree_.packets) {
    std::u16string upper = platform::ToUpper(packet->targetPath);
    if (upper.find(u".ZPP") != std::u16string::npos) kept += upper + u";";
    targets.insert(packet->targetPath);
    if (!packet->targetPath.starts_with(rgmPrefix)) continue;
    for (std::u16string dir = DirectoryOf(packet->targetPath, true); dir.size() > rgmPrefix.size();
         dir = DirectoryOf(dir.substr(0, dir.size() - 1), true)) {
      rgmFolders.insert(dir.substr(0, dir.size() - 1));
    }
  }
  const std::u16string listed =
      projectDir.size() > 1 ? projectDir.substr(0, projectDir.size() - 1) : projectDir;
  DeviceListing listing = ListDevice(link_, options_.station, listed, 0, options_.timeoutMs);
  if (listing.result == DeviceListing::Result::kUnsupported) {
    // Without the listing only a dry run pays for reading the folders' contents.
    if (options_.dryRun) {
      PreviewByFileRead(projectDir, kept, targets, rgmFolders);
    } else {
      report_.removedKnown = false;
    }
    return;
  }
  if (listing.result == DeviceListing::Result::kFailed) {
    report_.removedKnown = false;
    return;
  }
  if (listing.result != DeviceListing::Result::kFolder) return;  // nothing there yet
  if (listing.truncated) report_.removedKnown = false;
  for (const DeviceEntry& entry : listing.entries) {
    if (entry.folder) continue;
    const size_t slash = entry.path.find(u'\\');
    if (slash == std::u16string::npos) {
      if (!platform::EqualsNoCase(ExtensionOf(entry.path), u"ZPP")) continue;
      if (kept.find(platform::ToUpper(entry.path)) != std::u16string::npos) continue;
      report_.removed.push_back(projectDir + entry.path);
      // The listing leaves ".BLD" files out, as the file read does; one asked
      // for by name is told.
      std::u16string companion = projectDir + entry.path.substr(0, entry.path.size() - 3) + u"BLD";
      if (Exists(companion)) report_.removed.push_back(companion);
    } else if (platform::EqualsNoCase(entry.path.substr(0, slash), u"RGM_FB")) {
      std::u16string path = rgmPrefix + entry.path.substr(slash + 1);
      if (!targets.contains(path)) report_.removed.push_back(path);
    }
  }
}

void Push::ConfirmRemovals() {
  if (stopped_ || report_.removed.empty()) return;
  std::vector<std::u16string> gone;
  for (const std::u16string& path : report_.removed) {
    if (!Exists(path)) {
      gone.push_back(path);
    } else {
      FileResult& file = report_.notRemoved.emplace_back();
      file.devicePath = path;
      file.ok = false;
      file.error = "the panel's clean-up did not remove it";
      report_.status = TransferStatus::kFailed;
    }
  }
  report_.removed = std::move(gone);
}

void Push::ExplainFailures() {
  if (stopped_) return;
  for (FileResult& file : report_.sent) {
    if (file.ok) continue;
    DeviceListing there =
        ListDevice(link_, options_.station, file.devicePath, 1, options_.timeoutMs);
    if (there.result == DeviceListing::Result::kFolder) {
      file.error = "a folder of that name on the panel is in the way";
    } else if (there.result == DeviceListing::Result::kRefused) {
      file.error = "the panel refuses the path (" + there.error + ")";
    } else if (there.result == DeviceListing::Result::kUnsupported ||
               there.result == DeviceListing::Result::kFailed) {
      return;
    }
  }
}

// The same from the file read, which reads files only: the panel's folders
// below "RGM_FB\\" are known only where the local tree has them too.
void Push::PreviewByFileRead(const std::u16string& projectDir, const std::u16string& kept,
                             const std::set<std::u16string>& targets,
                             const std::set<std::u16string>& rgmFolders) {
  report_.unlistedDirectoriesUnknown = true;
  std::vector<std::u16string> top;
  if (!ReadFolder(projectDir.size() > 1 ? projectDir.substr(0, projectDir.size() - 1) : projectDir,
                  top)) {
    return;
  }
  for (const std::u16string& path : top) {
    std::u16string name = FileNameOf(path);
    if (!platform::EqualsNoCase(ExtensionOf(name), u"ZPP")) continue;
    if (kept.find(platform::ToUpper(name)) != std::u16string::npos) continue;
    report_.removed.push_back(projectDir + name);
    std::u16string companion = projectDir + name.substr(0, name.size() - 3) + u"BLD";
    std::vector<std::u16string> found;
    if (!ReadFolder(companion, found)) return;
    if (!found.empty()) report_.removed.push_back(companion);
  }
  for (const std::u16string& folder : rgmFolders) {
    std::vector<std::u16string> files;
    if (!ReadFolder(folder, files)) return;
    for (const std::u16string& path : files) {
      if (!targets.contains(path)) report_.removed.push_back(path);
    }
  }
}

}  // namespace

PushReport PushProject(PanelLink& link, const std::string& localDir, std::u16string_view deviceDir,
                       const PushOptions& options) {
  PushReport report;
  if (std::string problem = DevicePathProblem(deviceDir); !problem.empty()) {
    report.status = TransferStatus::kFailed;
    report.error = platform::WideToUtf8(deviceDir) + ": " + problem;
    return report;
  }
  LocalTree tree =
      DescribeLocalTree(localDir, deviceDir, options.action, options.arguments, options.filter);
  report.skipped = tree.skipped;
  for (auto& [hostPath, why] : tree.refused) {
    report.refused.push_back({hostPath, {}, 0, false, std::move(why)});
    report.status = TransferStatus::kFailed;
  }
  if (!tree.error.empty() || tree.packets.empty()) {
    report.status = TransferStatus::kFailed;
    if (!tree.error.empty()) {
      report.error = tree.error;
    } else if (tree.refused.empty()) {
      report.error = localDir + ": no files to push";
    }
    return report;
  }
  report.described = std::count(tree.excluded.begin(), tree.excluded.end(), false);
  Push push(link, tree, options, report);
  // One file is compared so that the panel's clean-up takes nothing.
  if (!tree.single) push.PreviewRemovals();
  std::vector<bool> marks;
  if (!push.Compare(options.dryRun || tree.single, marks)) return report;
  std::vector<size_t> marked;
  uint64_t bytes = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i]) continue;
    marked.push_back(i);
    bytes += tree.packets[i]->size;
  }
  if (options.dryRun) {
    for (size_t i : marked) {
      FileResult& file = report.sent.emplace_back();
      file.localPath = tree.hostPaths[i];
      file.devicePath = tree.packets[i]->targetPath;
      file.bytes = tree.packets[i]->size;
    }
    report.bytes = bytes;
    return report;
  }
  if (options.progress) options.progress->Begin(marked.size(), bytes);
  push.ConfirmRemovals();
  push.Send(marked);
  push.Verify(marked);
  push.ExplainFailures();
  if (options.progress) options.progress->End();
  for (const FileResult& file : report.sent) {
    if (!file.ok && report.status == TransferStatus::kDone) report.status = TransferStatus::kFailed;
  }
  return report;
}
