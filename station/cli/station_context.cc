#include <unistd.h>

#include <cstdio>

#include "platform/text.h"
#include "station/cli/station_cli.h"

std::u16string StationContext::StationName() const {
  if (!options.name.empty()) return platform::Utf8ToWide(options.name);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return u"STATION";
  return platform::Utf8ToWide(host);
}

std::unique_ptr<PanelLink> StationContext::Open() {
  std::string error;
  auto link = TcpPanelLink::Connect(options.host, options.port, StationName(), TimeoutMs(), error);
  if (!link) {
    std::fprintf(stderr, "station: %s\n", error.c_str());
    exitCode = kExitFailed;
  }
  return link;
}
