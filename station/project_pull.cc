// The pull: the panel reads the files with their contents, and each is
// written below the local folder with its times and attributes.
#include "cd_tools/path_text.h"
#include "core/service_ids.h"
#include "platform/host_file.h"
#include "platform/text.h"
#include "station/project_transfer.h"
#include "station/transfer_exchange.h"

namespace {

// The panel names the file; its name must not lead out of the local folder.
bool IsPlainName(std::u16string_view name) {
  // Appended to the local folder, these names would mean the folder itself or its parent, not a
  // file in it.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    // A slash would add a path level, and a zero would end the path early where it is read as a C
    // string.
    if (c == u'/' || c == 0) return false;
  }
  return true;
}

void WriteFile(CD_CBackupFile& packet, const std::string& localDir, PulledFile& file) {
  std::u16string name = FileNameOf(packet.sourcePath);
  // Taken before the buffer is detached, and before the name check, so that a refused file also
  // counts in the progress.
  file.bytes = packet.content.GetLength();
  if (!IsPlainName(name)) {
    file.ok = false;
    file.error = "the panel named no plain file";
    return;
  }
  file.localPath = localDir + "/" + platform::WideToUtf8(name);
  platform::FsResult result =
      platform::ReplaceHostFile(file.localPath, packet.content.GetBuffer(), file.bytes);
  // The written content is freed at once, so memory shrinks file by file during a large pull.
  std::free(packet.content.Detach());
  if (result.ok()) {
    // The times follow the content because writing would change them again.
    result = platform::SetHostFileTimes(file.localPath, file.accessTime, file.modificationTime);
  }
  // Each step runs only if the one before succeeded, so the error reported is the first one.
  if (result.ok()) result = platform::SetHostFileAttributes(file.localPath, file.attributes);
  if (!result.ok()) {
    file.ok = false;
    file.error = platform::WideToUtf8(platform::DescribeResult(result));
  }
}

}  // namespace

PullReport PullFiles(PanelLink& link, std::u16string_view devicePath, const std::string& localDir,
                     const TransferOptions& options) {
  PullReport report;
  LendingRequest request(kReadFiles, options.station);
  CD_CBackupFile descriptor;
  descriptor.sourcePath = NormalDevicePath(devicePath);
  request.Lend(&descriptor);
  if (!link.Send(kSystemDataServiceId, request.record)) {
    report.status = TransferStatus::kFailed;
    report.error = "the panel closed the connection";
    return report;
  }
  // No echo number was set on the request, so none is given to match the answer by.
  Answer answer = AwaitAnswer(link, kReadFiles, std::nullopt, options.timeoutMs);
  if (!answer.record) {
    report.status = answer.status;
    report.error = answer.error;
    return report;
  }
  // Collecting the packets first gives the progress its totals before anything is written. The
  // pointers are borrowed from answer.record, which must stay alive through the loop below.
  std::vector<CD_CBackupFile*> packets;
  for (CObject* object : answer.record->Objects) {
    if (auto* packet = dynamic_cast<CD_CBackupFile*>(object)) {
      packets.push_back(packet);
      report.bytes += packet->content.GetLength();
    }
  }
  if (options.progress) options.progress->Begin(packets.size(), report.bytes);
  for (CD_CBackupFile* packet : packets) {
    PulledFile& file = report.files.emplace_back();
    file.devicePath = packet->sourcePath;
    file.creationTime = packet->creationTime;
    file.modificationTime = packet->modificationTime;
    file.accessTime = packet->accessTime;
    file.attributes = packet->attributes;
    WriteFile(*packet, localDir, file);
    // One failed file fails the report, but the remaining files are still written.
    if (!file.ok) report.status = TransferStatus::kFailed;
    if (options.progress) options.progress->Advance(1, file.bytes);
  }
  if (options.progress) options.progress->End();
  return report;
}
