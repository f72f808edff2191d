#include "app/dialog_program.h"

#include <cstdio>
#include <cstdlib>

#include "app/program_options.h"
#include "platform/program_image.h"

namespace {

constexpr char kDialogProgram[] = "transport-service-dialog";

}  // namespace

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::vector<std::string> DialogProgramPlaces() {
  std::vector<std::string> places = {kDialogProgram};
#ifdef ORV_DIALOG_INSTALL_FOLDER
  places.push_back(std::string(ORV_DIALOG_INSTALL_FOLDER) + "/" + kDialogProgram);
#endif
  return places;
}

int ShowDialogProgram(char** argv) {
  std::vector<std::string> places = DialogProgramPlaces();
  std::string program = platform::FindProgramBesideThisOne(places);
  if (program.empty()) {
    std::string looked;
    for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
    std::fprintf(stderr,
                 "transport-service: the dialog cannot be shown: no dialog program (looked for "
                 "%s beside this program); start with --headless to serve without it\n",
                 looked.c_str());
    return kExitFailure;
  }
  std::string reason = platform::ReplaceThisProgram(program, argv);
  std::fprintf(stderr,
               "transport-service: the dialog cannot be shown: %s does not start: %s; start with "
               "--headless to serve without it\n",
               program.c_str(), reason.c_str());
  return kExitFailure;
}
