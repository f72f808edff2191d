// The project transfer between the station's own disk and a panel, over any
// PanelLink.
//
// Push: the local tree is described as file packets (no contents) and the
// panel compares them with its copies; while doing so it removes the project
// files the tree no longer holds ("*.ZPP" with their ".BLD" in the project
// directory, unlisted files below "RGM_FB\"). Only the packets it marks are
// then sent with their contents, in messages below the panel's message size.
// A dry run changes nothing on the panel: it asks for the comparison in a form
// that removes nothing and lists what the removal would take.
//
// Pull: the panel's folder listing names the files and folders below a
// device folder, the file read fetches them in batches with contents, times
// and attributes, and they are written below a local directory (each file
// replaced whole). A panel without the listing gives the folder's own files
// only (its file read lists no subdirectories), and the report says so.
//
// Both take --exclude/--include rules (station/path_filter.h) over the paths
// relative to the folder, and check every device name against the panel's
// path rules before anything is sent.
//
// One thread uses a transfer and its link; the link's other messages are
// skipped while a transfer waits for its answers.
#ifndef STATION_PROJECT_TRANSFER_H_
#define STATION_PROJECT_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cd_tools/backup_file.h"
#include "station/panel_link.h"
#include "station/path_filter.h"

// Told how a transfer advances; the totals come first, then what is done.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void Begin(uint64_t files, uint64_t bytes) = 0;
  virtual void Advance(uint64_t files, uint64_t bytes) = 0;
  virtual void End() = 0;
};

enum class TransferStatus {
  kDone,
  kFailed,    // a file failed, or the link broke
  kNoAnswer,  // the panel did not answer in time (it ignores requests without access)
};

struct TransferOptions {
  std::u16string station;  // the station name the panel's answers go to
  int timeoutMs = 10000;   // per answer
  TransferProgress* progress = nullptr;
};

struct PushOptions : TransferOptions {
  uint16_t action = kActionNone;  // install action of every file sent
  std::u16string arguments;       // its arguments (execute)
  bool dryRun = false;
  // Largest message the panel takes; a file whose packet would not fit fails
  // without being sent.
  uint64_t maxMessageBytes = 256u << 20;
  // Packets are gathered into one message up to this many content bytes.
  uint64_t batchBytes = 1u << 20;
  // Messages sent before their answers are awaited, per link.
  int window = 4;
  // Most files in one message when the files are spread over several links.
  size_t batchFiles = 64;
  // More links to the same panel, each under a station name of its own: the
  // panel serves every connection on a thread of its own, so files sent over
  // several links are stored (and synced) side by side. openLink returns a
  // named link, or null when there is none to be had; up to `links` in all
  // are used, and only for a transfer of many files.
  std::function<std::unique_ptr<PanelLink>(std::u16string_view station)> openLink;
  int links = 1;
  // Left out: neither sent nor removed by the panel's clean-up when the
  // local folder holds them.
  PathFilter filter;
};

struct PullOptions : TransferOptions {
  PathFilter filter;
  // Files fetched by one request: up to this many, or until this many bytes.
  size_t batchFiles = 64;
  uint64_t batchBytes = 8u << 20;
};

struct FileResult {
  std::string localPath;
  std::u16string devicePath;
  uint64_t bytes = 0;
  bool ok = true;
  std::string error;  // why it failed, when it did
};

struct PushReport {
  TransferStatus status = TransferStatus::kDone;
  std::string error;                        // what stopped the transfer
  uint64_t described = 0;                   // files compared
  std::vector<FileResult> sent;             // sent, or to be sent in a dry run
  std::vector<FileResult> refused;          // local files whose device names the panel refuses
  std::vector<std::u16string> removed;      // removed by the panel's clean-up (in a dry run: to be)
  bool removedKnown = true;                 // false: the panel cannot list what its clean-up took
  std::vector<FileResult> notRemoved;       // what the clean-up was to take and left
  std::vector<std::string> skipped;         // local entries that are no files to send, and why
  uint64_t bytes = 0;                       // content bytes sent (or to be sent)
  uint32_t messages = 0;                    // messages with contents
  uint32_t links = 1;                       // links the contents went over
  bool unlistedDirectoriesUnknown = false;  // panel-only folders below RGM_FB unseen
};

struct PulledFile {
  std::u16string devicePath;
  std::string localPath;
  uint64_t bytes = 0;
  uint32_t creationTime = 0;
  uint32_t modificationTime = 0;
  uint32_t accessTime = 0;
  uint32_t attributes = 0;
  bool ok = true;
  std::string error;
};

struct PullReport {
  TransferStatus status = TransferStatus::kDone;
  std::string error;
  std::vector<PulledFile> files;  // fetched, and those that failed (ok false)
  uint64_t bytes = 0;
  bool subfoldersLeft = false;  // the panel has no listing: its subfolders stayed behind
};

// "/Prj/", "Prj" and "\Prj\" all name "\Prj": backslashes, one leading, none trailing.
std::u16string NormalDevicePath(std::u16string_view path);

// The packets of a local tree (regular files; ".BLD" files left out as the
// panel leaves them out of its own lists), without contents, in the order the
// panel wants them: the files of the top folder first (the first packet names
// the project directory), then each subfolder's. Files below a folder named
// RGM_FB (any case) get the project directory in upper case and "RGM_FB", the
// spelling the panel compares them with. When the top folder holds no file, an
// anchor packet naming the project directory itself comes first (anchor true).
// Files the filter leaves out are described too (excluded[i] true), so that
// the panel's clean-up keeps its copies, but never sent. Files whose device
// names the panel refuses are left out and listed in `refused`.
struct LocalTree {
  std::vector<std::unique_ptr<CD_CBackupFile>> packets;
  std::vector<std::string> hostPaths;  // parallel to packets
  std::vector<bool> excluded;          // parallel to packets
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::string>> refused;  // host path, why
  bool anchor = false;
  bool single = false;  // localDir named one file
  std::string error;    // set when the folder cannot be read
};
LocalTree DescribeLocalTree(const std::string& localDir, std::u16string_view deviceDir,
                            uint16_t action, std::u16string_view arguments,
                            const PathFilter& filter = {});

PushReport PushProject(PanelLink& link, const std::string& localDir, std::u16string_view deviceDir,
                       const PushOptions& options);

PullReport PullFiles(PanelLink& link, std::u16string_view devicePath, const std::string& localDir,
                     const PullOptions& options);

#endif  // STATION_PROJECT_TRANSFER_H_
