/*
 * Asks a panel questions over a link that also carries unrelated messages, and checks what comes
 * back before the station acts on it. AskForwardStatus and ListDevice send a request and leave the
 * waiting to AwaitAnswer, which matches service, kind and, where given, echo. ListDevice also
 * learns whether the panel has a folder listing and keeps that in gListing, shared by the whole
 * process. SendStreamed bypasses PanelLink and writes one frame to a StationClient in pieces, so
 * nothing else may be sent on that client until it returns.
 */
#include "station/transfer_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_ids.h"
#include "platform/devicefs.h"
#include "platform/host_file.h"
#include "platform/temporary_file.h"
#include "platform/text.h"
#include "sysdata/folder_listing.h"
#include "transport/frame_state.h"

LendingRequest::LendingRequest(uint32_t kind, std::u16string_view station) {
  record.Kind = kind;
  record.Station = station;
}

Answer AwaitAnswer(PanelLink& link, uint32_t kind, std::optional<uint32_t> echo, int timeoutMs,
                   uint32_t serviceId) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so dropped messages do not lengthen the wait. With a time-out of 0 the link is not
  // read at all.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Answer answer;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    uint32_t from = 0;
    std::unique_ptr<CObject> message =
        left.count() > 0 ? link.Receive(static_cast<int>(left.count()), &from) : nullptr;
    if (!message) break;
    auto* data = dynamic_cast<CD_CSysSystem_Data*>(message.get());
    if (from != serviceId || data == nullptr || data->Kind != kind) continue;
    // A late answer to an earlier request has the right kind but an old echo, and is dropped here
    // like the other strays.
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
  // With 20 characters in the four strings together and 1000 bytes of content: 40 + 97 fixed +
  // 1000 = 1137.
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
  // Each return of kNotSent lies before the first SendRaw, so after it the connection is unchanged
  // and the caller may send the file another way.
  if (packet == nullptr || packet->content.GetLength() != 0) return StreamResult::kNotSent;
  platform::HostFileReader file;
  if (!file.Open(hostPath).ok()) return StreamResult::kNotSent;
  CMemFile head(4096);
  std::array<uint8_t, kFrameHeaderSize + 4> frame{};
  head.Write(frame.data(), frame.size());  // frame header and service id, filled below
  CD_CSerialize context(kProductVersion);
  if (!ObjectToFile(head, &record, &context)) return StreamResult::kNotSent;
  // Taken only now, because writing to head can move its buffer as it grows.
  uint8_t* bytes = head.GetBuffer();
  const uint64_t length = head.GetLength();
  static constexpr uint8_t kEmpty[4] = {0, 0, 0, 0};
  // An empty content leaves its 32-bit length, 0, as the last four bytes. Anything else there
  // means the record does not end in the content, and writing the file size over it would damage
  // another field.
  if (length < frame.size() + 4 || std::memcmp(bytes + length - 4, kEmpty, 4) != 0) {
    return StreamResult::kNotSent;
  }
  // Covers service id, record and file, but not the frame header. size is tested on its own as
  // well: near 2^64 the sum would wrap to a small number and pass.
  const uint64_t payload = length - kFrameHeaderSize + size;
  if (payload > 0xFFFFFFFFu || size > 0xFFFFFFFFu) return StreamResult::kNotSent;
  WriteFrameHeader(bytes, static_cast<uint32_t>(payload));
  PutLE32(bytes + kFrameHeaderSize, kSystemDataServiceId);
  PutLE32(bytes + length - 4, static_cast<uint32_t>(size));
  if (!client.SendRaw({bytes, static_cast<size_t>(length)})) return StreamResult::kLinkBroken;
  std::vector<char> block(kStreamBlock);
  // A file of 2.5 MiB goes out in blocks of 1, 1 and 0.5 MiB. Bytes beyond size are not sent,
  // because the frame has already announced its length.
  for (uint64_t sent = 0; sent < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    size_t got = 0;
    // The header has promised size bytes; after fewer, the panel would take whatever came next on
    // the connection for the rest of the file.
    if (!file.Read(block.data(), want, &got).ok() || got != want) return StreamResult::kLinkBroken;
    if (!client.SendRaw({reinterpret_cast<const uint8_t*>(block.data()), want})) {
      return StreamResult::kLinkBroken;
    }
    sent += want;
    if (progress) progress->Advance(0, want);
  }
  return StreamResult::kSent;
}

namespace {

// Whether this run's panel has the folder listing: 0 not yet known, 1 yes, 2 no.
std::atomic<int> gListing{0};

bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == 0) return false;
  }
  return true;
}

// A listed path must be relative and name only plain names: the station
// writes below its own folder what it names.
bool IsPlainRelativePath(std::u16string_view path) {
  if (path.empty() || path.size() > platform::kMaxDevicePath) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    if (!IsPlainName(path.substr(start, end == path.npos ? path.npos : end - start))) return false;
    if (end == path.npos || end + 1 == path.size()) return true;
    start = end + 1;
  }
}

DeviceListing Fail(DeviceListing listing, TransferStatus status, std::string error) {
  // Entries read before the failure stay in the listing, so a caller has to look at result first.
  listing.result = DeviceListing::Result::kFailed;
  listing.status = status;
  listing.error = std::move(error);
  return listing;
}

DeviceListing ReadListing(const CD_CSysSystem_Data& reply) {
  DeviceListing listing;
  switch (reply.Status) {
    case kListingMissing:
      listing.result = DeviceListing::Result::kMissing;
      return listing;
    case kListingRefused:
      listing.result = DeviceListing::Result::kRefused;
      listing.error = platform::WideToUtf8(reply.Text3.substr(0, 200));
      return listing;
    case kListingFolder:
      listing.result = DeviceListing::Result::kFolder;
      break;
    case kListingFile:
      listing.result = DeviceListing::Result::kFile;
      break;
    default:
      return Fail(listing, TransferStatus::kFailed, "the panel's listing is not understood");
  }
  const size_t count = reply.Names.GetSize();
  if (count != reply.Values.GetSize() || count > kMaxListingEntries ||
      (listing.result == DeviceListing::Result::kFile && count != 1)) {
    return Fail(listing, TransferStatus::kFailed, "the panel's listing is malformed");
  }
  listing.truncated = reply.Number1 != 0;
  listing.entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::u16string path = reply.Names.GetAt(i);
    const bool folder = path.ends_with(u'\\');
    if (!IsPlainRelativePath(path)) {
      return Fail(listing, TransferStatus::kFailed,
                  "the panel's listing names a path outside the folder");
    }
    if (folder) path.pop_back();
    listing.entries.push_back({std::move(path), folder, reply.Values.GetAt(i)});
  }
  return listing;
}

}  // namespace

ForwardStatusAnswer AskForwardStatus(PanelLink& link, std::u16string_view station, int timeoutMs) {
  static std::atomic<uint32_t> echo{0};
  CD_CSysSystem_Data request;
  request.Kind = kForwardStatus;
  request.Station = station;
  // Counted over all calls, so a late answer to an earlier call on the same link is not taken for
  // this one's.
  request.Echo = ++echo;
  ForwardStatusAnswer answer;
  if (!link.Send(kFolderListingServiceId, request)) {
    answer.status = TransferStatus::kFailed;
    answer.error = "the panel closed the connection";
    return answer;
  }
  Answer reply = AwaitAnswer(link, kForwardStatus, request.Echo,
                             std::min(timeoutMs, kForwardStatusWaitMs), kFolderListingServiceId);
  if (!reply.record) {
    answer.status = reply.status;
    answer.error = reply.error;
  } else if (!ReadForwardStatus(*reply.record, answer.report)) {
    answer.status = TransferStatus::kFailed;
    answer.error = "the panel's forwarding status is not understood";
  }
  return answer;
}

DeviceListing ListDevice(PanelLink& link, std::u16string_view station, std::u16string_view path,
                         uint32_t depth, int timeoutMs) {
  DeviceListing listing;
  if (gListing == 2) {
    listing.result = DeviceListing::Result::kUnsupported;
    return listing;
  }
  static std::atomic<uint32_t> echo{0};
  auto ask = [&](uint32_t levels, int waitMs) {
    CD_CSysSystem_Data request;
    request.Kind = kListFolder;
    request.Station = station;
    request.Text1 = path;
    request.Number1 = levels;
    request.Echo = ++echo;
    if (!link.Send(kFolderListingServiceId, request)) {
      return Answer{nullptr, TransferStatus::kFailed, "the panel closed the connection"};
    }
    return AwaitAnswer(link, kListFolder, request.Echo, waitMs, kFolderListingServiceId);
  };
  if (gListing == 0) {
    // The folder's own entries first: quick to list, so the short wait tells
    // a panel without the listing from a slow one.
    Answer probe = ask(1, std::min(timeoutMs, kListingProbeMs));
    if (!probe.record) {
      // A broken link says nothing about the listing: gListing stays 0 and the next call probes
      // again.
      if (probe.status != TransferStatus::kNoAnswer) {
        return Fail(listing, probe.status, probe.error);
      }
      // Silence is also what a panel with a password gives a connection that
      // has not passed it; a read of no files, served under the same rule,
      // tells the two apart.
      CD_CSysSystem_Data read;
      read.Kind = kReadFiles;
      read.Station = station;
      if (!link.Send(kSystemDataServiceId, read)) {
        return Fail(listing, TransferStatus::kFailed, "the panel closed the connection");
      }
      // This answer is matched by kind alone, without an echo. If the read meets silence too,
      // nothing is settled about the listing, and gListing stays 0 for a later call to find out.
      Answer answer =
          AwaitAnswer(link, kReadFiles, std::nullopt, std::min(timeoutMs, kListingProbeMs));
      if (!answer.record) return Fail(listing, answer.status, answer.error);
      gListing = 2;
      listing.result = DeviceListing::Result::kUnsupported;
      return listing;
    }
    // Any answer proves that the panel knows the request, even a refusal or one that ReadListing
    // turns down.
    gListing = 1;
    // With depth 1 the probe was already the whole question, and for a file, a missing path or a
    // refusal a deeper request is not needed. A folder asked for with depth 0 or 2 goes on to the
    // second request.
    if (depth == 1 || probe.record->Status != kListingFolder) return ReadListing(*probe.record);
  }
  Answer answer = ask(depth, timeoutMs);
  if (!answer.record) return Fail(listing, answer.status, answer.error);
  return ReadListing(*answer.record);
}

std::string DevicePathProblem(std::u16string_view path) {
  if (path.size() > platform::kMaxDevicePath) {
    return "the path is longer than the panel's " + std::to_string(platform::kMaxDevicePath) +
           " characters";
  }
  if (path.size() >= 2 && path[1] == u':') {
    return "a drive letter names no place on the panel: its paths start at its root (\\Prj)";
  }
  if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
      (path[1] == u'\\' || path[1] == u'/')) {
    return "a network path names no place on the panel: its paths start at its root (\\Prj)";
  }
  size_t start = 0;
  // \Prj\A.ZPP (10 characters) yields an empty name, Prj and A.ZPP; start is then 11 and the loop
  // ends.
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == path.npos) end = path.size();
    std::u16string_view name = path.substr(start, end - start);
    const std::string shown = platform::WideToUtf8(name);
    if (name == u"..") return "\"..\" would lead out of the folder";
    for (char16_t c : name) {
      if (!platform::IsForbiddenInDeviceName(c)) continue;
      if (c < 0x20) return "the name \"" + shown + "\" holds a control character the panel refuses";
      return "the panel cannot store a name with \"" + platform::WideToUtf8(std::u16string(1, c)) +
             "\" in it (\"" + shown + "\")";
    }
    if (platform::IsTemporaryName(name)) {
      return "the name \"" + shown + "\" is reserved for the panel's unfinished writes";
    }
    start = end + 1;
  }
  return {};
}
