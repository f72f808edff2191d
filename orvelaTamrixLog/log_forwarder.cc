/*
 * Carries log records from the writer to a collector through two buffers: a block in memory,
 * filled by Offer, and the disk queue, which only the forwarder's thread touches. Run repeats one
 * round of framing, connecting, sending and saving, and sleeps when none of it has work. Frames
 * being sent are copies in inflight_; the queue lets go of them when ConsumeConfirmed reports
 * them, so Fail can simply discard the copies. Settings change only while the thread is stopped,
 * which lets it read them without a lock. Three locks guard configuration, hand-off and status
 * separately.
 */
#include "orvelaTamrixLog/log_forwarder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "cd_tools/profile.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/clock.h"
#include "platform/devicefs.h"
#include "platform/text.h"

namespace {

constexpr char16_t kSection[] = u"LOGFORWARD";
// Frames gathered before one append to the queue, and taken for one send.
constexpr size_t kAppendBytes = 256 * 1024;
// Frames made from a taken block between two sends: a writer's burst is
// framed while the collector takes what went before, not all of it first.
constexpr size_t kDrainBytes = 4 * kAppendBytes;
constexpr size_t kSendBytes = 1024 * 1024;
// The longest a send waits for room; the hand-off is emptied in between, so
// this stays short against the rate the writer hands records over.
constexpr int kSendWaitMs = 5;
constexpr int kConnectTimeoutMs = 2000;
constexpr uint32_t kFirstBackoffMs = 500;
constexpr uint32_t kLastBackoffMs = 30000;
// Sources whose program names are kept; a station may invent many.
constexpr size_t kMaxAppNames = 4096;

// Names match in either case. A facility that has no name here, such as 9, has to be given as its
// number.
constexpr std::array<std::pair<std::u16string_view, uint8_t>, 12> kFacilities = {{
    {u"user", 1},
    {u"daemon", 3},
    {u"local0", 16},
    {u"local1", 17},
    {u"local2", 18},
    {u"local3", 19},
    {u"local4", 20},
    {u"local5", 21},
    {u"local6", 22},
    {u"local7", 23},
    {u"kern", 0},
    {u"syslog", 5},
}};

// A missing key and one of blanks alone both give an empty text, which the callers take as not
// set, so the default stays without a problem being noted.
std::u16string Text(std::u16string_view key) {
  std::u16string value = ProfileGetText(kSection, key, u"", 1024, kProfileFileName);
  while (!value.empty() && (value.back() == u' ' || value.back() == u'\t')) value.pop_back();
  size_t first = value.find_first_not_of(u" \t");
  return first == std::u16string::npos ? std::u16string() : value.substr(first);
}

// Decimal, or hexadecimal after "0x".
bool ParseUnsigned(std::u16string_view text, uint64_t limit, uint64_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Sixteen digits fit in 64 bits in either base, the largest being FFFFFFFFFFFFFFFF, so v cannot
  // overflow before it is compared with the limit.
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : 99;
    // Turns away letters in a decimal number as well as characters that are no digit at all, which
    // carry 99. A bare "0x" keeps its prefix and fails here on the x.
    if (digit >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// Builds one line from all refused values, such as "PORT=99999, LEVELS=abc".
void Problem(std::u16string* problems, std::u16string_view key, const std::u16string& value) {
  if (problems == nullptr) return;
  if (!problems->empty()) *problems += u", ";
  *problems += std::u16string(key) + u"=" + value;
}

// The limit has to fit in T, because the cast would cut a larger value without notice. *out keeps
// its default when the key is empty or refused.
template <class T>
void ReadNumber(std::u16string_view key, uint64_t limit, T* out, std::u16string* problems) {
  std::u16string text = Text(key);
  uint64_t v = 0;
  if (text.empty()) return;
  if (ParseUnsigned(text, limit, &v)) {
    *out = static_cast<T>(v);
  } else {
    Problem(problems, key, text);
  }
}

// An empty result for a path that is not empty means it could not be resolved; ReadForwardSettings
// reports CAFILE on that sign.
std::string HostPathOf(const std::u16string& path) {
  if (path.empty()) return {};
  if (path[0] == u'/') return platform::WideToUtf8(path);
  platform::HostPath host;
  if (platform::ResolveDevicePath(path, host) != platform::PathVerdict::kOk) return {};
  return host.path;
}

}  // namespace

LogForwardSettings ReadForwardSettings(std::u16string* problems) {
  LogForwardSettings s;
  if (problems != nullptr) problems->clear();
  s.host = platform::WideToUtf8(Text(u"HOST"));
  std::u16string transport = platform::ToUpper(Text(u"TRANSPORT"));
  if (transport == u"TLS") {
    s.transport = platform::LinkKind::kTls;
    s.port = 6514;
  } else if (transport == u"UDP") {
    s.transport = platform::LinkKind::kUdp;
  } else if (!transport.empty() && transport != u"TCP") {
    Problem(problems, u"TRANSPORT", transport);
  }
  // Read after TRANSPORT, which may have changed the default port to 6514; an explicit PORT wins
  // over either default.
  ReadNumber(u"PORT", 65535, &s.port, problems);
  std::u16string ca = Text(u"CAFILE");
  s.caFile = HostPathOf(ca);
  if (!ca.empty() && s.caFile.empty()) Problem(problems, u"CAFILE", ca);
  std::u16string facility = Text(u"FACILITY");
  if (!facility.empty()) {
    uint64_t v = 0;
    auto named = std::find_if(kFacilities.begin(), kFacilities.end(), [&](const auto& f) {
      return platform::EqualsNoCase(f.first, facility);
    });
    if (named != kFacilities.end()) {
      s.facility = named->second;
    } else if (ParseUnsigned(facility, 23, &v)) {
      s.facility = static_cast<uint8_t>(v);
    } else {
      Problem(problems, u"FACILITY", facility);
    }
  }
  ReadNumber(u"LEVELS", 0xFF, &s.levels, problems);
  ReadNumber(u"MODULES", 0xFFFFFFFF, &s.modules, problems);
  ReadNumber(u"QUEUEMB", 1u << 20, &s.queueMiB, problems);
  s.queueMiB = std::max<uint32_t>(s.queueMiB, 1);
  if (s.port == 0) {
    Problem(problems, u"PORT", u"0");
    // Port 0 parses as a number but cannot be connected to. Without a host, Enabled() is false and
    // forwarding stays off.
    s.host.clear();
  }
  return s;
}

LogForwarder::LogForwarder() { thread_.SetName(u"LogServer.Forwarder"); }

LogForwarder::~LogForwarder() { Stop(); }

void LogForwarder::Configure(const LogForwardSettings& settings, const LogForwardSource& source) {
  std::lock_guard configuring(configureLock_);
  bool same = settings == settings_ && source.queueFolder == source_.queueFolder &&
              source.stationName == source_.stationName;
  // Equal settings are not enough to return: when an earlier start of the thread failed, it is not
  // running though it should be, and this call tries again.
  if (same && thread_.IsRunning() == settings.Enabled()) return;
  // The thread reads settings_ and source_ without a lock, so it must have ended before they are
  // replaced.
  StopThread();
  settings_ = settings;
  source_ = source;
  levels_.store(settings.levels, std::memory_order_relaxed);
  modules_.store(settings.modules, std::memory_order_relaxed);
  {
    std::lock_guard lock(handOffLock_);
    handOffLimitBytes_ = HandOffLimitBytes(settings.queueMiB);
  }
  {
    std::lock_guard lock(statusLock_);
    status_ = LogForwardStatus{};
    status_.enabled = settings.Enabled();
  }
  if (!settings.Enabled()) return;
  // Set before the thread starts, so that records offered meanwhile already gather in handOff_ for
  // its first round.
  enabled_.store(true, std::memory_order_release);
  if (!thread_.Start(&LogForwarder::ThreadProc, true, this)) {
    enabled_.store(false);
    SetError("the forwarder's thread could not start");
  }
}

void LogForwarder::Stop() {
  std::lock_guard configuring(configureLock_);
  StopThread();
}

void LogForwarder::StopThread() {
  // Turns Offer away first, then waits for the thread, whose last act is to move what was handed
  // over into the queue. The caller holds configureLock_.
  enabled_.store(false, std::memory_order_release);
  thread_.Stop(WorkerThread::kInfinite);
}

// A true result has already counted the record, so the caller must append it under the same lock.
bool LogForwarder::Passes(uint8_t level, uint32_t module) {
  if ((level & levels_.load(std::memory_order_relaxed)) == 0) return false;
  // The range check comes first because shifting a 32-bit value by 32 or more is undefined. A mask
  // of 0x5 lets modules 0 and 2 through.
  if (module >= 32 || (modules_.load(std::memory_order_relaxed) >> module & 1u) == 0) return false;
  // Tested after the filters, so that a record nobody wanted is not counted as dropped. The size
  // is taken before appending, so the block may pass the limit by one record.
  if (handOff_.size() >= handOffLimitBytes_) {
    ++handOffDropped_;
    return false;
  }
  ++handOffCount_;
  return true;
}

void LogForwarder::HandOver(const CLogRec& record) {
  if (Passes(record.GetLevel(), record.GetModule())) AppendForwardRecord(handOff_, record);
}

void LogForwarder::HandOver(const LogTextEntry& entry) {
  if (Passes(entry.head.level, entry.head.module)) AppendForwardRecord(handOff_, entry);
}

void LogForwarder::Offer(const CLogRec& record) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  bool first = false;
  {
    std::lock_guard lock(handOffLock_);
    first = handOffCount_ == 0;
    HandOver(record);
    // Wakes the thread only when the block went from empty to filled. Later records join a block
    // whose wake was already given, and a filtered record leaves the count at 0 and wakes nobody.
    first = first && handOffCount_ != 0;
  }
  if (first) thread_.Wake();
}

void LogForwarder::Offer(const std::vector<std::unique_ptr<CLogRec>>& records) {
  if (!enabled_.load(std::memory_order_relaxed) || records.empty()) return;
  bool first = false;
  {
    // The thread holds the lock only to swap the block, so the writer meets
    // it at most for that moment.
    std::lock_guard lock(handOffLock_);
    first = handOffCount_ == 0;
    for (const auto& record : records) HandOver(*record);
    first = first && handOffCount_ != 0;
  }
  // One wake per block the thread takes, not one per record.
  if (first) thread_.Wake();
}

void LogForwarder::Offer(const LogBlock& block, size_t from, size_t to) {
  if (!enabled_.load(std::memory_order_relaxed) || from == to) return;
  bool first = false;
  {
    std::lock_guard lock(handOffLock_);
    first = handOffCount_ == 0;
    // The range is half open: to itself is not sent. An item that is neither text nor a record is
    // passed over.
    for (size_t i = from; i < to; ++i) {
      if (block.IsText(i)) {
        HandOver(block.Text(i));
      } else if (const CLogRec* record = block.Record(i)) {
        HandOver(*record);
      }
    }
    first = first && handOffCount_ != 0;
  }
  if (first) thread_.Wake();
}

LogForwardStatus LogForwarder::Status() const {
  std::lock_guard lock(statusLock_);
  return status_;
}

// Takes statusLock_, so it must not be called with that lock held. The error stays in the status
// after a later connect, until Configure starts a new one.
void LogForwarder::SetError(const std::string& error) {
  std::lock_guard lock(statusLock_);
  status_.lastError = error;
  status_.lastErrorTime = platform::UtcNowFileTime();
}

uint32_t LogForwarder::ThreadProc(WorkerThread& thread) {
  thread.Owner<LogForwarder>()->Run(thread);
  return 0;
}

void LogForwarder::Run(WorkerThread& thread) {
  uint64_t limit = uint64_t{settings_.queueMiB} << 20;
  if (!queue_.Open(source_.queueFolder, limit)) {
    SetError("the queue folder cannot be used: " + platform::WideToUtf8(source_.queueFolder));
  }
  nextAttempt_ = platform::TickCount();
  backoffMs_ = kFirstBackoffMs;
  while (thread.IsRunning()) {
    // One slice per round, so that a large block does not keep the link waiting until all of it is
    // framed.
    bool more = DrainHandOff(kDrainBytes);
    // The signed difference holds when the tick count wraps; a plain comparison of the two ticks
    // would not.
    if (link_ == nullptr && static_cast<int32_t>(platform::TickCount() - nextAttempt_) >= 0) {
      Connect();
    }
    bool busy = link_ != nullptr && Pump();
    queue_.SaveCursor(false);
    {
      std::lock_guard lock(statusLock_);
      status_.connected = link_ != nullptr;
      status_.waiting = queue_.Waiting();
      status_.dropped = queue_.Dropped();
    }
    if (busy || more) continue;
    uint32_t wait = 500;
    if (link_ == nullptr) {
      int32_t left = static_cast<int32_t>(nextAttempt_ - platform::TickCount());
      // An attempt due in 120 ms gives a wait of 120, one due in 8 seconds gives 500. An overdue
      // one gives 1, never a negative wait.
      wait = static_cast<uint32_t>(std::clamp<int32_t>(left, 1, 500));
    } else if (!inflight_.empty()) {
      wait = 1;  // sent, waiting for the collector's acknowledgement
    }
    thread.WaitWake(wait);
    // Reset before the next drain, not after it: a record offered earlier is found by that drain,
    // and one offered later sets the wake again.
    thread.ResetWake();
  }
  // What was taken, then what the writer handed over since.
  DrainHandOff(SIZE_MAX);
  // A call that finds records left in the old block takes no new one, so the second is needed to
  // reach the writer's last block.
  DrainHandOff(SIZE_MAX);
  link_.reset();
  inflight_.clear();
  // Frames not confirmed were never consumed, so the saved cursor still stands before them and the
  // next start sends them.
  queue_.Close();
  std::lock_guard lock(statusLock_);
  status_.connected = false;
}

// A record that carries its source's name in the header teaches it for that host and source; later
// records without the field get the name from the map. The result may refer into appNames_, so it
// should be used before the next call.
const std::string& LogForwarder::AppNameOf(const SyslogRecord& record) {
  static const std::string none;
  auto key = std::make_tuple(record.host, record.sourceId);
  const SyslogRecord::Field* name = record.Find(kFieldIdSourceName);
  if (name != nullptr && name->header && name->text && name->size != 0) {
    // Cleared before the entry is looked up, because clearing would take away the string that kept
    // refers to. Forgotten names are learned again as records bring them.
    if (appNames_.size() >= kMaxAppNames) appNames_.clear();
    std::string& kept = appNames_[key];
    kept.assign(record.Value(*name));
    return kept;
  }
  auto it = appNames_.find(key);
  if (it != appNames_.end()) return it->second;
  if (record.host == source_.origin.address && record.ProcessId() == source_.origin.processId &&
      record.SinkId() == 0) {
    return source_.programTitle;
  }
  return none;
}

bool LogForwarder::DrainHandOff(size_t maxFrameBytes) {
  if (drainedAt_ >= drained_.size()) {
    // Emptied before the swap, since this string becomes the writer's next block. It keeps its
    // capacity, so both blocks soon need no new memory.
    drained_.clear();
    drainedAt_ = 0;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(handOffLock_);
      handOff_.swap(drained_);
      handOffCount_ = 0;
      dropped = std::exchange(handOffDropped_, 0);
    }
    // Told to the queue outside handOffLock_, so that the writer is not held up by it.
    if (dropped != 0) queue_.CountDropped(dropped);
  }
  frames_.clear();
  uint64_t count = 0;
  size_t framed = 0;
  SyslogHead head;
  head.facility = settings_.facility;
  head.hostName = source_.stationName;
  size_t at = drainedAt_;
  // Counts what was appended and what is still gathered. The bound is tested before each record,
  // so the last frame may go past it.
  while (framed + frames_.size() < maxFrameBytes) {
    if (!NextForwardRecord(drained_, &at, flat_)) {
      // The end, or bytes that are no record: either way the block is done.
      at = drained_.size();
      break;
    }
    head.appName = AppNameOf(flat_);
    AppendSyslogFrame(frames_, flat_, head);
    ++count;
    if (frames_.size() >= kAppendBytes) {
      queue_.Append(frames_, count);
      framed += frames_.size();
      frames_.clear();
      count = 0;
    }
  }
  if (count != 0) queue_.Append(frames_, count);
  drainedAt_ = at;
  return drainedAt_ < drained_.size();
}

void LogForwarder::Connect() {
  platform::LinkTarget target{settings_.host, settings_.port, settings_.transport,
                              settings_.caFile};
  std::string error;
  link_ = platform::OpenNetLink(target, kConnectTimeoutMs, &error);
  if (link_ == nullptr) {
    nextAttempt_ = platform::TickCount() + backoffMs_;
    // Pauses run 500, 1000, 2000 and so on to 16000, then stay at 30000. They are counted from the
    // end of the failed attempt, and a link that opens starts the row anew.
    backoffMs_ = std::min(backoffMs_ * 2, kLastBackoffMs);
    SetError(error);
    return;
  }
  backoffMs_ = kFirstBackoffMs;
  std::lock_guard lock(statusLock_);
  status_.connected = true;
}

void LogForwarder::Fail(const std::string& why) {
  // Stores the text before the link goes, in case why refers to a string the link owns.
  SetError(why);
  link_.reset();
  inflight_.clear();
  nextAttempt_ = platform::TickCount() + backoffMs_;
  backoffMs_ = std::min(backoffMs_ * 2, kLastBackoffMs);
}

// One call fills or tops up inflight_, makes at most one send and then takes in what was
// confirmed. It needs an open link, which Run checks; after a false result link_ may be gone.
bool LogForwarder::Pump() {
  if (link_->PeerGone()) {
    // What the collector had not acknowledged is sent again on the next link.
    Fail(link_->Error());
    return false;
  }
  if (inflight_.empty()) {
    prefix_ = 0;
    prefixDropped_ = queue_.Dropped();
    if (prefixDropped_ != 0) {
      SyslogHead head;
      head.facility = settings_.facility;
      head.hostName = source_.stationName;
      head.appName = source_.programTitle;
      AppendDroppedFrame(inflight_, prefixDropped_,
                         platform::SystemTimeToFileTime(platform::UtcNow()),
                         source_.origin.processId, head);
      prefix_ = inflight_.size();
    }
    inflight_ += queue_.Peek(0, kSendBytes);
    frameEnds_.clear();
    FindFrameEnds(prefix_);
    sent_ = consumedFrames_ = 0;
    // The dropped-count frame is not part of the queue's bytes, so consumption starts behind it.
    consumedBytes_ = prefix_;
    if (inflight_.empty()) return false;
  } else if (sent_ == inflight_.size() && prefix_ == 0 &&
             inflight_.size() - consumedBytes_ < kSendBytes) {
    // All was sent and some awaits the acknowledgement: what follows goes
    // meanwhile, so the collector never waits for us to refill.
    inflight_.erase(0, consumedBytes_);
    sent_ -= consumedBytes_;
    frameEnds_.erase(frameEnds_.begin(),
                     frameEnds_.begin() + static_cast<std::ptrdiff_t>(consumedFrames_));
    for (size_t& end : frameEnds_) end -= consumedBytes_;
    consumedFrames_ = consumedBytes_ = 0;
    size_t before = inflight_.size();
    inflight_ += queue_.Peek(before, kSendBytes);
    FindFrameEnds(before);
  }
  bool progress = false;
  if (sent_ < inflight_.size()) {
    if (settings_.transport == platform::LinkKind::kUdp) {
      // One message a datagram, without the octet count.
      std::string_view message;
      long next = NextSyslogFrame(inflight_, sent_, &message);
      long n = next > 0 ? link_->Send(message, kSendWaitMs) : 0;
      if (n < 0) {
        Fail(link_->Error());
        return false;
      }
      if (n > 0) {
        // Moves past the whole frame rather than by n, because the message sent is shorter than
        // its frame by the octet count.
        sent_ = static_cast<size_t>(next);
        progress = true;
      }
    } else {
      // Taken before the send, while the link still works. If the send fails, frames known to have
      // arrived are consumed first and not sent again; Fail would clear inflight_ and lose that
      // knowledge.
      size_t before = sent_ - link_->Unconfirmed(sent_);
      long n = link_->Send(std::string_view(inflight_).substr(sent_), kSendWaitMs);
      if (n < 0) {
        ConsumeConfirmed(before);
        Fail(link_->Error());
        return false;
      }
      // The link may take part of a frame; the next call goes on from that byte.
      sent_ += static_cast<size_t>(n);
      progress = n > 0;
    }
  }
  size_t confirmed = sent_ - link_->Unconfirmed(sent_);
  ConsumeConfirmed(confirmed);
  if (confirmed >= inflight_.size()) {
    inflight_.clear();
    // True even without a new send, so that Run comes back at once to refill instead of sleeping.
    return true;
  }
  return progress;
}

// The ends are positions in inflight_ in rising order, which lets ConsumeConfirmed stop at the
// first one beyond the confirmed bytes.
void LogForwarder::FindFrameEnds(size_t from) {
  for (size_t at = from; at < inflight_.size();) {
    long next = NextSyslogFrame(inflight_, at, nullptr);
    if (next <= 0) break;
    at = static_cast<size_t>(next);
    frameEnds_.push_back(at);
  }
}

void LogForwarder::ConsumeConfirmed(size_t confirmed) {
  // The report has arrived whole, so its count is taken off just once; setting prefix_ to 0 also
  // allows topping up again.
  if (prefix_ != 0 && confirmed >= prefix_) {
    queue_.ClearDropped(prefixDropped_);
    prefix_ = 0;
  }
  size_t frames = consumedFrames_;
  while (frames < frameEnds_.size() && frameEnds_[frames] <= confirmed) ++frames;
  if (frames == consumedFrames_) return;
  size_t end = frameEnds_[frames - 1];
  // Passes on only what is new since the last call. With frames ending at 400, 650 and 900 and 700
  // bytes confirmed, two frames and 650 bytes are consumed; the third waits until all of it is
  // confirmed.
  queue_.Consume(end - consumedBytes_, frames - consumedFrames_);
  {
    std::lock_guard lock(statusLock_);
    status_.sent += frames - consumedFrames_;
  }
  consumedFrames_ = frames;
  consumedBytes_ = end;
}
