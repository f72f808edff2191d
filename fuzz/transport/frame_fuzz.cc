// Frame reassembly as a TCP connection and the station client drive it: the
// wire arrives in receives of fuzzer-chosen sizes, each fed as a block or, while
// a payload is open, received straight into the payload's room.
//
//   input := limit:byte count:byte plan[count] wire
//   plan  := word (little-endian): bits 0-14 the receive's size (0 reads as 1),
//            bit 15 receive into the payload's room when there is one
// After the plan the rest of the wire arrives in frame-chunk receives.
//
// Whatever the wire holds, every payload handed on must be bytes of the wire
// behind a header that announced exactly its length, no payload may exceed
// the limit, payloads come in wire order, and a refusal names an announcement
// above the limit.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/frame_state.h"

namespace {

constexpr std::array<uint32_t, 8> kLimits = {0, 1, 11, 12, 64, 1000, 65536, 0xFFFFFFFFu};

uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class Check {
 public:
  Check(std::span<const uint8_t> wire, uint32_t limit) : wire_(wire), limit_(limit) {}

  // A payload completed during the receive of wire bytes [from, to).
  void Payload(CMemFile& payload, size_t from, size_t to) {
    const uint64_t n = payload.GetLength();
    if (n > limit_) std::abort();
    if (payload.GetPosition() != 0) std::abort();
    // Its last byte came in this receive, unless it is empty: an empty payload
    // whose header ended one receive is handed on at the start of the next.
    size_t lowest = n == 0 ? std::max(from, done_) : std::max(from + 1, done_);
    for (size_t end = lowest; end <= to; ++end) {
      if (end < n + kFrameHeaderSize || end - n - kFrameHeaderSize < done_) continue;
      const uint8_t* header = wire_.data() + end - n - kFrameHeaderSize;
      if (LE32(header) != kFrameMagic || LE32(header + 8) != n) continue;
      if (n > 0 && std::memcmp(header + kFrameHeaderSize, payload.GetBuffer(), n) != 0) continue;
      done_ = end;
      return;
    }
    std::abort();  // no announcement of this length stands before these bytes
  }

 private:
  std::span<const uint8_t> wire_;
  uint32_t limit_;
  size_t done_ = 0;  // end of the last payload handed on
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t limit = kLimits[data[0] % kLimits.size()];
  const size_t count = data[1];
  if (size < 2 + 2 * count) return 0;
  std::span<const uint8_t> plan(data + 2, 2 * count);
  std::span<const uint8_t> wire(data + 2 + 2 * count, size - 2 - 2 * count);

  FrameState frames(limit);
  Check check(wire, limit);
  size_t at = 0;
  size_t from = 0;
  auto sink = [&](std::unique_ptr<CMemFile>& payload) { check.Payload(*payload, from, at); };
  for (size_t step = 0; at < wire.size(); ++step) {
    uint16_t word = kFirstChunkPayload;
    if (step < count) word = static_cast<uint16_t>(plan[2 * step] | plan[2 * step + 1] << 8);
    size_t want = std::max<size_t>(word & 0x7FFF, 1);
    bool direct = (word & 0x8000) != 0;
    from = at;
    if (!frames.Receiving() && !frames.PayloadRoom(want).empty()) std::abort();
    std::span<uint8_t> room = direct ? frames.PayloadRoom(want) : std::span<uint8_t>();
    if (room.size() > want) std::abort();
    if (!room.empty()) {
      size_t got = std::min(room.size(), wire.size() - at);
      std::memcpy(room.data(), wire.data() + at, got);
      at += got;
      frames.PayloadReceived(got, sink);
      continue;
    }
    size_t got = std::min(want, wire.size() - at);
    at += got;
    if (frames.Feed(wire.subspan(from, got), sink) == FrameState::FeedResult::kTooLarge) {
      if (frames.RefusedLength() <= limit) std::abort();
      break;  // the connection ends here
    }
  }
  return 0;
}
