// Writes the seed corpus of log_file_fuzz into a folder: a log file as the
// panel's own record classes write it (a header image record, texts in the
// ANSI code page, numbers, an array), and one with the faults a copied file
// may have (a cut line, bad hex, a lone CR).
//
//   usage: log_file_seeds DIR
#include <cstdio>
#include <string>

#include "fuzz/seed_write.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

std::string PanelFile() {
  std::string bytes;
  CLogRec header(0x0A000001, uint64_t{0x1A2B} << 32, 4, 0, kRecordHeaderImage);
  header.SetThread(0x80000003);
  header.AddField(CLogField::Make(1, u"K\u00fchlung", kFieldHeader));
  header.AddField(CLogField::Make(50, uint16_t{6}, kFieldHeader | kFieldDecimal));
  header.AppendText(bytes);
  CLogRec text(0x0A000001, uint64_t{0x1A2B} << 32, 4, 0xFF);
  text.AddField(CLogField::Make(39, u"Temperatur 5\u00b0C \u20ac\tzu hoch\r\n"));
  text.AddField(CLogField::Make(4, int32_t{-17}, kFieldDecimal));
  text.AppendText(bytes);
  CLogRec error(0x0A000001, uint64_t{0x1A2B} << 32 | 3, 0, 0x01);
  const uint8_t raw[] = {1, 2, 0xA};
  error.AddField(CLogField::MakeArray(77, raw, 3));
  error.AddField(CLogField::Make(9, 1.5));
  error.AddField(CLogField::Make(8, true));
  error.AppendText(bytes);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: log_file_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string file = PanelFile();
  bool ok = WriteSeed(dir + "/panel-file", std::string(1, '\x07') + file);
  std::string faults = file.substr(0, file.size() / 2) + "\r\n" +
                       "01\tL\t0A00000G\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\r\n" +
                       "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\t0027\r" +
                       file.substr(file.size() / 2);
  ok = WriteSeed(dir + "/faults", std::string(1, '\xFF') + faults) && ok;
  return ok ? 0 : 1;
}
