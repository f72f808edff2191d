#include <cstdio>

#include "core/service_host.h"
#include "platform/text.h"
#include "station/cli/station_cli.h"
#include "sysdata/sysdata_records.h"

namespace {

int Identify(StationContext& context) {
  auto link = context.Open();
  if (!link) return context.exitCode;
  CD_CSysSystem_Data request;
  request.Kind = kIdentify;
  request.Station = context.StationName();
  if (!link->Send(kSystemDataServiceId, request)) return kExitFailed;
  uint32_t serviceId = 0;
  auto reply = link->Receive(context.TimeoutMs(), &serviceId);
  auto* data = dynamic_cast<CD_CSysSystem_Data*>(reply.get());
  if (data == nullptr) {
    std::fprintf(stderr, "station: no answer from the panel\n");
    return kExitNoAnswer;
  }
  std::printf("%s\n", platform::WideToUtf8(data->Text1).c_str());
  return kExitDone;
}

}  // namespace

void AddSystemCommands(CLI::App& app, StationContext& context) {
  app.add_subcommand("identify", "print the panel's station name")->callback([&context] {
    context.exitCode = Identify(context);
  });
}
