// Peak resident memory of one large message, received the way the TCP
// connection receives it (frame receiver, payload stream) and made into its
// object and handled by the service host. The payload stream is the first
// message size; what the host makes from it may add at most one more. Each
// case runs in a child process so that its peak is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service_assembly.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/log_classes.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/device_root.h"
#include "transport/frame_state.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMiB = 1024 * 1024;
// Large enough to dominate the program's own memory.
constexpr size_t kBulk = 48 * kMiB;
// On top of twice the message: the small buffers of archive and host, what a
// read-once stream keeps behind its position, and large pages at the edges of
// the big blocks.
constexpr size_t kSlack = 8 * kMiB;
constexpr uint32_t kProbeServiceId = 0x4D454D;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderSanitizer =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kUnderSanitizer = false;
#endif

// A message as head bytes, a bulk made byte by byte, and tail bytes, so that
// the test holds no copy of it beside the payload stream.
struct Message {
  Bytes head;
  size_t bulkBytes = 0;
  uint8_t (*bulk)(size_t i) = nullptr;
  Bytes tail;

  size_t Size() const { return head.size() + bulkBytes + tail.size(); }
  uint8_t At(size_t i) const {
    if (i < head.size()) return head[i];
    i -= head.size();
    return i < bulkBytes ? bulk(i) : tail[i - bulkBytes];
  }
};

void Put(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void PutDWord(Bytes& b, uint32_t v) {
  Put(b, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)});
}
void PutShortText(Bytes& b, std::string_view ascii) {
  b.push_back(static_cast<uint8_t>(ascii.size()));
  b.insert(b.end(), ascii.begin(), ascii.end());
}
void PutNewClass(Bytes& b, std::string_view name) {
  Put(b, {0xFF, 0xFF, 0x00, 0x00, static_cast<uint8_t>(name.size()), 0x00});
  b.insert(b.end(), name.begin(), name.end());
}

// Envelope and CD_CSysSystem_Data up to its Station text (empty).
Bytes SysDataHead(uint32_t serviceId, uint32_t kind) {
  Bytes b;
  PutDWord(b, serviceId);
  PutNewClass(b, "CD_CSysSystem_Data");
  PutDWord(b, 0);  // Echo
  PutDWord(b, kind);
  PutDWord(b, 0);  // Status
  b.insert(b.end(), 32, 0x00);
  b.push_back(0x00);  // Station
  return b;
}

// After Text1: Text2..Text6 empty, three numbers, no names, values or objects.
Bytes SysDataTailAfterText1() {
  Bytes b(5 + 12, 0x00);
  Put(b, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  return b;
}

// 8-bit text cycles through 'a', 0x80 and 0xFF: U+0061, U+20AC, U+00FF.
uint8_t AnsiByte(size_t i) {
  static constexpr uint8_t kBytes[] = {'a', 0x80, 0xFF};
  return kBytes[i % 3];
}
char16_t AnsiChar(size_t i) {
  static constexpr char16_t kChars[] = {u'a', u'\u20AC', u'\u00FF'};
  return kChars[i % 3];
}
char16_t WideUnit(size_t k) { return static_cast<char16_t>(0x0400 + k % 509); }
uint8_t WideByte(size_t i) {
  char16_t unit = WideUnit(i / 2);
  return static_cast<uint8_t>(i % 2 == 0 ? unit : unit >> 8);
}
uint8_t FileByte(size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 20)); }

Message EightBitText() {
  Message m{SysDataHead(kProbeServiceId, 0), kBulk, &AnsiByte, SysDataTailAfterText1()};
  Put(m.head, {0xFF, 0xFF, 0xFF});
  PutDWord(m.head, static_cast<uint32_t>(kBulk));
  return m;
}

Message WideText() {
  Message m{SysDataHead(kProbeServiceId, 0), kBulk, &WideByte, SysDataTailAfterText1()};
  Put(m.head, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF});
  PutDWord(m.head, static_cast<uint32_t>(kBulk / 2));
  return m;
}

// A store request (kind 9) with one packet for \BIG.BIN.
Message StoreFile() {
  Message m{SysDataHead(kSystemDataServiceId, kStoreFiles), kBulk, &FileByte, {}};
  m.head.insert(m.head.end(), 6 + 12, 0x00);          // Text1..Text6, numbers
  Put(m.head, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00});  // names, values, one object
  PutNewClass(m.head, "CD_CBackupFile");
  PutShortText(m.head, "\\BIG.BIN");      // source
  PutShortText(m.head, "\\BIG.BIN");      // target
  PutShortText(m.head, "");               // arguments
  PutShortText(m.head, "1");              // format mark: size is a dword
  Put(m.head, {0x00, 0x00, 0x00, 0x00});  // differs, action
  PutDWord(m.head, static_cast<uint32_t>(kBulk));
  m.head.insert(m.head.end(), 12 + 1, 0x00);  // three times, attributes
  PutDWord(m.head, static_cast<uint32_t>(kBulk));
  return m;
}

// What the probe service saw of the text it was sent.
struct Probe {
  char16_t (*expected)(size_t i) = nullptr;
  size_t expectedLength = 0;
  bool textAsExpected = false;
};
Probe probe;

int ProbeHandler(void*, CObject* object, bool*, Connection*) {
  auto* data = dynamic_cast<CD_CSysSystem_Data*>(object);
  if (data == nullptr || data->Text1.size() != probe.expectedLength) return 0;
  for (size_t i = 0; i < data->Text1.size(); ++i) {
    if (data->Text1[i] != probe.expected(i)) return 0;
  }
  probe.textAsExpected = true;
  return 1;
}

uint64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

struct ChildReport {
  uint64_t peakGrowth = 0;  // bytes above the resident size before the message
  int handled = -1;
  bool textAsExpected = false;
};

// In the child: a host without transport, the message fed to a frame receiver
// in the pieces a connection receives, then handed to the host.
ChildReport ReceiveOne(const Message& message) {
  auto host = MakeServiceHost(true, u"INI-Fehler", [](ServiceHost& h) {
    auto probeService = std::make_unique<ServiceRegistration>(
        ServiceRegistration{kProbeServiceId, nullptr, &ProbeHandler, nullptr});
    h.RegisterService(probeService);
  });
  ChildReport report;
  FrameState frames(0xFFFFFFFFu);
  auto sink = [&](std::unique_ptr<CMemFile>& payload) {
    report.handled = ServiceHost::OnTransportReceive(host.get(), *payload, nullptr);
  };
  Bytes header;
  PutDWord(header, kFrameMagic);
  PutDWord(header, 8);
  PutDWord(header, static_cast<uint32_t>(message.Size()));
  // The peak so far is the parent's; from here on it is the message's.
  std::ofstream("/proc/self/clear_refs") << "5";
  uint64_t before = StatusKiB("VmRSS:");
  frames.Feed(header, sink);
  for (size_t at = 0; at < message.Size();) {
    std::span<uint8_t> room = frames.PayloadRoom(kMiB);
    for (size_t i = 0; i < room.size(); ++i) room[i] = message.At(at + i);
    at += room.size();
    frames.PayloadReceived(room.size(), sink);
  }
  uint64_t peak = StatusKiB("VmHWM:");
  report.peakGrowth = peak > before ? (peak - before) * 1024 : 0;
  report.textAsExpected = probe.textAsExpected;
  return report;
}

ChildReport InChild(const std::function<ChildReport()>& run) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildReport report = run();
    (void)!write(fds[1], &report, sizeof report);
    _exit(0);
  }
  close(fds[1]);
  ChildReport report;
  EXPECT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return report;
}

class MessageMemory : public DeviceRootTest {
 protected:
  // Call after every other check of the test: under a sanitizer the
  // resident size is not the program's own (AddressSanitizer keeps freed
  // blocks in its quarantine and a shadow byte for every eight;
  // ThreadSanitizer's shadow is several times the memory it watches), so
  // there the test checks what arrived and skips the bound.
  void ExpectWithinTwiceTheMessage(const ChildReport& report, const Message& message,
                                   const char* what) {
    double ratio = static_cast<double>(report.peakGrowth) / static_cast<double>(message.Size());
    RecordProperty(what, std::to_string(ratio));
    if (kUnderSanitizer) {
      GTEST_SKIP() << "resident size under a sanitizer is not the program's own";
    }
    EXPECT_LE(report.peakGrowth, 2 * message.Size() + kSlack)
        << what << ": peak " << report.peakGrowth / kMiB << " MiB for a message of "
        << message.Size() / kMiB << " MiB (" << ratio << " x)";
  }
};

}  // namespace

TEST_F(MessageMemory, TextBecomesItsStringWithinTwiceTheMessage) {
  // 8-bit text doubles when it becomes UTF-16: the string alone is twice the
  // message, so the payload must go while the string grows.
  struct {
    const char* what;
    Message message;
    char16_t (*expected)(size_t i);
    size_t length;
    ChildReport report;
  } cases[] = {
      {"8-bit text", EightBitText(), &AnsiChar, kBulk, {}},
      {"16-bit text", WideText(), &WideUnit, kBulk / 2, {}},
  };
  for (auto& c : cases) {
    c.report = InChild([&] {
      probe = Probe{c.expected, c.length};
      return ReceiveOne(c.message);
    });
    EXPECT_EQ(c.report.handled, 1) << c.what;
    EXPECT_TRUE(c.report.textAsExpected) << c.what;
  }
  for (const auto& c : cases) ExpectWithinTwiceTheMessage(c.report, c.message, c.what);
}

TEST_F(MessageMemory, StoredFileWithinTwiceTheMessage) {
  Message message = StoreFile();
  ChildReport report = InChild([&] { return ReceiveOne(message); });
  EXPECT_EQ(report.handled, 0);  // no transport to answer on
  std::ifstream file(root_ / "BIG.BIN", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  std::vector<char> piece(kMiB);
  size_t at = 0;
  size_t wrong = 0;
  while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
    for (std::streamsize i = 0; i < file.gcount(); ++i, ++at) {
      if (static_cast<uint8_t>(piece[i]) != FileByte(at)) ++wrong;
    }
  }
  EXPECT_EQ(at, kBulk);
  EXPECT_EQ(wrong, 0u);
  ExpectWithinTwiceTheMessage(report, message, "file store");
}
