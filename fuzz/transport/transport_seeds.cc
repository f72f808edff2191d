// Writes the seed corpus of one transport target into a folder: frames and
// turns as this system's own senders build them, identification payloads as
// a station names itself, connection strings as the tests and the profile use.
//
//   usage: transport_seeds frame|identification|serial_receive|connection_string DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cd_tools/containers.h"
#include "cd_tools/tools_classes.h"
#include "station/serial_link.h"
#include "tests/support/scripted_port.h"
#include "transport/frame_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the whole run: main sets gDir before a seed function runs, Put prefixes each file name
// with it and counts in gCount, and main takes a count of zero as a failure.
std::string gDir;
int gCount = 0;

// The folder must already exist, because fopen creates only the file. Mode "wb" keeps the bytes as
// given, with no newline translation. False means that opening or closing failed, and since the
// callers chain Put with &&, the first failure skips the remaining seeds.
bool Put(const std::string& name, const Bytes& bytes) {
  FILE* out = std::fopen((gDir + "/" + name).c_str(), "wb");
  if (out == nullptr) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  ++gCount;
  return std::fclose(out) == 0;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The values run 1, 8, 15 and wrap at 256. As 7 is odd, they repeat only after 256 bytes, so
// neighbouring pieces of a long payload differ.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Low byte first: 0xA55A0001 is appended as 01 00 5A A5.
void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A message: service id and one archived object.
Bytes Message(uint32_t serviceId, std::initializer_list<uint32_t> values) {
  CD_CDWordArray array;
  for (uint32_t v : values) array.Add(v);
  return MakeMessage(serviceId, array);
}

// The identification payload a station sends (tag, then its name).
Bytes Identification(uint32_t tag, const std::u16string& name, bool ansi) {
  Bytes out;
  PutLE32(out, tag);
  for (char16_t c : name) {
    // With ansi only the low byte is kept, so U+00E4 becomes the single byte E4. This suits only
    // names whose characters fit in one byte.
    out.push_back(static_cast<uint8_t>(c));
    if (!ansi) out.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminator is as wide as one character. The wide name "PC1" gives 4 tag bytes, 6 name
  // bytes and 2 zeros, 12 in all; the ansi form gives 4 + 3 + 1 = 8.
  out.push_back(0);
  if (!ansi) out.push_back(0);
  return out;
}

// A payload framed in chunks as a connection sends it.
Bytes Framed(const Bytes& payload) {
  CMemFile stream;
  stream.Write(payload.data(), payload.size());
  FrameState sender(0);
  Bytes wire;
  // Each chunk is copied to wire before ChunkWritten tells the sender that it is done, so the copy
  // does not depend on what the sender does with its buffer next.
  while (sender.BuildChunk(stream)) {
    auto chunk = sender.Chunk();
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    sender.ChunkWritten(stream);
  }
  return wire;
}

// limit index, receive plan, wire (see frame_fuzz.cc).
Bytes FrameInput(uint8_t limit, std::initializer_list<uint16_t> plan, const Bytes& wire) {
  // The step count takes one byte, so a plan may have at most 255 steps. Each step follows as two
  // bytes, low byte first: 0x8000 | 20000 is 0xCE20 and is stored as 20 CE.
  Bytes out = {limit, static_cast<uint8_t>(plan.size())};
  for (uint16_t step : plan) {
    out.push_back(static_cast<uint8_t>(step));
    out.push_back(static_cast<uint8_t>(step >> 8));
  }
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

bool FrameSeeds() {
  constexpr uint8_t k64 = 4, k64K = 6, kAll = 7;
  constexpr uint16_t kRoom = 0x8000;
  const Bytes name = Framed(Identification(0xEEEEEEEEu, u"PC1", false));
  const Bytes message = Framed(Message(7, {1, 2, 3}));
  const Bytes large = Framed(Pattern(40000));
  const Bytes empty = Framed({});
  // Builds by hand what FrameInput would write for twelve steps of 1: the limit index, the count
  // 12, then the pair 1, 0 twelve times. The 12 in the first line and the loop bound must stay
  // equal, or the reader of the input would take steps for wire bytes or the reverse.
  Bytes headerByBytes = {k64K, 12};
  for (int i = 0; i < 12; ++i) headerByBytes.insert(headerByBytes.end(), {1, 0});
  headerByBytes.insert(headerByBytes.end(), message.begin(), message.end());
  return Put("name-and-message", FrameInput(k64K, {}, Join({name, message}))) &&
         Put("header-byte-by-byte", headerByBytes) &&
         Put("split-in-header-and-payload", FrameInput(k64K, {5, 9, 3}, Join({name, message}))) &&
         Put("large-into-room", FrameInput(kAll, {100, kRoom | 20000, kRoom | 1000, kRoom | 30000},
                                           Join({large, message}))) &&
         Put("large-fed", FrameInput(k64K, {}, Join({large, name}))) &&
         Put("garbage-before-frame", FrameInput(k64K, {3, 40}, Join({{'x', 'y', 'z'}, message}))) &&
         Put("empty-payload-then-message", FrameInput(k64K, {12, 30}, Join({empty, message}))) &&
         Put("above-limit", FrameInput(k64, {}, Framed(Pattern(100))));
}

bool IdentificationSeeds() {
  // The tags cover both widths with and without the flagged form. The last seed is an ordinary
  // message instead of an identification, so the target also starts from a payload of the wrong
  // kind.
  return Put("wide", Identification(0xEEEEEEEEu, u"PC1", false)) &&
         Put("ansi", Identification(0xFFFFFFFFu, u"pc\u00e42", true)) &&
         Put("flagged-wide", Identification(0xA55A0000u, u"wide", false)) &&
         Put("flagged-ansi", Identification(0xA55A0001u, u"ansi", true)) &&
         Put("flagged-ansi-port", Identification(0xA55A0003u, u"pc1", true)) &&
         Put("flagged-wide-port", Identification(0xA55A0002u, u"pcw", false)) &&
         Put("message", Message(0, {7}));
}

// One turn of a station, as its link writes it to the panel.
Bytes StationTurn(const std::vector<SerialMessage>& messages) {
  // The raw pointer is taken before the move empties port. Answers are switched on before
  // SendTurn, since no panel is there to reply to the link. The result is copied out while link is
  // still alive.
  auto port = std::make_unique<ScriptedPort>();
  port->AnswerEveryWrite(true);
  ScriptedPort* raw = port.get();
  SerialLink link(std::move(port), 1000);
  link.SendTurn(messages);
  return raw->Written();
}

bool SerialSeeds() {
  // These are indexes into kLimits of serial_receive_fuzz.cc, which reads the first input byte as
  // its limit: 2 selects 1021, 4 selects 5000 and 5 selects 256 MiB. Reordering that table changes
  // what these seeds test.
  constexpr uint8_t k1021 = 2, k5000 = 4, kDefault = 5;
  const Bytes one = StationTurn({Message(0, {7})});
  // A data record holds at most 1024 bytes, so the 2100-byte message needs at least three. It also
  // exceeds the limit 1021 but fits into 5000, which is why the same turn serves for "above-limit"
  // and "within-limit".
  const Bytes two = StationTurn({Message(2, {1, 2}), Bytes(Pattern(2100))});
  const Bytes none = StationTurn({});
  return Put("one-message", Join({{kDefault}, one})) &&
         Put("two-messages-across-records", Join({{kDefault}, two})) &&
         Put("two-turns", Join({{kDefault}, one, none})) &&
         Put("empty-turn", Join({{kDefault}, none})) && Put("above-limit", Join({{k1021}, two})) &&
         Put("within-limit", Join({{k5000}, two}));
}

Bytes Utf16(std::u16string_view text) {
  Bytes out;
  // Low byte first, without a byte order mark or a closing zero; the end of the file ends the
  // text.
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

bool ConnectionStringSeeds() {
  // Besides ordinary settings there are negative numbers, numbers too large for 32 bits and a text
  // with no key at all. The position in the list gives the file name, string-0 to string-7.
  const std::u16string_view strings[] = {
      u"DEVICE=TCP/IP;PORT=1101;",
      u"DEVICE=TCP/IP;PORT=0;TIMEOUT=2;",
      u"DEVICE=TCP/IP;HOST=192.168.0.10;PORT=1101;TIMEOUT=10;",
      u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;",
      u"DEVICE=SERIELL;PORT=COM3;BAUDRATE=9600;TIMEOUT=5;",
      u"DEVICE=SERIELL;PORT=COM-1;BAUDRATE=-1;TIMEOUT=-7;",
      u"DEVICE=SERIELL;PORT=COM99999999999;TIMEOUT=99999999999;",
      u"INI-Fehler",
  };
  int i = 0;
  for (std::u16string_view s : strings) {
    if (!Put("string-" + std::to_string(i++), Utf16(s))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(
        stderr,
        "usage: transport_seeds frame|identification|serial_receive|connection_string DIR\n");
    return 2;
  }
  // Has to come before the seed functions, because Message archives a CD_CDWordArray, one of the
  // tools classes.
  RegisterToolsClasses();
  std::string target = argv[1];
  gDir = argv[2];
  bool ok = target == "frame"               ? FrameSeeds()
            : target == "identification"    ? IdentificationSeeds()
            : target == "serial_receive"    ? SerialSeeds()
            : target == "connection_string" ? ConnectionStringSeeds()
                                            : false;
  // An unknown target also arrives here as false, so it shares the message and exit code 1 with a
  // file that could not be written. A wrong argument count returns 2.
  if (!ok || gCount == 0) {
    std::fprintf(stderr, "transport_seeds: no seeds for %s in %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
