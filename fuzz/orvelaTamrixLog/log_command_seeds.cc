// Writes the seed corpus of log_command_fuzz into a folder: every log command
// as the station's log client and log sender build it.
//
//   usage: log_command_seeds DIR
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/core/all_classes.h"
#include "fuzz/core/seed_files.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

// First byte of each seed; the fuzz target reads bit 0 as the choice of sender.
constexpr uint8_t kTcp = 0, kSerial = 1;
constexpr uint32_t kProcess = 0x1234, kSink = 1;

std::unique_ptr<CLogRec> Record(std::u16string_view text, bool named) {
  // The process is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
  // result is 0x0000123400000001.
  auto r = std::make_unique<CLogRec>(0x7F000001, uint64_t{kProcess} << 32 | kSink, 4, 0xFF);
  if (named) r->AddField(CLogField::Make(1, u"PC1 sender", kFieldHeader));
  r->AddField(CLogField::Make(39, text));
  return r;
}

// The fuzz host's own limits, so that the change is applied.
CSrvParam SmallLimits() {
  CSrvParam p;
  p.SetLogDirectory(u"\\LOG");
  // Indexed by CSrvParam::Value, so the order must follow that enum. The target drops a change
  // whose disk limits exceed the host profile's.
  const uint32_t values[CSrvParam::kValueCount] = {0, 1, 0, 60, 0, 200, 1024, 65536, 1};
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    p.Set(static_cast<CSrvParam::Value>(v), values[v]);
  }
  p.SetModuleMask(0, 0xFF);
  // Differs from the 255 in the host's profile; module masks are not part of the target's disk
  // check.
  p.SetModuleMask(6, 0x81);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: log_command_seeds DIR\n");
    return 2;
  }
  RegisterAllFuzzClasses();
  const std::string dir = argv[1];
  bool ok = true;
  auto put = [&](const std::string& name, uint8_t sender, const CObject& command) {
    // Once a write fails, ok stays false and later seeds are skipped, so the error is reported
    // once at the end.
    ok = ok && PutSeed(dir, name, With(sender, Archived(command)));
  };
  // Gives 0x12340000: the process in the upper half, leaving the lower half for a small number
  // that differs per request.
  const uint32_t value = kProcess << 16;

  put("connect", kTcp, CLogCliConnect(u"PC1 sender", kProcess, kSink));
  CLogRecList records;
  // One record with the header field and one without, so a single message holds both shapes.
  records.AddTail(Record(u"first line", true));
  records.AddTail(Record(u"second line", false));
  put("records", kTcp, CLogDaten(records));
  CLogRecList one;
  one.AddTail(Record(u"over the serial line", true));
  put("records-serial", kSerial, CLogDaten(one));
  put("end", kTcp, CLogCliEnd(kProcess, kSink));
  put("online-on", kTcp, CLogOnlinelog(true, kProcess, kSink));
  put("online-off", kTcp, CLogOnlinelog(false, kProcess, kSink));
  put("client-list", kTcp, CLogGetCliList(value + 1));
  put("params-query", kTcp, CLogSrvParam(value + 2));
  put("params-change", kTcp, CLogSrvParam(SmallLimits()));
  put("client-params", kTcp, CLogCliParam(value + 3, u"PC2", 7));
  CCliParam cli;
  cli.SetModuleMask(4, 0xFF);
  put("client-params-set", kTcp, CLogCliParam(u"PC2", 8, cli));
  put("module-names", kTcp, CLogModulNames(9, u"PC2", value + 4));
  put("file-list", kTcp, CLogGetFileInfo(value + 5));
  // In the fuzz host's root this name is a link to a marked file outside it.
  put("file", kTcp, CLogGetFile(value + 6, u"LOG000000000001.TXT"));
  put("file-serial", kSerial, CLogGetFile(value + 7, u"LOG240101120000.TXT"));
  if (!ok) {
    std::fprintf(stderr, "log_command_seeds: cannot write the seeds into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
