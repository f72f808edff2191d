/*
 * Keeps a queue in files whose two ends are worked separately: Append writes to the last entry of
 * segments_, while Peek reads from the first. Peek leaves whole frames where they are and Consume
 * moves the read position past them, so a caller that fails in between gets the same frames again.
 * An Append that needs room may delete the segment being read; peekedSegment_ is how Consume and a
 * Peek with a skip notice that. Open comes first and rebuilds the counts of bytes and records by
 * walking the frames in the files, since the cursor holds just a position and the dropped count.
 */
#include "orvelaTamrixLog/log_forward_queue.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "orvelaTamrixLog/syslog_message.h"
#include "platform/clock.h"
#include "platform/devicefile.h"
#include "platform/text.h"

namespace {

constexpr char16_t kCursorName[] = u"CURSOR.TXT";
// Room for the largest frame with its length.
constexpr size_t kLargestFrame = 64 * 1024 + 16;

// Nineteen digits at most, because any such number fits in 64 bits and the loop needs no overflow
// check. *value keeps what it had when the text is refused.
bool ParseNumber(std::u16string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  *value = v;
  return true;
}

}  // namespace

std::u16string LogForwardQueue::SegmentPath(uint32_t number) const {
  char digits[16];
  // The remainder keeps the number to eight digits, so 42 gives FWD00000042.DAT and the name has
  // the 15 characters that Open looks for.
  std::snprintf(digits, sizeof digits, "%08u", number % 100000000u);
  return folder_ + u"\\FWD" + platform::AnsiToWide(digits) + u".DAT";
}

bool LogForwardQueue::Open(std::u16string folder, uint64_t limitBytes) {
  Close();
  folder_ = std::move(folder);
  limit_ = std::max<uint64_t>(limitBytes, 1 << 20);
  // An eighth of the limit, so that dropping one segment gives up a small part of the queue: 16
  // MiB gives segments of 2 MiB, and from 64 MiB on they stay at 8 MiB.
  segmentLimit_ = std::clamp<uint64_t>(limit_ / 8, 64 * 1024, 8 << 20);
  platform::FsResult made = platform::CreateDirectory(folder_);
  if (!made.ok() && made.error != platform::FsError::kExists) return false;

  std::vector<Segment> found;
  platform::DirectorySearch search;
  platform::FindData entry;
  if (search.First(folder_ + u"\\FWD*.DAT", entry).ok()) {
    do {
      uint64_t number = 0;
      std::u16string_view name = entry.fileName;
      if (name.size() != 15 || !ParseNumber(name.substr(3, 8), &number)) continue;
      found.push_back({static_cast<uint32_t>(number), 0, 0});
    } while (search.Next(entry));
  }
  search.Close();
  // The search promises no order, but the rest relies on the front being the oldest and the back
  // having the highest number.
  std::sort(found.begin(), found.end(),
            [](const Segment& a, const Segment& b) { return a.number < b.number; });

  // The cursor: "segment offset dropped".
  uint64_t cursor[3] = {0, 0, 0};
  std::string text;
  if (platform::ReadFileBytes(folder_ + u"\\" + kCursorName, 256, text).ok()) {
    std::u16string wide = platform::AnsiToWide(text);
    size_t at = 0;
    for (uint64_t& value : cursor) {
      size_t end = wide.find_first_of(u" \n", at);
      // A value counts only with its terminator. A cut text "7 40" gives segment 7 and offset 0,
      // so that segment is read again from its start rather than from a wrong place.
      if (end == std::u16string::npos || !ParseNumber(wide.substr(at, end - at), &value)) break;
      at = end + 1;
    }
  }
  dropped_ = cursor[2];

  for (Segment& s : found) {
    // Segments before the cursor's were read to their end.
    if (s.number < cursor[0]) {
      platform::DeleteFile(SegmentPath(s.number));
      continue;
    }
    uint64_t good = 0;
    s.records = CountFrames(s.number, UINT64_MAX, &good);
    s.bytes = good;
    platform::FindData data;
    if (platform::GetFileData(SegmentPath(s.number), data).ok() &&
        (uint64_t{data.fileSizeHigh} << 32 | data.fileSizeLow) != good) {
      // A torn frame at the end of a segment that a crash left.
      platform::DiskFile file;
      platform::FileOpenMode mode;
      mode.write = true;
      if (file.Open(SegmentPath(s.number), mode).ok()) file.SetLength(good);
    }
    segments_.push_back(s);
    total_ += s.bytes;
    waiting_ += s.records;
  }
  if (!segments_.empty() && segments_.front().number == cursor[0]) {
    uint64_t good = 0;
    // Recounting up to the cursor also puts the offset on a frame's end: with frames ending at
    // 100, 200 and 300, a cursor of 250 gives offset 200 and 2 records read. When the cursor's
    // segment is not the front one, reading begins at the start of the oldest left.
    readRecords_ = CountFrames(cursor[0], cursor[1], &good);
    readOffset_ = good;
    waiting_ -= std::min(waiting_, readRecords_);
  }
  // Each start writes to a new number, as StartSegment truncates the file it opens; segments found
  // on disk are from here on only read and deleted.
  open_ = StartSegment();
  return open_;
}

uint64_t LogForwardQueue::CountFrames(uint32_t number, uint64_t upTo, uint64_t* good) {
  *good = 0;
  platform::DiskFile file;
  if (!file.Open(SegmentPath(number), platform::FileOpenMode{}).ok()) return 0;
  uint64_t records = 0;
  std::string buffer;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    size_t got = 0;
    if (!file.Read(chunk.data(), chunk.size(), &got).ok() || got == 0) break;
    buffer.append(chunk.data(), got);
    size_t at = 0;
    for (;;) {
      long next = NextSyslogFrame(buffer, at, nullptr);
      if (next < 0) return records;  // no frame of ours: the segment ends here
      if (next == 0) break;          // the frame goes on in the next chunk
      // *good counts from the start of the file and at from the start of the buffer, which loses
      // its finished frames after each chunk. With *good 1000, at 300 and next 420, the frame ends
      // at 1120.
      uint64_t end = *good + (static_cast<uint64_t>(next) - at);
      if (end > upTo) return records;
      *good = end;
      at = static_cast<size_t>(next);
      ++records;
    }
    buffer.erase(0, at);
  }
  return records;
}

bool LogForwardQueue::StartSegment() {
  writing_.Close();
  uint32_t number = segments_.empty() ? 1 : segments_.back().number + 1;
  platform::FileOpenMode mode;
  mode.write = true;
  mode.create = true;
  mode.truncate = true;
  if (!writing_.Open(SegmentPath(number), mode).ok()) return false;
  segments_.push_back({number, 0, 0});
  return true;
}

void LogForwardQueue::Close() {
  if (!open_) return;
  // Must run while open_ is set and segments_ is filled, because SaveCursor checks the one and
  // takes the front number from the other.
  SaveCursor(true);
  writing_.Close();
  // An empty segment holds nothing for the next start.
  if (segments_.size() > 1 && segments_.back().bytes == 0) {
    platform::DeleteFile(SegmentPath(segments_.back().number));
  }
  segments_.clear();
  total_ = readOffset_ = readRecords_ = waiting_ = dropped_ = 0;
  open_ = false;
}

// Needs a second segment behind the front, since the last one is open for writing. Only unread
// records count as lost: a front of 500 records with 120 read adds 380 to dropped_.
void LogForwardQueue::DropOldest() {
  Segment& front = segments_.front();
  uint64_t unread = front.records - std::min(front.records, readRecords_);
  dropped_ += unread;
  waiting_ -= std::min(waiting_, unread);
  total_ -= front.bytes;
  platform::DeleteFile(SegmentPath(front.number));
  segments_.pop_front();
  readOffset_ = readRecords_ = 0;
  cursorChanged_ = true;
}

bool LogForwardQueue::Append(std::string_view frames, uint64_t count) {
  if (!open_ || frames.empty()) return open_;
  // A segment that is still empty takes a block of any size; otherwise a block larger than
  // segmentLimit_ would start new segments without end. Rolling over before the dropping below
  // also makes the segment just filled one that may go.
  if (segments_.back().bytes != 0 && segments_.back().bytes + frames.size() > segmentLimit_) {
    if (!StartSegment()) {
      dropped_ += count;
      return false;
    }
  }
  while (total_ + frames.size() > limit_ && segments_.size() > 1) DropOldest();
  if (total_ + frames.size() > limit_ || !writing_.Write(frames.data(), frames.size()).ok()) {
    dropped_ += count;
    cursorChanged_ = true;
    return false;
  }
  segments_.back().bytes += frames.size();
  segments_.back().records += count;
  total_ += frames.size();
  waiting_ += count;
  return true;
}

// Everything in these segments was read, so nothing is added to dropped_. The last segment stays
// even when read to its end, because it is still written.
void LogForwardQueue::ForgetReadSegments() {
  while (segments_.size() > 1 && readOffset_ >= segments_.front().bytes) {
    total_ -= segments_.front().bytes;
    platform::DeleteFile(SegmentPath(segments_.front().number));
    segments_.pop_front();
    readOffset_ = readRecords_ = 0;
    cursorChanged_ = true;
  }
}

std::string LogForwardQueue::Peek(size_t skip, size_t maxBytes) {
  std::string out;
  if (!open_) return out;
  // Only a fresh read may move to the next segment. With a skip the caller still holds frames of
  // this one, and its later Consume refers to their offsets.
  if (skip == 0) ForgetReadSegments();
  const Segment& front = segments_.front();
  // The frames skipped went with a segment dropped since.
  if (skip != 0 && front.number != peekedSegment_) return out;
  const uint64_t from = readOffset_ + skip;
  if (from >= front.bytes) return out;
  peekedSegment_ = front.number;
  platform::DiskFile file;
  uint64_t position = 0;
  if (!file.Open(SegmentPath(front.number), platform::FileOpenMode{}).ok() ||
      !file.Seek(static_cast<int64_t>(from), 0, &position).ok()) {
    return out;
  }
  // At least the largest frame is read, so that a small maxBytes still yields a whole one. The
  // segment's counted bytes are the upper bound.
  size_t want = static_cast<size_t>(
      std::min<uint64_t>(std::max(maxBytes, kLargestFrame), front.bytes - from));
  out.resize(want);
  size_t got = 0;
  if (!file.Read(out.data(), want, &got).ok()) got = 0;
  out.resize(got);
  size_t end = 0;
  for (;;) {
    long next = NextSyslogFrame(out, end, nullptr);
    if (next <= 0) {
      if (next < 0 && end == 0 && skip == 0) {
        // Not a frame of ours: the rest of the segment is lost.
        uint64_t unread = front.records - std::min(front.records, readRecords_);
        dropped_ += unread;
        waiting_ -= std::min(waiting_, unread);
        // Marks the segment as read to its end, so that the next Peek without a skip goes on to
        // the segment behind it, if there is one.
        readOffset_ = front.bytes;
        readRecords_ = front.records;
        cursorChanged_ = true;
      }
      break;
    }
    // The first frame goes out whatever its size, or the queue would stand still. With maxBytes
    // 1000 and frames ending at 400, 900 and 1300, the result is 900 bytes.
    if (end != 0 && static_cast<size_t>(next) > maxBytes) break;
    end = static_cast<size_t>(next);
  }
  out.resize(end);
  return out;
}

void LogForwardQueue::Consume(size_t bytes, uint64_t records) {
  if (!open_ || segments_.front().number != peekedSegment_) return;
  readOffset_ += bytes;
  readRecords_ += records;
  waiting_ -= std::min(waiting_, records);
  cursorChanged_ = true;
}

void LogForwardQueue::CountDropped(uint64_t records) {
  dropped_ += records;
  cursorChanged_ = true;
}

void LogForwardQueue::ClearDropped(uint64_t n) {
  // Subtracts rather than clears, as more may have been lost since the count was sent: 45 dropped
  // with 40 reported leaves 5.
  dropped_ -= std::min(dropped_, n);
  cursorChanged_ = true;
}

void LogForwardQueue::SaveCursor(bool now) {
  if (!open_ || !cursorChanged_) return;
  uint32_t tick = platform::TickCount();
  // The unsigned difference stays right when the tick count wraps: saved at 0xFFFFFF00 and now at
  // 0x2E8, 1000 ms have passed.
  if (!now && tick - static_cast<uint32_t>(cursorSavedAt_) < 1000) return;
  std::string text = std::to_string(segments_.front().number) + ' ' + std::to_string(readOffset_) +
                     ' ' + std::to_string(dropped_) + '\n';
  if (platform::WriteFileBytes(folder_ + u"\\" + kCursorName, text, true).ok()) {
    // Cleared only after a successful write, so a failed one is tried again on the next call.
    cursorChanged_ = false;
    cursorSavedAt_ = tick;
  }
}
