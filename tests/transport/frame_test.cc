/*
 * Checks framing in both directions: payloads cut into chunks for sending, and received blocks put
 * back together into payloads. A frame is a 12-byte header, holding four magic bytes, the value 8
 * and the payload length, followed by the payload. Frame builds that form by hand, so most receive
 * tests don't depend on the sending code, while Send drives the real sender. The fixture's
 * FrameState keeps its state between calls, and finished payloads collect in received.
 */
#include "transport/frame_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The length goes out low byte first: 300 payload bytes are announced as 0x2C, 1, 0, 0.
Bytes Frame(const Bytes& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes out = {0xF4,
               0xF3,
               0xF2,
               0xF1,
               8,
               0,
               0,
               0,
               static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The bytes run 1, 8, 15 and so on modulo 256 and repeat only after 256 bytes, so lost or shifted
// data shows up. Neighbours differ by 7, so the descending magic bytes can't occur in it.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The left operand is taken by value, so the caller's vector stays unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds bytes to one connection's FrameState and collects the payloads.
class FrameTest : public ::testing::Test {
 protected:
  FrameState::FeedResult Feed(const Bytes& block) {
    return frames.Feed(block, [this](std::unique_ptr<CMemFile>& payload) {
      // Reading starts at the stream's current position, so the tests' comparisons also require
      // that a payload is handed over rewound.
      Bytes b(payload->GetLength());
      payload->Read(b.data(), b.size());
      received.push_back(b);
    });
  }
  // Feeds bytes cut at the given offsets.
  void FeedSplit(const Bytes& bytes, std::vector<size_t> cuts) {
    // Cuts must ascend and lie within the bytes. The total length is added as the last cut, so
    // {15, 36} on 74 bytes feeds blocks of 15, 21 and 38.
    size_t from = 0;
    cuts.push_back(bytes.size());
    for (size_t to : cuts) {
      Feed(Bytes(bytes.begin() + from, bytes.begin() + to));
      from = to;
    }
  }
  // Frames the payload as the sender does; returns the chunk sizes.
  std::vector<size_t> Send(const Bytes& payload, Bytes* wire) {
    CMemFile stream;
    stream.Write(payload.data(), payload.size());
    std::vector<size_t> sizes;
    // Each chunk is copied and then acknowledged with ChunkWritten before the next is built. Even
    // an empty payload gives one chunk, the bare header.
    while (frames.BuildChunk(stream)) {
      auto chunk = frames.Chunk();
      sizes.push_back(chunk.size());
      wire->insert(wire->end(), chunk.begin(), chunk.end());
      frames.ChunkWritten(stream);
    }
    return sizes;
  }

  // The receive limit is 1 MiB, well above the largest payload delivered here, 100,000 bytes.
  FrameState frames{1 << 20};
  std::vector<Bytes> received;
};

TEST_F(FrameTest, TenBytePayloadWireForm) {
  Bytes wire;
  EXPECT_EQ(Send(Pattern(10), &wire), std::vector<size_t>{22});
  Bytes header(wire.begin(), wire.begin() + 12);
  EXPECT_EQ(header, (Bytes{0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0x0A, 0, 0, 0}));
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), Pattern(10));
}

TEST_F(FrameTest, ChunkingAtTheFirstChunkBoundary) {
  struct Case {
    size_t payload;
    // A chunk holds at most 32768 bytes and the first one includes the header, leaving it 32768 -
    // 12 = 32756 payload bytes. One byte more starts a second chunk.
    std::vector<size_t> chunks;
  } cases[] = {{0, {12}},
               {32756, {32768}},
               {32757, {32768, 1}},
               {32756 + 32768, {32768, 32768}},
               {32756 + 32769, {32768, 32768, 1}}};
  for (const Case& c : cases) {
    Bytes wire;
    EXPECT_EQ(Send(Pattern(c.payload), &wire), c.chunks) << c.payload;
    received.clear();
    Feed(wire);
    ASSERT_EQ(received.size(), 1u) << c.payload;
    EXPECT_EQ(received[0], Pattern(c.payload));
  }
}

TEST_F(FrameTest, HeaderSplitOverReadsIsReassembled) {
  Bytes wire = Frame(Pattern(40));
  // The header ends at offset 12. A cut at 11 holds back its last length byte, 12 separates header
  // from payload, and {5, 13} completes the header together with one payload byte.
  for (std::vector<size_t> cuts : {std::vector<size_t>{5}, {1, 2, 3, 11}, {11}, {12}, {5, 13}}) {
    received.clear();
    FeedSplit(wire, cuts);
    ASSERT_EQ(received.size(), 1u) << cuts.size();
    EXPECT_EQ(received[0], Pattern(40));
  }
}

TEST_F(FrameTest, TwoFramesInOneReadAreDeliveredInOrder) {
  Feed(Frame({1, 2, 3}) + Frame({4, 5}));
  EXPECT_EQ(received, (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
}

TEST_F(FrameTest, FrameEndAndNextHeaderStartInOneRead) {
  Bytes wire = Frame(Pattern(20)) + Frame(Pattern(30));
  // The first frame is 32 bytes long, so the second read brings its last 17 bytes and just the
  // four magic bytes of the next header.
  FeedSplit(wire, {15, 36});  // the second header is split between the reads
  EXPECT_EQ(received, (std::vector<Bytes>{Pattern(20), Pattern(30)}));
}

TEST_F(FrameTest, GarbageBeforeHeaderInSameReadIsSkipped) {
  // The first two bytes match the start of the magic and must be given up at the 9, and the stray
  // 0xF1 directly before the real header must not hide it.
  Feed(Bytes{0xF4, 0xF3, 9, 9, 0xF1} + Frame({7, 7}));
  EXPECT_EQ(received, (std::vector<Bytes>{{7, 7}}));
}

TEST_F(FrameTest, BlockWithoutMagicIsDropped) {
  Feed(Pattern(100));
  EXPECT_TRUE(received.empty());
  // Nothing of the dropped block may linger, or the next frame would be misread.
  EXPECT_FALSE(frames.Receiving());
  Feed(Frame({1}));
  EXPECT_EQ(received, (std::vector<Bytes>{{1}}));
}

TEST_F(FrameTest, EmptyPayloadFrameIsDelivered) {
  Feed(Frame({}));
  // One empty payload is expected, which differs from no delivery at all.
  EXPECT_EQ(received, (std::vector<Bytes>{Bytes{}}));
}

TEST_F(FrameTest, AnnouncementAboveLimitIsRefusedWithoutAllocating) {
  Bytes huge = {0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Feed(huge), FrameState::FeedResult::kTooLarge);
  EXPECT_EQ(frames.RefusedLength(), 0xFFFFFFF0u);
  EXPECT_TRUE(received.empty());
}

TEST_F(FrameTest, ReceiveStreamGrowsWithArrivingBytesNotAnnouncement) {
  FrameState big{0xFFFFFFFFu};
  Bytes header = {0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  // Accepted by a limitless receiver, yet 4 GiB is never reserved: only the
  // arriving bytes cost memory (ASan would fail the allocation otherwise).
  EXPECT_EQ(big.Feed(header + Pattern(100), [](std::unique_ptr<CMemFile>&) {}),
            FrameState::FeedResult::kOk);
  EXPECT_TRUE(big.Receiving());
  // The stream is also checked alone: after 100 bytes its buffer may be at most 64 KiB, whatever
  // length was announced.
  ReceiveStream s(0xFFFFFFF0u);
  s.Write(Pattern(100).data(), 100);
  EXPECT_LE(s.GetBufferSize(), 64u * 1024);
}

TEST_F(FrameTest, APayloadReceivedInPlaceEqualsTheOneFedAndEndsAtItsLength) {
  auto sink = [this](std::unique_ptr<CMemFile>& payload) {
    received.emplace_back(payload->GetBuffer(), payload->GetBuffer() + payload->GetLength());
  };
  const Bytes payload = Pattern(100'000);
  const Bytes wire = Frame(payload) + Frame(Pattern(5));
  EXPECT_TRUE(frames.PayloadRoom(4096).empty());  // between frames
  // The header and the first 988 payload bytes go through Feed; the rest is written straight into
  // the receiver's own buffer.
  Feed(Bytes(wire.begin(), wire.begin() + 1000));
  size_t at = 1000;
  const size_t end = 12 + payload.size();
  while (at < end) {
    // Room never reaches past the payload, so the next header stays outside.
    std::span<uint8_t> room = frames.PayloadRoom(30'000);
    // With 99,012 bytes left, five rounds take 17,000 each, and the sixth is offered only the
    // remaining 14,012.
    ASSERT_EQ(room.size(), std::min<size_t>(30'000, end - at));
    // A receive may fill less than the room.
    size_t got = std::min<size_t>(room.size(), 17'000);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), got, room.begin());
    frames.PayloadReceived(got, sink);
    at += got;
  }
  // The payload is complete, so there is no room again until Feed has seen the next header.
  EXPECT_TRUE(frames.PayloadRoom(4096).empty());
  Feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(end), wire.end()));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], payload);
  EXPECT_EQ(received[1], Pattern(5));
}

TEST_F(FrameTest, RoomForAHugeAnnouncementIsBoundedByTheRequestNotTheAnnouncement) {
  FrameState big{0xFFFFFFFFu};
  Bytes header = {0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  big.Feed(header, [](std::unique_ptr<CMemFile>&) {});
  EXPECT_EQ(big.PayloadRoom(1 << 20).size(), 1u << 20);
}

}  // namespace
