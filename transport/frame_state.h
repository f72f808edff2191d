// Framing of payloads on a TCP byte stream, both directions, for one connection.
//
//   frame  := magic:dword(F1F2F3F4) eight:dword(8, ignored on receipt)
//             length:dword payload[length]          -- little-endian
// Frames follow each other without gaps; segment boundaries mean nothing. The
// sender writes a frame in chunks: header plus up to 32756 payload bytes, then
// up to 32768 payload bytes each.
//
// A receiver looks for the magic when a block does not start with it, and drops
// what stands before it. It grows the payload stream with the bytes that
// arrive, never to the announced length, and refuses an announcement above its
// limit. Used by one connection thread only.
#ifndef TRANSPORT_FRAME_STATE_H_
#define TRANSPORT_FRAME_STATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/memfile.h"

constexpr uint32_t kFrameMagic = 0xF1F2F3F4u;
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kChunkSize = 32768;
constexpr size_t kFirstChunkPayload = kChunkSize - kFrameHeaderSize;  // 32756

// Writes the header of a frame whose payload has payloadLength bytes.
void WriteFrameHeader(uint8_t* out, uint32_t payloadLength);

// The stream a frame's payload is received into: grows geometrically with the
// bytes written, up to the announced length.
class ReceiveStream : public CMemFile {
 public:
  explicit ReceiveStream(uint64_t expected) : expected_(expected) {}

 protected:
  void GrowFile(uint64_t needed) override;

 private:
  uint64_t expected_;
};

class FrameState {
 public:
  enum class FeedResult { kOk, kTooLarge };
  // Receives each complete payload, positioned at its start; the sink may take
  // the stream, else it is released after the call.
  using FrameSink = std::function<void(std::unique_ptr<CMemFile>& payload)>;

  explicit FrameState(uint32_t maxPayload) : maxPayload_(maxPayload) {}

  // Feeds one received block. kTooLarge: a header announced more than the
  // limit (its length is in RefusedLength()); the connection must end.
  FeedResult Feed(std::span<const uint8_t> block, const FrameSink& sink);
  // Forgets a partly received frame and a partly sent one (a new connection).
  void Reset() {
    recvStream_.reset();
    stashed_ = 0;
    sendStream_ = nullptr;
  }
  uint32_t RefusedLength() const { return refused_; }
  bool Receiving() const { return recvStream_ != nullptr; }
  // Bytes of the frame now arriving that have arrived, and that are missing.
  uint64_t Held() const { return recvStream_ ? recvStream_->GetLength() : 0; }
  uint64_t Missing() const { return recvStream_ ? recvExpected_ - recvStream_->GetLength() : 0; }
  // While a payload is arriving: room for up to n of its missing bytes in the
  // payload stream, for the connection to receive into directly (a large
  // payload is then copied once less). Empty between frames.
  std::span<uint8_t> PayloadRoom(size_t n);
  // Counts n bytes received into PayloadRoom; a complete payload goes to the sink.
  void PayloadReceived(size_t n, const FrameSink& sink);

  // Builds the next chunk of stream's frame into Chunk(); false when the frame
  // is complete. The stream position moves on only in ChunkWritten, so a chunk
  // is never lost between building and writing.
  bool BuildChunk(CMemFile& stream);
  std::span<const uint8_t> Chunk() const { return {sendChunk_.data(), sendChunkLength_}; }
  void ChunkWritten(CMemFile& stream) {
    stream.Seek(static_cast<int64_t>(sendResume_), CFile::kBegin);
  }
  // Forgets the stream being framed (it is about to be released).
  void EndSend() { sendStream_ = nullptr; }

 private:
  FeedResult StartFrame(std::span<const uint8_t>& block);
  // Hands a complete payload to the sink.
  void EndFrame(const FrameSink& sink);

  uint32_t maxPayload_;
  uint32_t refused_ = 0;

  const CMemFile* sendStream_ = nullptr;
  uint64_t sendResume_ = 0;
  size_t sendChunkLength_ = 0;
  std::array<uint8_t, kChunkSize> sendChunk_;

  std::unique_ptr<CMemFile> recvStream_;
  uint64_t recvExpected_ = 0;
  std::array<uint8_t, kFrameHeaderSize - 1> headerStash_;
  size_t stashed_ = 0;
};

#endif  // TRANSPORT_FRAME_STATE_H_
