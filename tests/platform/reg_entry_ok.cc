// A test library whose registration entry succeeds and leaves a mark: it
// creates the file named by ORV_TEST_MARKER.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
  if (const char* marker = std::getenv("ORV_TEST_MARKER")) {
    if (FILE* f = std::fopen(marker, "w")) std::fclose(f);
  }
  return 0;
}
