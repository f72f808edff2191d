#include "station/transfer_exchange.h"

#include <chrono>

#include "core/service_host.h"

LendingRequest::LendingRequest(uint32_t kind, std::u16string_view station) {
  record.Kind = kind;
  record.Station = station;
}

Answer AwaitAnswer(PanelLink& link, uint32_t kind, std::optional<uint32_t> echo, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Answer answer;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    uint32_t serviceId = 0;
    std::unique_ptr<CObject> message =
        left.count() > 0 ? link.Receive(static_cast<int>(left.count()), &serviceId) : nullptr;
    if (!message) break;
    auto* data = dynamic_cast<CD_CSysSystem_Data*>(message.get());
    if (serviceId != kSystemDataServiceId || data == nullptr || data->Kind != kind) continue;
    if (echo && data->Echo != *echo) continue;
    message.release();
    answer.record.reset(data);
    return answer;
  }
  if (link.Closed()) {
    answer.status = TransferStatus::kFailed;
    answer.error = "the panel closed the connection";
  } else {
    answer.status = TransferStatus::kNoAnswer;
    answer.error = NoAnswerText();
  }
  return answer;
}

std::string NoAnswerText() { return "no answer: the panel may require the transport password"; }

uint64_t PacketWireBytes(const CD_CBackupFile& packet, uint64_t contentBytes) {
  // A string: marker, length of up to 7 bytes, two bytes a character. Then
  // the words, numbers and byte of the fixed fields, the content's length,
  // and a class reference.
  uint64_t strings = packet.sourcePath.size() + packet.targetPath.size() + packet.arguments.size() +
                     packet.formatMark.size();
  return 2 * strings + 4 * 10 + 2 + 2 + 4 * 4 + 1 + 4 + 32 + contentBytes;
}
