// Writes the seed corpus of sysdata_fuzz into a folder: a request of every
// kind, filled in as the service tests and the station's commands fill them.
//
//   usage: sysdata_seeds DIR
#include <cstdio>
#include <memory>
#include <string>

#include "cd_tools/backup_file.h"
#include "fuzz/core/all_classes.h"
#include "fuzz/core/seed_files.h"
#include "sysdata/sysdata_records.h"

namespace {

// Each seed is one sender byte, whose bit 0 picks the line as the target reads it, followed by an
// archived request. Request starts a record, Packet adds file entries to its Objects, and put
// archives the result and writes it under the seed's name. One success flag runs through all the
// writes and decides the exit code.
constexpr uint8_t kTcp = 0, kSerial = 1;

std::unique_ptr<CD_CSysSystem_Data> Request(uint32_t kind) {
  auto r = std::make_unique<CD_CSysSystem_Data>();
  r->Kind = kind;
  r->Station = u"PC1";
  return r;
}

// Size is taken from content, so the two agree: "project" gives 7, and an empty string gives 0 for
// entries that only name a path. The fixed times keep the seed's bytes the same from run to run.
CD_CBackupFile* Packet(std::u16string source, std::u16string target, const std::string& content) {
  auto* p = new CD_CBackupFile;
  p->sourcePath = std::move(source);
  p->targetPath = std::move(target);
  p->size = static_cast<uint32_t>(content.size());
  p->creationTime = p->modificationTime = p->accessTime = 1700000000;
  p->content.Write(content.data(), content.size());
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sysdata_seeds DIR\n");
    return 2;
  }
  RegisterAllFuzzClasses();
  const std::string dir = argv[1];
  bool ok = true;
  // Once a write fails, the && skips every later PutSeed; the remaining requests are still built,
  // and the failure is reported once at the end.
  auto put = [&](const std::string& name, uint8_t sender, const CD_CSysSystem_Data& r) {
    ok = ok && PutSeed(dir, name, With(sender, Archived(r)));
  };

  put("system-info", kTcp, *Request(kGetSystemInfo));
  auto verify = Request(kGetSystemInfo);
  verify->Number2 = 1;
  verify->Text6 = u"Secret";
  put("verify-password", kTcp, *verify);
  // Number1 set to 1 goes with the new password, where the check above sets Number2.
  auto first = Request(kGetSystemInfo);
  first->Number1 = 1;
  first->Text6 = u"First";
  put("set-first-password", kSerial, *first);
  auto stop = Request(kStopRuntime);
  stop->Number1 = 3;
  stop->Text1 = u"Proj";
  put("stop-runtime", kTcp, *stop);
  auto text = Request(kSendRuntimeString);
  text->Text1 = u"Hallo Welt";
  put("runtime-string", kTcp, *text);
  auto read = Request(kReadFiles);
  read->Objects.AddTail(Packet(u"\\Proj", u"", ""));
  put("read-folder", kTcp, *read);
  auto readOne = Request(kReadFiles);
  readOne->Objects.AddTail(Packet(u"\\Data\\sub\\a.txt", u"", ""));
  put("read-file", kSerial, *readOne);
  auto profile = Request(kWriteProfile);
  profile->Text1 = u"Pr\uFFE4j";
  profile->Text2 = u"\\D\uFFFCta";
  put("write-profile", kTcp, *profile);
  auto extra = Request(kWriteProfile);
  extra->Text1 = u"EXTRADIENST";
  extra->Text2 = u"SEC$KEYNAME$a$b$c";
  put("write-profile-entry", kTcp, *extra);
  auto elsewhere = Request(kWriteProfile);
  elsewhere->Text1 = u"EXTRADIENST";
  elsewhere->Text2 = u"X$Z$2";
  elsewhere->Number1 = 1;
  elsewhere->Text4 = u"\\Proj\\";
  put("write-other-profile", kTcp, *elsewhere);
  put("identify", kTcp, *Request(kIdentify));
  put("identify-echo", kSerial, *Request(kIdentifyEcho));
  auto compare = Request(kCompareFiles);
  compare->Echo = 3;
  compare->Objects.AddTail(Packet(u"/home/station/Proj", u"\\Proj\\", ""));
  compare->Objects.AddTail(Packet(u"/home/station/Proj/Proj.ZPP", u"\\Proj\\Proj.ZPP", "project"));
  // This target spells the folder in upper case, unlike the two entries before it, so the paths
  // differ in case as well as in name.
  compare->Objects.AddTail(
      Packet(u"/home/station/Proj/RGM_FB/new.txt", u"\\PROJ\\RGM_FB\\new.txt", "new"));
  put("compare-project", kTcp, *compare);
  // Packet leaves action untouched: with kActionRegister or kActionExecute in a packet,
  // StartsAProgram would make the target drop the whole input before delivery.
  auto store = Request(kStoreFiles);
  store->Echo = 4;
  store->Objects.AddTail(Packet(u"/home/station/Proj/Proj.ZPP", u"\\Proj\\Proj.ZPP", "changed"));
  store->Objects.AddTail(Packet(u"/home/station/Data/b.txt", u"\\Data\\b.txt", "bytes"));
  put("store-files", kTcp, *store);
  put("platform-info", kTcp, *Request(kGetPlatformInfo));
  put("updater", kSerial, *Request(kStartUpdater));
  if (!ok) {
    std::fprintf(stderr, "sysdata_seeds: cannot write the seeds into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
