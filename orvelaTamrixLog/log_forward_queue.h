// The forwarder's records waiting for the collector, kept on disk so that a
// dead link or a restart of the panel loses none of them. Frames of
// syslog_message.h are appended to numbered segment files in one folder;
// the read position (segment, offset) and the count of dropped records live
// in a small cursor file beside them:
//
//   folder  := *("FWD" 8 digits ".DAT") "CURSOR.TXT"
//   segment := *FRAME                      -- a torn last frame is cut off
//   cursor  := segment-number SP offset SP dropped LF   -- decimal
//
// The segments together stay within the byte limit: past it the oldest
// segment goes, and the records in it that were not read count as dropped.
// A segment read to its end goes as well. The cursor is written at most
// once a second and when the queue closes, so a restart may send again what
// the second before it sent.
//
// What survives: segments are appended in blocks of many frames and never
// synced, so a restart of the program (or its crash) loses nothing that was
// appended, and a power loss what the system had not yet written out; the
// cursor is replaced durably (synced, then renamed). A sync per append would
// put the disk's latency on every batch for a promise the log files
// themselves do not make.
//
// Threads: one thread (the forwarder's) uses a queue.
#ifndef ORVELATAMRIXLOG_LOG_FORWARD_QUEUE_H_
#define ORVELATAMRIXLOG_LOG_FORWARD_QUEUE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/diskfile.h"

class LogForwardQueue {
 public:
  LogForwardQueue() = default;
  ~LogForwardQueue() { Close(); }
  LogForwardQueue(const LogForwardQueue&) = delete;
  LogForwardQueue& operator=(const LogForwardQueue&) = delete;

  // Opens the folder (a device path, created when missing) and finds what
  // waits in it; false when the folder cannot be made or read.
  bool Open(std::u16string folder, uint64_t limitBytes);
  // Saves the cursor and closes the files.
  void Close();
  bool IsOpen() const { return open_; }

  // Appends whole frames holding count records; false on a file error (the
  // records are then dropped and counted).
  bool Append(std::string_view frames, uint64_t count);
  // Up to maxBytes of whole frames from the read position plus skip (one
  // frame at least, when one waits); empty when nothing waits there. A skip
  // goes past frames an earlier Peek gave and stays in the segment it read.
  std::string Peek(size_t skip, size_t maxBytes);
  // The first bytes of what Peek gave have reached the collector: they hold
  // records whole frames. Bytes beyond a dropped segment are ignored.
  void Consume(size_t bytes, uint64_t records);

  uint64_t Waiting() const { return waiting_; }
  uint64_t Dropped() const { return dropped_; }
  // Records lost before they reached the queue.
  void CountDropped(uint64_t records);
  // A count of n dropped records was sent.
  void ClearDropped(uint64_t n);
  // Writes the cursor when it changed and a second has passed (or now).
  void SaveCursor(bool now);

 private:
  struct Segment {
    uint32_t number = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
  };
  std::u16string SegmentPath(uint32_t number) const;
  // Counts the whole frames of a segment up to `upTo` bytes; *good is where
  // the last whole frame ends.
  uint64_t CountFrames(uint32_t number, uint64_t upTo, uint64_t* good);
  void DropOldest();
  bool StartSegment();
  void ForgetReadSegments();

  bool open_ = false;
  std::u16string folder_;
  uint64_t limit_ = 0;
  uint64_t segmentLimit_ = 0;
  std::deque<Segment> segments_;  // oldest first; the last is written
  platform::DiskFile writing_;
  uint64_t total_ = 0;        // bytes of all segments
  uint64_t readOffset_ = 0;   // in segments_.front()
  uint64_t readRecords_ = 0;  // records before readOffset_ in the front segment
  uint64_t waiting_ = 0;
  uint64_t dropped_ = 0;
  bool cursorChanged_ = false;
  uint64_t cursorSavedAt_ = 0;  // tick count
  uint32_t peekedSegment_ = 0;
};

#endif  // ORVELATAMRIXLOG_LOG_FORWARD_QUEUE_H_
