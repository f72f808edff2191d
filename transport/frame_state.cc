/*
 * Turns received bytes into payload streams and payload streams into framed chunks. Feed finds a
 * header through StartFrame, fills the stream and lets EndFrame pass it to the sink; once a
 * payload has begun, PayloadRoom and PayloadReceived can take in its remaining bytes directly. To
 * send, a caller repeats BuildChunk, the write of Chunk() and ChunkWritten until BuildChunk
 * returns false.
 */
#include "transport/frame_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "platform/memory.h"

namespace {

// First growth step of a receive stream, and its floor afterwards.
constexpr uint64_t kMinReceiveGrowth = 64 * 1024;

}  // namespace

void WriteFrameHeader(uint8_t* out, uint32_t payloadLength) {
  PutLE32(out, kFrameMagic);
  PutLE32(out + 4, 8);
  PutLE32(out + 8, payloadLength);
}

void ReceiveStream::GrowFile(uint64_t needed) {
  if (needed <= GetBufferSize()) return;
  // A large stream moves to a new block at each growth, copying what has
  // arrived; it grows fourfold there to copy less. Room not yet written costs
  // address space, not memory.
  const uint64_t factor = GetBufferSize() >= platform::kLargeBlockBytes ? 4 : 2;
  // With 102400 bytes announced, the first small write reserves 65536 and the next growth is cut
  // to 102400. The outer max keeps room for the write at hand in any case.
  uint64_t size = std::max({needed, GetBufferSize() * factor, kMinReceiveGrowth});
  Reallocate(std::max(needed, std::min(size, expected_)));
}

// Needs at least a whole header in block. On success block begins at the first payload byte;
// otherwise it is left empty.
FrameState::FeedResult FrameState::StartFrame(std::span<const uint8_t>& block) {
  size_t at = 0;
  if (GetLE32(block.data()) != kFrameMagic) {
    at = block.size();
    // Stops where a whole header no longer fits, so the length at offset 8 can be read: in 20
    // bytes the last start tried is 8.
    for (size_t i = 1; i + kFrameHeaderSize <= block.size(); ++i) {
      if (GetLE32(block.data() + i) == kFrameMagic) {
        at = i;
        break;
      }
    }
    if (at == block.size()) {  // no header in this block: all of it is dropped
      block = {};
      return FeedResult::kOk;
    }
  }
  uint32_t length = GetLE32(block.data() + at + 8);
  if (length > maxPayload_) {
    refused_ = length;
    block = {};
    return FeedResult::kTooLarge;
  }
  recvExpected_ = length;
  recvStream_ = std::make_unique<ReceiveStream>(length);
  block = block.subspan(at + kFrameHeaderSize);
  return FeedResult::kOk;
}

FrameState::FeedResult FrameState::Feed(std::span<const uint8_t> block, const FrameSink& sink) {
  // Lives outside the loop because block may point into it for the remaining rounds.
  std::vector<uint8_t> joined;
  while (!block.empty()) {
    if (!recvStream_) {
      // The stash never exceeds 11 bytes: 5 held and 6 new are kept, 5 and 7 are joined into a
      // header.
      if (stashed_ + block.size() < kFrameHeaderSize) {
        std::memcpy(headerStash_.data() + stashed_, block.data(), block.size());
        stashed_ += block.size();
        return FeedResult::kOk;
      }
      if (stashed_ > 0) {
        joined.assign(headerStash_.begin(), headerStash_.begin() + stashed_);
        joined.insert(joined.end(), block.begin(), block.end());
        block = joined;
        stashed_ = 0;
      }
      if (StartFrame(block) == FeedResult::kTooLarge) return FeedResult::kTooLarge;
      if (!recvStream_) return FeedResult::kOk;
    }
    // A zero-length payload also passes here in the round that read its header, so it is complete
    // even if the block ends there.
    uint64_t missing = recvExpected_ - recvStream_->GetLength();
    size_t take = static_cast<size_t>(std::min<uint64_t>(missing, block.size()));
    recvStream_->Write(block.data(), take);
    block = block.subspan(take);
    if (recvStream_->GetLength() == recvExpected_) EndFrame(sink);
  }
  return FeedResult::kOk;
}

void FrameState::EndFrame(const FrameSink& sink) {
  // The member is emptied before the sink runs, so the state is already between frames during the
  // call.
  std::unique_ptr<CMemFile> done = std::move(recvStream_);
  done->SeekToBegin();
  sink(done);
}

std::span<uint8_t> FrameState::PayloadRoom(size_t n) {
  if (!recvStream_) return {};
  uint64_t missing = recvExpected_ - recvStream_->GetLength();
  size_t take = static_cast<size_t>(std::min<uint64_t>(missing, n));
  // The stream grows as for bytes written: by what arrives, never straight
  // to the announced length.
  return {recvStream_->ReserveTail(take), take};
}

void FrameState::PayloadReceived(size_t n, const FrameSink& sink) {
  if (!recvStream_ || n == 0) return;
  // n must not exceed the room handed out, or the length would pass the expected one and the
  // equality below would miss the end.
  recvStream_->CommitTail(n);
  if (recvStream_->GetLength() == recvExpected_) EndFrame(sink);
}

bool FrameState::BuildChunk(CMemFile& stream) {
  uint64_t begin;
  size_t n;
  // Streams are told apart by address alone, so EndSend must be called before one is released
  // halfway. A payload of 40000 bytes gives chunks of 32768, header included, and 7244; an empty
  // one gives the header only.
  if (sendStream_ != &stream) {
    sendStream_ = &stream;
    stream.SeekToBegin();
    begin = 0;
    WriteFrameHeader(sendChunk_.data(), static_cast<uint32_t>(stream.GetLength()));
    n = kFrameHeaderSize + stream.Read(sendChunk_.data() + kFrameHeaderSize, kFirstChunkPayload);
  } else {
    begin = stream.GetPosition();
    if (begin >= stream.GetLength()) {
      sendStream_ = nullptr;
      return false;
    }
    n = stream.Read(sendChunk_.data(), kChunkSize);
  }
  sendChunkLength_ = n;
  sendResume_ = stream.GetPosition();
  stream.Seek(static_cast<int64_t>(begin), CFile::kBegin);
  return true;
}
