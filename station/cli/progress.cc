/*
 * Draws a transfer's progress as one terminal line that is rewritten in place. Begin sets the
 * totals and the start time, Advance adds what was done since the last call, and End draws the
 * final state and moves to a new line. All three draw through one method, which measures the
 * elapsed time and has the line built from the shared figures. Begin has to come first, since the
 * rate is counted from its start time.
 */
#include "station/cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);

// Rounds to the nearest second: 59.6 gives 1:00, and 3725 gives 1:02:05.
std::string Clock(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

int TerminalWidth(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// 1536 gives "1.5 KiB". TiB is the last unit, so larger values just grow in front of it.
std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatProgress(const ProgressFigures& f, int width) {
  // Bytes measure progress best; files stand in when no byte total is known, and an empty transfer
  // counts as complete.
  double share = f.totalBytes > 0   ? static_cast<double>(f.bytes) / f.totalBytes
                 : f.totalFiles > 0 ? static_cast<double>(f.files) / f.totalFiles
                                    : 1.0;
  share = std::clamp(share, 0.0, 1.0);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
  std::string words = std::string(percent) + "  " + std::to_string(f.files) + "/" +
                      std::to_string(f.totalFiles) + " files  " + FormatBytes(f.bytes) + "/" +
                      FormatBytes(f.totalBytes);
  if (f.seconds > 0 && f.bytes > 0) {
    double rate = f.bytes / f.seconds;
    words += "  " + FormatBytes(static_cast<uint64_t>(rate)) + "/s";
    if (f.bytes < f.totalBytes) words += "  " + Clock((f.totalBytes - f.bytes) / rate) + " left";
  }
  // The 4 covers both brackets and the two spaces. With 80 columns and 50 characters of words the
  // bar gets 26.
  int barWidth = std::min(30, width - static_cast<int>(words.size()) - 4);
  if (barWidth < 5) return words.substr(0, static_cast<size_t>(std::max(0, width - 1)));
  int filled = static_cast<int>(share * barWidth);
  return "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]  " + words;
}

void TerminalProgress::Begin(uint64_t files, uint64_t bytes) {
  figures_ = {0, files, 0, bytes, 0};
  start_ = std::chrono::steady_clock::now();
  begun_ = true;
  Draw(true);
}

void TerminalProgress::Advance(uint64_t files, uint64_t bytes) {
  figures_.files += files;
  figures_.bytes += bytes;
  Draw(false);
}

void TerminalProgress::End() {
  if (!begun_) return;
  Draw(true);
  std::fputc('\n', out_);
  std::fflush(out_);
  begun_ = false;
}

void TerminalProgress::Draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  // Begin and End force a redraw, so the first and last figures show however fast the transfer is.
  if (!force && now - drawn_ < kRedraw) return;
  drawn_ = now;
  figures_.seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = FormatProgress(figures_, TerminalWidth(fileno(out_)));
  // Returns to the line's start and, after the text, erases what a longer previous line left.
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
}

std::unique_ptr<TransferProgress> ProgressForTerminal() {
  if (isatty(STDERR_FILENO) == 0) return nullptr;
  return std::make_unique<TerminalProgress>(stderr);
}
