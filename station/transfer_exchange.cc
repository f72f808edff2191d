/*
 * Supports transfers with three steps: waiting for the matching answer among other messages,
 * estimating a file packet's size on the wire, and sending one file without holding its contents
 * in memory. The streamed form archives the record with empty content, patches the lengths and
 * then sends the file's bytes straight after it, so the panel receives one ordinary frame. Its
 * result separates a refusal before the first byte from a failure after it.
 */
#include "station/transfer_exchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_ids.h"
#include "platform/host_file.h"
#include "transport/frame_state.h"

LendingRequest::LendingRequest(uint32_t kind, std::u16string_view station) {
  record.Kind = kind;
  record.Station = station;
}

Answer AwaitAnswer(PanelLink& link, uint32_t kind, std::optional<uint32_t> echo, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole wait, so skipped messages do not extend it. With timeoutMs at 0
  // or below, Receive is not called at all.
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
    // Ownership moves only after every test has passed; until then message frees whatever is
    // skipped.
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
  // The fixed part adds up to 97 bytes. Paths, arguments and mark of 60 characters together with
  // 1000 content bytes give 120 + 97 + 1000 = 1217. The content size is a parameter, so the
  // estimate works before the contents are loaded.
  return 2 * strings + 4 * 10 + 2 + 2 + 4 * 4 + 1 + 4 + 32 + contentBytes;
}

namespace {

constexpr size_t kStreamBlock = 1 << 20;

}  // namespace

StreamResult SendStreamed(StationClient& client, const CD_CSysSystem_Data& record,
                          const std::string& hostPath, uint64_t size, TransferProgress* progress) {
  auto* packet = record.Objects.GetCount() == 1
                     ? dynamic_cast<CD_CBackupFile*>(record.Objects.GetHead())
                     : nullptr;
  // The contents come from hostPath, so the record must hold exactly one packet, and that one
  // empty.
  if (packet == nullptr || packet->content.GetLength() != 0) return StreamResult::kNotSent;
  platform::HostFileReader file;
  if (!file.Open(hostPath).ok()) return StreamResult::kNotSent;
  CMemFile head(4096);
  std::array<uint8_t, kFrameHeaderSize + 4> frame{};
  head.Write(frame.data(), frame.size());  // frame header and service id, filled below
  CD_CSerialize context(kProductVersion);
  if (!ObjectToFile(head, &record, &context)) return StreamResult::kNotSent;
  uint8_t* bytes = head.GetBuffer();
  const uint64_t length = head.GetLength();
  static constexpr uint8_t kEmpty[4] = {0, 0, 0, 0};
  // The archive has to end with the content's length, zero for now. Otherwise the file's bytes
  // would not land where the content belongs, and nothing is sent.
  if (length < frame.size() + 4 || std::memcmp(bytes + length - 4, kEmpty, 4) != 0) {
    return StreamResult::kNotSent;
  }
  // The frame header does not count itself: 300 archived bytes after it and a file of 1,000,000
  // make a payload of 1,000,300. size is tested separately because a huge value could wrap the
  // sum.
  const uint64_t payload = length - kFrameHeaderSize + size;
  if (payload > 0xFFFFFFFFu || size > 0xFFFFFFFFu) return StreamResult::kNotSent;
  WriteFrameHeader(bytes, static_cast<uint32_t>(payload));
  PutLE32(bytes + kFrameHeaderSize, kSystemDataServiceId);
  PutLE32(bytes + length - 4, static_cast<uint32_t>(size));
  // From here on the panel expects exactly the announced number of bytes, so a file that turns out
  // shorter is reported as a broken link, like a failed write. If the file has grown, only its
  // first size bytes go out.
  if (!client.SendRaw({bytes, static_cast<size_t>(length)})) return StreamResult::kLinkBroken;
  std::vector<char> block(kStreamBlock);
  for (uint64_t sent = 0; sent < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    size_t got = 0;
    if (!file.Read(block.data(), want, &got).ok() || got != want) return StreamResult::kLinkBroken;
    if (!client.SendRaw({reinterpret_cast<const uint8_t*>(block.data()), want})) {
      return StreamResult::kLinkBroken;
    }
    sent += want;
    // Counts bytes only; the number of finished files is not advanced here.
    if (progress) progress->Advance(0, want);
  }
  return StreamResult::kSent;
}
