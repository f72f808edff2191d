// UpdateCE.exe as the project builds it: a stand-in for the device's updater,
// for demonstrations and tests. It appends one line with its process id to
// "UpdaterRuns.txt" in the device root (its working directory, or --root DIR)
// and ends.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string root = std::filesystem::current_path().string();
  if (argc == 3 && std::string(argv[1]) == "--root") root = argv[2];
  std::string path = root + "/UpdaterRuns.txt";
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return 1;
  std::fprintf(f, "UpdateCE.exe ran, process %d\n", static_cast<int>(getpid()));
  std::fclose(f);
  std::fprintf(stderr, "UpdateCE.exe: ran in %s\n", root.c_str());
  return 0;
}
