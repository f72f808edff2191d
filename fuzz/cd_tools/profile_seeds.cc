// Writes the seed corpus of profile_fuzz into a folder: the profiles of the
// unit tests and the first profile the service writes, each with an entry as
// the service and the stations write them.
//
//   usage: profile_seeds DIR
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cd_tools/profile.h"
#include "fuzz/seed_write.h"
#include "platform/devicefs.h"

namespace {

// Sets the device root to a fresh temporary folder, has EnsureDefaultProfile write there and reads
// the result back in binary, so line ends stay as written. When either call fails the text stays
// empty, which main takes as failure.
std::string FirstProfile() {
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-seeds-XXXXXX").string();
  std::string dir = mkdtemp(pattern.data());
  std::string text;
  if (platform::SetDeviceRoot(dir) && EnsureDefaultProfile()) {
    std::ifstream in(dir + "/ORVELA6.INI", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return text;
}

bool Put(const std::string& path, std::u16string_view section, std::u16string_view key,
         std::u16string_view value, const std::string& file) {
  // Lengths count UTF-16 units, not bytes, and each must fit in one byte. The "replace" seed
  // starts with 1, 1, 3, followed by ten bytes of text and then the file.
  std::string out = {static_cast<char>(section.size()), static_cast<char>(key.size()),
                     static_cast<char>(value.size())};
  AppendUtf16le(out, section);
  AppendUtf16le(out, key);
  AppendUtf16le(out, value);
  out += file;
  return WriteSeed(path, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_seeds DIR\n");
    return 2;
  }
  const std::string first = FirstProfile();
  if (first.empty()) {
    std::fprintf(stderr, "profile_seeds: the first profile could not be made\n");
    return 1;
  }
  // Written unchecked, the value of "refused-new-lines" would end K's line at x and put a second
  // [TRANSPASS] with an empty KEY ahead of the real one.
  const std::string transpass = "[A]\r\nK=1\r\n[TRANSPASS]\r\nKEY=secret\r\n";
  struct Seed {
    const char* name;
    // The views point at string literals, which live as long as the program; the file text is
    // owned because some seeds copy the generated profile.
    std::u16string_view section, key, value;
    std::string file;
  };
  const Seed seeds[] = {
      {"first-profile", u"SYS_REMOTE", u"CONFIG", u"DEVICE=SERIELL;PORT=COM1;", first},
      {"first-profile-new-section", u"TRANSPASS", u"KEY", u"Secret", first},
      {"file-format", u"Blanks", u"NEW", u"x",
       "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nINIT=1\r\n"
       "[lower]\r\nkey=lower value\r\n"
       "[Blanks]\r\nPAD=  two  \r\nEMPTY=\r\nONLYBLANKS=   \r\nLAST=end\r\n"},
      {"replace", u"A", u"K", u"new", "[A]\r\nK=old  \r\nL=2\r\n"},
      {"add-before-next-section", u"A", u"L", u"2", "[A]\r\nK=1\r\n[B]\r\n"},
      {"empty-value-new-section", u"A", u"K", u"", "; comment\r\n"},
      {"padded", u"A", u"K", u"  padded  ", "[A]\r\nK=1\r\n[TRANSPASS]\r\nKEY=secret\r\n"},
      {"eight-bit", u"S", u"N", u"\u00E4\u0141", "[S]\r\nK=\xC4pfel\xFF\r\n"},
      {"station-project", u"DEFAULT", u"DEFANWENDUNG30", u"Pr\u00E4j",
       "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n[PATH]\r\nVBF30=\\Data\r\n"},
      {"letter-case", u"SYS_REMOTE", u"CONFIG", u"new", "[sys_remote]\r\nconfig=old\r\n"},
      {"log-directory", u"SYS_REMOTE", u"LOGDirectory", u"\\Logs", first},
      // Entries the writer refuses, as the unit tests try them.
      {"refused-new-lines", u"A", u"K", u"x\r\n[TRANSPASS]\r\nKEY=", transpass},
      {"refused-line-feed", u"A", u"K", u"x\ny", transpass},
      {"refused-bracket", u"A", u"K", u"a[b", transpass},
      {"refused-key-lines", u"A", u"K\r\nKEY", u"v", transpass},
      {"refused-section-lines", u"A\r\n", u"K", u"v", transpass},
  };
  for (const Seed& s : seeds) {
    // The seed's name becomes its file name, so names must differ. The first failed write ends the
    // run with 1.
    if (!Put(std::string(argv[1]) + "/" + s.name, s.section, s.key, s.value, s.file)) return 1;
  }
  return 0;
}
