// What the seed programs of the service targets share: a folder to write
// into, and messages archived as stations and the panel archive them.
#ifndef FUZZ_CORE_SEED_FILES_H_
#define FUZZ_CORE_SEED_FILES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/memfile.h"
#include "core/object_stream.h"
#include "core/serialize.h"

using SeedBytes = std::vector<uint8_t>;

// One object's bytes, archived with the product's version stamp (as
// StationClient::SendObject and ServiceHost::SendObject do).
inline SeedBytes Archived(const CObject& object) {
  CMemFile stream;
  CD_CSerialize context(kProductVersion);
  if (!ObjectToFile(stream, &object, &context)) return {};
  return SeedBytes(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
}

// Writes dir/name; false when it cannot, or when bytes is empty (an object
// that did not archive).
inline bool PutSeed(const std::string& dir, const std::string& name, const SeedBytes& bytes) {
  if (bytes.empty()) return false;
  FILE* out = std::fopen((dir + "/" + name).c_str(), "wb");
  if (out == nullptr) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  return std::fclose(out) == 0;
}

// A one-byte choice in front of the rest.
inline SeedBytes With(uint8_t first, const SeedBytes& rest) {
  SeedBytes out = {first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

#endif  // FUZZ_CORE_SEED_FILES_H_
