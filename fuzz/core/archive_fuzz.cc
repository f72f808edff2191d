// Reads one object from arbitrary bytes with the full class registry, as the
// service host does for every received message. Whatever is read must write
// back, and what it writes must read and write again to as many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/archive.h"
#include "fuzz/core/all_classes.h"

namespace {

std::unique_ptr<CObject> ReadOne(const uint8_t* data, size_t size) {
  CMemFile f;
  f.Write(data, size);
  f.SeekToBegin();
  try {
    Archive ar(f, Archive::kLoad);
    return ar.ReadObject();
  } catch (const ArchiveError&) {
  } catch (const FileError&) {
  }
  return nullptr;
}

std::vector<uint8_t> WriteOne(const CObject& o) {
  CMemFile f;
  Archive ar(f, Archive::kStore);
  ar.WriteObject(&o);
  ar.Close();
  return std::vector<uint8_t>(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterAllFuzzClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<CObject> first = ReadOne(data, size);
  if (!first) return 0;
  std::vector<uint8_t> once = WriteOne(*first);
  std::unique_ptr<CObject> second = ReadOne(once.data(), once.size());
  if (!second) std::abort();  // our own bytes must read back
  std::vector<uint8_t> twice = WriteOne(*second);
  // The synchronised maps write each bucket newest entry first, so a read and
  // write reverses entries that share a bucket: the bytes may differ in
  // order, never in amount.
  if (once.size() != twice.size()) std::abort();
  return 0;
}
