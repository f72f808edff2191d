// Writing one seed file, for the seed programs that build their inputs by
// hand rather than through the archive.
#ifndef FUZZ_SEED_WRITE_H_
#define FUZZ_SEED_WRITE_H_

#include <cstdio>
#include <string>
#include <string_view>

// UTF-16 text as the targets read it: little-endian code units.
inline void AppendUtf16le(std::string& out, std::u16string_view text) {
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

inline bool WriteSeed(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  return std::fclose(f) == 0;
}

#endif  // FUZZ_SEED_WRITE_H_
