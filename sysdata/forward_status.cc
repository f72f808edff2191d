#include "sysdata/forward_status.h"

#include <algorithm>

#include "platform/text.h"

namespace {

std::string TextOf(const std::u16string& text) {
  return platform::WideToUtf8(std::u16string_view(text).substr(0, kMaxForwardText));
}

}  // namespace

void WriteForwardStatus(const ForwardStatusReport& report, CD_CSysSystem_Data& reply) {
  reply.Status = report.enabled ? 1 : 0;
  reply.Text1 = platform::Utf8ToWide(report.host);
  reply.Text2 = platform::Utf8ToWide(report.transport);
  reply.Text3 = platform::Utf8ToWide(report.caFile);
  reply.Text4 = platform::Utf8ToWide(report.lastError);
  reply.Text5 = platform::Utf8ToWide(report.lastErrorTime);
  const std::array<uint32_t, kForwardNumberNames.size()> numbers = {
      report.port,    report.facility, report.levels,
      report.modules, report.queueMiB, report.connected ? 1u : 0u,
      report.waiting, report.dropped,  report.sent};
  for (size_t i = 0; i < numbers.size(); ++i) {
    reply.Names.Add(std::u16string(kForwardNumberNames[i]));
    reply.Values.Add(numbers[i]);
  }
}

bool ReadForwardStatus(const CD_CSysSystem_Data& reply, ForwardStatusReport& report) {
  if (reply.Status > 1 || reply.Names.GetSize() != reply.Values.GetSize()) return false;
  report = ForwardStatusReport{};
  report.enabled = reply.Status == 1;
  report.host = TextOf(reply.Text1);
  report.transport = TextOf(reply.Text2);
  report.caFile = TextOf(reply.Text3);
  report.lastError = TextOf(reply.Text4);
  report.lastErrorTime = TextOf(reply.Text5);
  uint32_t* const fields[] = {&report.port,    &report.facility, &report.levels,
                              &report.modules, &report.queueMiB, nullptr,
                              &report.waiting, &report.dropped,  &report.sent};
  for (size_t i = 0; i < reply.Names.GetSize(); ++i) {
    const std::u16string& name = reply.Names.GetAt(i);
    auto known = std::find(kForwardNumberNames.begin(), kForwardNumberNames.end(), name);
    if (known == kForwardNumberNames.end()) continue;
    uint32_t value = reply.Values.GetAt(i);
    size_t index = static_cast<size_t>(known - kForwardNumberNames.begin());
    if (fields[index] == nullptr) {
      report.connected = value != 0;
    } else {
      *fields[index] = value;
    }
  }
  return true;
}
