// Writes one seed file per registered class (a default object of it, a list
// holding two of them, and a list naming one object twice, which reads back
// through a repeated reference) into the folder named on the command line.
#include <cstdio>
#include <string>

#include "core/archive.h"
#include "core/collections.h"
#include "fuzz/core/all_classes.h"

namespace {

bool WriteSeed(const std::string& path, const CObject& o) {
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    ar.WriteObject(&o);
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::fwrite(f.GetBuffer(), 1, f.GetLength(), out);
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: archive_seeds DIR\n");
    return 2;
  }
  RegisterAllFuzzClasses();
  std::string dir = argv[1];
  for (const CRuntimeClass* cls : ClassRegistry::All()) {
    auto a = cls->CreateObject();
    auto b = cls->CreateObject();
    if (!a || !b) continue;
    CObList pair;
    pair.AddTail(a.get());
    pair.AddTail(b.get());
    CObList twice;
    twice.AddTail(a.get());
    twice.AddTail(a.get());
    bool ok = WriteSeed(dir + "/" + cls->className, *a) &&
              WriteSeed(dir + "/list-" + cls->className, pair) &&
              WriteSeed(dir + "/twice-" + cls->className, twice);
    pair.RemoveAll();
    twice.RemoveAll();
    if (!ok) return 1;
  }
  return 0;
}
