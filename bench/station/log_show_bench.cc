// `station logs show` of a 100 MiB log file beside `grep -c .` over the same
// file, measured in the same run with the rounds interleaved (show, grep,
// show, grep, ...), so that a busy machine slows both alike. The file is
// written by the panel's own record classes: the header image, then records
// of every kind the panel writes (texts with characters of the ANSI code
// page, error records with source file and line, events of the log
// commands). Both read the file from the page cache (a first untimed run of
// each warms it); the rendered text goes to /dev/null, the count to a file.
//
// Usage: log_show_bench [rounds] [MiB]   (default 7 rounds, 100 MiB)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/station/program_cost.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Cost = ProgramCost;

// One run of the program; a failed run ends the bench (its figures would lie).
Cost Run(std::vector<std::string> args, const char* out = "/dev/null") {
  Cost cost = RunForCost(std::move(args), out);
  if (!cost.ok) std::exit(1);
  return cost;
}

// A log file of at least `bytes` bytes, as the panel writes one.
void WriteLog(const std::string& path, size_t bytes) {
  std::string out;
  CLogRec header(0x0A000001, uint64_t{0x1A2B} << 32, 4, 0, kRecordHeaderImage);
  header.SetThread(0x80000003);
  header.AddField(CLogField::Make(1, u"transport-service", kFieldHeader));
  header.AddField(CLogField::Make(50, uint16_t{6}, kFieldHeader | kFieldDecimal));
  header.AppendText(out);
  std::ofstream file(path, std::ios::binary);
  size_t written = 0;
  for (uint32_t i = 0; written < bytes; ++i) {
    uint8_t level = i % 10 == 0 ? 0x01 : i % 3 == 0 ? 0x80 : 0xFF;
    CLogRec r(0x0A000001, uint64_t{0x1A2B} << 32 | (i % 4), static_cast<uint8_t>(i % 7), level);
    r.SetTime(r.GetTime() + i * 1000ull);
    if (level == 0x01) {
      r.AddField(CLogField::Make(39, u"Datei \\Projekt\\K\u00fchlung.dat nicht gefunden"));
      r.AddField(CLogField::Make(3, std::string_view("cd_tools/file_ops.cc")));
      r.AddField(CLogField::Make(7, std::string_view("CE")));
      r.AddField(CLogField::Make(4, static_cast<int32_t>(i % 900), kFieldDecimal));
    } else if (level == 0x80) {
      r.AddField(CLogField::Make(26, u"STATION7:40112"));
      r.AddField(CLogField::Make(32, std::string_view("CLogGetFile")));
      r.AddField(CLogField::Make(49, std::string_view("Transfer file \\LOG\\LOG261218153313.TXT "
                                                      "successful.")));
    } else {
      r.AddField(CLogField::Make(39, u"Temperatur Kessel 3: 85\u00b0C, Sollwert 80\u00b0C \u20ac"));
      r.AddField(CLogField::Make(5, i, 0));
    }
    r.AppendText(out);
    if (out.size() >= (1 << 20)) {
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      written += out.size();
      out.clear();
    }
  }
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
}

struct Figures {
  double median;
  double low;
  double high;
};

Figures Summary(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  size_t n = seconds.size();
  double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  return {median, seconds.front(), seconds.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  size_t mib = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  fs::path dir = fs::temp_directory_path() / ("log_show_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "LOG261218120000.TXT").string();
  WriteLog(path, mib << 20);
  double size = static_cast<double>(fs::file_size(path)) / (1 << 20);

  std::vector<std::string> show = {STATION_PROGRAM, "logs", "show", path};
  std::vector<std::string> grep = {"grep", "-c", ".", path};
  // grep's count goes to a file: with its output on /dev/null it would stop
  // at the first line.
  std::string counted = (dir / "count").string();
  Run(show);  // warms the page cache and the program
  Run(grep, counted.c_str());
  std::vector<double> a, b, aCpu, bCpu;
  for (int i = 0; i < rounds; ++i) {
    Cost ca = Run(show);
    Cost cb = Run(grep, counted.c_str());
    a.push_back(ca.wall);
    aCpu.push_back(ca.cpu);
    b.push_back(cb.wall);
    bCpu.push_back(cb.cpu);
  }
  Figures fa = Summary(a), fb = Summary(b), ca = Summary(aCpu), cb = Summary(bCpu);
  std::printf("log file of %.1f MiB, %d rounds each, interleaved A,B,A,B...\n", size, rounds);
  std::printf("%-28s %9s %9s %9s %9s %11s\n", "", "median s", "min s", "max s", "MiB/s",
              "cpu s (med)");
  std::printf("%-28s %9.3f %9.3f %9.3f %9.1f %11.3f\n", "A  station logs show FILE", fa.median,
              fa.low, fa.high, size / fa.median, ca.median);
  std::printf("%-28s %9.3f %9.3f %9.3f %9.1f %11.3f\n", "B  grep -c . FILE", fb.median, fb.low,
              fb.high, size / fb.median, cb.median);
  std::printf("show / grep speed: %.3fx (median wall; %.3fx to %.3fx over the rounds' extremes)\n",
              fb.median / fa.median, fb.low / fa.high, fb.high / fa.low);
  fs::remove_all(dir);
  return 0;
}
