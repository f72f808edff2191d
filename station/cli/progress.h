// A progress bar for transfers on a terminal: files and bytes done, rate and
// time left, redrawn on one line of standard error at most ten times a second.
// Where standard error is no terminal nothing is drawn, so scripts see results
// only.
#ifndef STATION_CLI_PROGRESS_H_
#define STATION_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "station/project_transfer.h"

struct ProgressFigures {
  uint64_t files = 0;
  uint64_t totalFiles = 0;
  uint64_t bytes = 0;
  uint64_t totalBytes = 0;
  double seconds = 0;  // since the start
};

// "[#######.............]  35%  12/40 files  1.4/4.0 MiB  2.3 MiB/s  0:02 left",
// fitted to `width` columns (the bar shrinks first, then the words go).
std::string FormatProgress(const ProgressFigures& figures, int width);
// "512 B", "4.0 KiB", "1.4 MiB", "2.0 GiB".
std::string FormatBytes(uint64_t bytes);

class TerminalProgress : public TransferProgress {
 public:
  explicit TerminalProgress(std::FILE* out) : out_(out) {}
  void Begin(uint64_t files, uint64_t bytes) override;
  void Advance(uint64_t files, uint64_t bytes) override;
  void End() override;

 private:
  void Draw(bool force);

  std::FILE* out_;
  ProgressFigures figures_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  bool begun_ = false;
};

// A bar on standard error when it is a terminal, else none.
std::unique_ptr<TransferProgress> ProgressForTerminal();

#endif  // STATION_CLI_PROGRESS_H_
