// The pull: the panel's folder listing names what lies below the folder, the
// file read fetches it in batches, and each file is written below the local
// folder with its times and attributes. A panel without the listing gives the
// folder's own files only.
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "cd_tools/path_text.h"
#include "core/service_ids.h"
#include "platform/host_file.h"
#include "platform/text.h"
#include "station/project_transfer.h"
#include "station/transfer_exchange.h"

namespace {

// The panel names the file; its name must not lead out of the local folder.
bool IsPlainName(std::u16string_view name) {
  // A backslash needs no check here, because LocalPathOf splits at it before asking about each
  // name.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == 0) return false;
  }
  return true;
}

// "RGM_FB\\x.dat" as a host path below localDir; empty when a name is not plain.
std::string LocalPathOf(const std::string& localDir, std::u16string_view relative) {
  std::string out = localDir;
  size_t start = 0;
  for (;;) {
    size_t end = relative.find(u'\\', start);
    std::u16string_view name =
        relative.substr(start, end == relative.npos ? relative.npos : end - start);
    // An empty name fails too, so a leading, trailing or doubled backslash makes the whole path
    // unusable. "A\B.dat" below "/tmp/p" gives "/tmp/p/A/B.dat".
    if (!IsPlainName(name)) return {};
    out += "/" + platform::WideToUtf8(name);
    if (end == relative.npos) return out;
    start = end + 1;
  }
}

// Filter patterns have "/" between names, so the panel's separators are changed before matching.
std::string FilterPath(std::u16string_view relative) {
  std::string path = platform::WideToUtf8(relative);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void WriteFile(CD_CBackupFile& packet, PulledFile& file) {
  file.bytes = packet.content.GetLength();
  // The panel sends a file it could not open with its size and no content.
  if (packet.size != file.bytes) {
    // A size of 500 with no content ends here, while a truly empty file has 0 for both and is
    // written as an empty file. Detach gives up the buffer, so it has to be freed by hand.
    std::free(packet.content.Detach());
    file.ok = false;
    file.error = "the panel could not read it";
    return;
  }
  platform::FsResult result =
      platform::ReplaceHostFile(file.localPath, packet.content.GetBuffer(), file.bytes);
  // Freed as soon as the write is over, whether it worked or not, so a batch does not hold the
  // contents of files already dealt with.
  std::free(packet.content.Detach());
  if (result.ok()) {
    // Each step runs only when the one before succeeded, so a file can be reported as failed with
    // its content already in place.
    result = platform::SetHostFileTimes(file.localPath, file.accessTime, file.modificationTime);
  }
  if (result.ok()) result = platform::SetHostFileAttributes(file.localPath, file.attributes);
  if (!result.ok()) {
    file.ok = false;
    file.error = file.localPath + ": " + platform::WideToUtf8(platform::DescribeResult(result));
  }
}

// Times and attributes are copied first because WriteFile applies them from file, not from packet.
// The caller sets file.localPath beforehand.
void Take(CD_CBackupFile& packet, PulledFile& file) {
  file.creationTime = packet.creationTime;
  file.modificationTime = packet.modificationTime;
  file.accessTime = packet.accessTime;
  file.attributes = packet.attributes;
  WriteFile(packet, file);
}

// Carries out one pull and fills the report as it goes. Trouble with a single file is noted by
// Failed and the work continues; trouble with the link goes through Stop, which sets stopped_ so
// that no further batch is asked for. Requests run one at a time: the answer to one is used up
// before the next is sent.
class Pull {
 public:
  Pull(PanelLink& link, const std::string& localDir, const PullOptions& options, PullReport& report)
      : link_(link), localDir_(localDir), options_(options), report_(report) {}

  // One kind-5 request for `descriptors` (device paths); its packets are
  // handed to `use`. False when the transfer must stop.
  template <typename Use>
  bool Read(const std::vector<std::u16string>& descriptors, const Use& use) {
    LendingRequest request(kReadFiles, options_.station);
    // Sized once and not grown afterwards, since the request is given the addresses of these
    // elements.
    std::vector<CD_CBackupFile> lent(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
      lent[i].sourcePath = descriptors[i];
      request.Lend(&lent[i]);
    }
    if (!link_.Send(kSystemDataServiceId, request.record)) {
      return Stop(TransferStatus::kFailed, "the panel closed the connection");
    }
    Answer answer = AwaitAnswer(link_, kReadFiles, std::nullopt, options_.timeoutMs);
    if (!answer.record) return Stop(answer.status, answer.error);
    for (CObject* object : answer.record->Objects) {
      // Objects of another type are passed over. The packets are reached through the local answer,
      // so use must not keep pointers to them; it gets them writable because WriteFile detaches
      // their content.
      if (auto* packet = dynamic_cast<CD_CBackupFile*>(object)) use(*packet);
    }
    return true;
  }

  // The listed tree below `folder`: folders made, files fetched in batches.
  void FetchTree(const std::u16string& folder, const DeviceListing& listing) {
    // The folder itself is copied, even when empty.
    std::error_code made;
    std::filesystem::create_directories(localDir_, made);
    if (made) Failed(folder, localDir_ + ": " + made.message());
    std::set<std::u16string> excluded;  // folders left out, with what lies below
    std::vector<const DeviceEntry*> files;
    uint64_t bytes = 0;
    // The excluded set is filled in the same pass that reads it, so a folder has to be listed
    // before its contents for its exclusion to reach them.
    for (const DeviceEntry& entry : listing.entries) {
      std::u16string parent = entry.path;
      bool below = false;
      for (size_t cut = parent.rfind(u'\\'); cut != parent.npos && !below;
           cut = cut == 0 ? parent.npos : parent.rfind(u'\\', cut - 1)) {
        // Parents are tried from the nearest outward: for "A\B\c.dat" first "A\B", then "A". The
        // loop's test for cut == 0 is needed because cut - 1 would wrap round and search from the
        // end again.
        below = excluded.contains(parent.substr(0, cut));
      }
      // Below an excluded folder the filter is not asked at all, so an include rule cannot bring
      // back a file there.
      if (below || !options_.filter.Includes(FilterPath(entry.path), entry.folder)) {
        if (entry.folder) excluded.insert(entry.path);
        continue;
      }
      if (entry.folder) {
        std::string local = LocalPathOf(localDir_, entry.path);
        std::error_code ec;
        std::filesystem::create_directories(local, ec);
        if (ec) Failed(JoinPath(folder, entry.path), local + ": " + ec.message());
        continue;
      }
      files.push_back(&entry);
      bytes += entry.size;
    }
    // The totals cover the files the filter left, not the whole listing.
    if (options_.progress) options_.progress->Begin(files.size(), bytes);
    std::vector<const DeviceEntry*> batch;
    uint64_t batchBytes = 0;
    auto flush = [&] {
      // After a stop this does nothing, so the loop below runs out without sending more requests.
      if (batch.empty() || stopped_) return;
      FetchBatch(folder, batch);
      batch.clear();
      batchBytes = 0;
    };
    for (const DeviceEntry* entry : files) {
      batch.push_back(entry);
      batchBytes += entry->size;
      // The limits are tested after adding, so a batch can exceed batchBytes by part of its last
      // file, and a file larger than the limit still gets through. With a limit of 100, sizes 60,
      // 70 and 10 go as 130 and then 10.
      if (batch.size() >= options_.batchFiles || batchBytes >= options_.batchBytes) flush();
    }
    flush();
    if (options_.progress) options_.progress->End();
  }

  // The folder's own files, as the file read gives them.
  void FetchTopFolder(const std::u16string& folder) {
    // The status query cannot name the root as "\"; "\." names it too.
    const std::u16string source = folder == u"\\" ? u"\\." : folder;
    Read({source}, [&](CD_CBackupFile& packet) {
      const std::u16string& source = packet.sourcePath;
      // Undoes the "\." spelling of the root: "\.\X.DAT" is reported as "\X.DAT". One request for
      // a folder can bring many packets, each stored directly in the local folder under its last
      // name.
      Keep(packet, source.starts_with(u"\\.\\") ? source.substr(2) : source, FileNameOf(source));
    });
  }

  // `name`: the file's name as the panel spells it.
  void FetchFile(const std::u16string& path, const std::u16string& name) {
    bool got = false;
    Read({path}, [&](CD_CBackupFile& packet) {
      // One file was asked for, so a second packet is ignored rather than written over the first.
      if (got) return;
      got = true;
      Keep(packet, path, name);
    });
    // After a stop the report already holds the reason, and a per-file entry would blame the file
    // for it.
    if (!got && !stopped_) Failed(path, "the panel could not read it");
  }

  // Writes the fetched `packet` as `name` in the local folder and reports it
  // under `devicePath`.
  void Keep(CD_CBackupFile& packet, const std::u16string& devicePath, const std::u16string& name) {
    PulledFile& file = report_.files.emplace_back();
    file.devicePath = devicePath;
    file.localPath = LocalPathOf(localDir_, name);
    if (file.localPath.empty()) {
      file.ok = false;
      file.error = "the panel named no plain file";
      return;
    }
    Take(packet, file);
    report_.bytes += file.ok ? file.bytes : 0;
  }

  bool Stop(TransferStatus status, std::string error) {
    report_.status = status;
    report_.error = std::move(error);
    stopped_ = true;
    return false;
  }

  void Failed(std::u16string devicePath, std::string error) {
    PulledFile& file = report_.files.emplace_back();
    file.devicePath = std::move(devicePath);
    file.ok = false;
    file.error = std::move(error);
  }

 private:
  void FetchBatch(const std::u16string& folder, const std::vector<const DeviceEntry*>& batch) {
    std::vector<std::u16string> paths;
    // The panel names each packet by the path it was asked for.
    std::map<std::u16string, const DeviceEntry*> asked;
    for (const DeviceEntry* entry : batch) {
      paths.push_back(JoinPath(folder, entry->path));
      asked.emplace(paths.back(), entry);
    }
    std::set<std::u16string> got;
    Read(paths, [&](CD_CBackupFile& packet) {
      auto it = asked.find(packet.sourcePath);
      // Drops packets nobody asked for and repeats of one already taken, so a file is written and
      // reported once per batch. The local path then comes from the listing entry, not from the
      // packet.
      if (it == asked.end() || !got.insert(packet.sourcePath).second) return;
      PulledFile& file = report_.files.emplace_back();
      file.devicePath = packet.sourcePath;
      file.localPath = LocalPathOf(localDir_, it->second->path);
      Take(packet, file);
      report_.bytes += file.ok ? file.bytes : 0;
      if (options_.progress) options_.progress->Advance(1, file.bytes);
    });
    // A broken exchange says nothing about single files, so they are not listed as unreadable.
    if (stopped_) return;
    for (const std::u16string& path : paths) {
      // A file the panel left out of its answer would otherwise vanish from the report unnoticed.
      if (!got.contains(path))
        Failed(path, "the panel could not read it (gone since it was listed?)");
    }
  }

  PanelLink& link_;
  const std::string& localDir_;
  const PullOptions& options_;
  PullReport& report_;
  bool stopped_ = false;
};

}  // namespace

PullReport PullFiles(PanelLink& link, std::u16string_view devicePath, const std::string& localDir,
                     const PullOptions& options) {
  PullReport report;
  const std::u16string path = NormalDevicePath(devicePath);
  const std::string shown = platform::WideToUtf8(path);
  std::string problem = DevicePathProblem(devicePath);
  if (!problem.empty()) {
    report.status = TransferStatus::kFailed;
    // Shows the path as the caller typed it, since the check was made on that and not on the
    // normalized form.
    report.error = platform::WideToUtf8(devicePath) + ": " + problem;
    return report;
  }
  Pull pull(link, localDir, options, report);
  DeviceListing listing = ListDevice(link, options.station, path, 0, options.timeoutMs);
  switch (listing.result) {
    case DeviceListing::Result::kFailed:
      report.status = listing.status;
      report.error = listing.error;
      return report;
    case DeviceListing::Result::kMissing:
      report.status = TransferStatus::kFailed;
      report.error = "the panel has no file or folder " + shown;
      return report;
    case DeviceListing::Result::kRefused:
      report.status = TransferStatus::kFailed;
      report.error = shown + ": the panel refuses this path (" + listing.error + ")";
      return report;
    case DeviceListing::Result::kFile:
      // For a file the listing must hold an entry; its path supplies the panel's own spelling,
      // which becomes the local file name.
      pull.FetchFile(path, listing.entries.front().path);
      break;
    case DeviceListing::Result::kFolder:
      pull.FetchTree(path, listing);
      // An error set by Stop is kept, as it explains more than the cut listing does. Files already
      // fetched stay on disk and in the report.
      if (listing.truncated && report.error.empty()) {
        report.status = TransferStatus::kFailed;
        report.error =
            "the panel's listing stopped at its limit: files below " + shown + " stayed behind";
      }
      break;
    case DeviceListing::Result::kUnsupported:
      report.subfoldersLeft = true;
      pull.FetchTopFolder(path);
      // Without a listing, an answer with no packets cannot tell a missing path from an empty
      // folder, so both count as failure.
      if (report.files.empty() && report.error.empty()) {
        report.status = TransferStatus::kFailed;
        report.error = "the panel has no file or folder " + shown + ", or nothing in it";
      }
      break;
  }
  for (const PulledFile& file : report.files) {
    // One failed file is enough to turn a finished pull into a failed one; a status set earlier
    // for another reason is left alone.
    if (!file.ok && report.status == TransferStatus::kDone) report.status = TransferStatus::kFailed;
  }
  return report;
}
