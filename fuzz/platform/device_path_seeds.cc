// Writes the seed corpus of device_path_fuzz into a folder: the device paths
// of the unit tests, each followed and kept, and links the tests make.
//
//   usage: device_path_seeds DIR
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/seed_write.h"

namespace {

bool Put(const std::string& path, unsigned char flags, std::string_view target,
         std::u16string_view device) {
  std::string out(1, static_cast<char>(flags));
  // The target and its NUL go in only with bit 1, as the fuzz target would otherwise read them as
  // device path. Flags 2 with "/" gives 02 2F 00, then the path.
  if (flags & 2) {
    out += target;
    out.push_back('\0');
  }
  AppendUtf16le(out, device);
  return WriteSeed(path, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: device_path_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::u16string_view paths[] = {
      u"\\",
      u"\\Prj\\A.ZPP",
      u"\\PRJ\\a.zpp",
      u"prj\\a.zpp",
      u"/prj/A.ZPP",
      u"\\Prj\\.\\A.ZPP",
      u"\\Prj\\\\A.ZPP",
      u"\\Prj\\sub\\..\\A.ZPP",
      u"\\prj\\SUB\\B.TXT",
      u"\\DATA\\New\\File.Txt",
      u"\\Prj\\A.ZPP\\below",
      u"\\InLink\\a.zpp",
      u"\\Data\\sublink\\b.txt",
      u"/etc/passwd",
      u"\\outlink\\victim",
      u"\\Data\\filelink",
      u"\\Data\\rellink",
      u"\\Data\\abslink",
      u"\\Data\\twostep",
      u"\\uplink\\outside\\victim",
      u"\\selflink\\Prj\\A.ZPP",
      u"\\dangling",
      u"\\loop1\\x",
      u"\\..\\outside",
      u"C:\\Windows",
      u"\\\\server\\share",
      u"\\Prj\\a:b",
  };
  // Runs on through both loops: 27 paths give path-0 to path-53, and the links follow as link-54
  // to link-63. Even numbers follow the last link, odd ones keep it.
  int n = 0;
  for (std::u16string_view p : paths) {
    for (unsigned char flags : {0, 1}) {
      if (!Put(dir + "/path-" + std::to_string(n++), flags, "", p)) return 1;
    }
  }
  // Relative targets start from \Data, where the link lies: "../Prj" stays in the root,
  // "../../outside" leaves it, "fz" points at itself, and "../inlink/sub" passes through a second
  // link.
  const std::string_view targets[] = {"../Prj", "../../outside", "/", "fz", "../inlink/sub"};
  for (std::string_view t : targets) {
    for (unsigned char flags : {2, 3}) {
      if (!Put(dir + "/link-" + std::to_string(n++), flags, t, u"\\Data\\fz\\b.txt")) return 1;
    }
  }
  return 0;
}
