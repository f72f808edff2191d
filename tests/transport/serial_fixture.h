// A pseudo-terminal pair standing in for a serial line: the panel's ports all
// map to its slave end, and a scripted peer (or a station link) works the
// master end. Tests use TIMEOUT=1 so that line errors take about a second.
#ifndef TESTS_TRANSPORT_SERIAL_FIXTURE_H_
#define TESTS_TRANSPORT_SERIAL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memfile.h"
#include "platform/serial_port.h"
#include "tests/support/wait.h"
#include "transport/serial_records.h"
#include "transport/transport.h"

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

inline Bytes Record(uint8_t type, const Bytes& data = {}) {
  auto header = RecordHeader(type, static_cast<uint16_t>(data.size()));
  Bytes bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline const Bytes kOk = {0x4F, 0x4B};

inline std::unique_ptr<CMemFile> StreamOf(const Bytes& bytes) {
  auto stream = std::make_unique<CMemFile>(1024);
  stream->Write(bytes.data(), bytes.size());
  return stream;
}

// CPU seconds (user and system) that getrusage counts for `who`.
inline double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
// What the calling thread used so far.
inline double ThisThreadCpuSeconds() { return CpuSeconds(RUSAGE_THREAD); }
// What every other thread of the test program used so far (a transport's
// worker, when it is the only busy one).
inline double OtherThreadsCpuSeconds() {
  return CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD);
}

// Messages a transport delivered, in order; any thread.
class Inbox {
 public:
  static int Callback(void* self, CMemFile& stream, Connection* sender) {
    auto* inbox = static_cast<Inbox*>(self);
    Bytes bytes(stream.GetLength());
    stream.Read(bytes.data(), bytes.size());
    std::lock_guard lock(inbox->mutex_);
    inbox->senders_.push_back(sender);
    inbox->messages_.push_back(std::move(bytes));
    return 1;
  }
  std::vector<Bytes> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  bool AllFromNoSender() {
    std::lock_guard lock(mutex_);
    for (auto* sender : senders_)
      if (sender != nullptr) return false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> messages_;
  std::vector<Connection*> senders_;
};

class SerialLineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.IsOpen());
    platform::SetSerialDeviceResolver([this](int portNumber) {
      std::lock_guard lock(portsMutex_);
      portsAsked_.push_back(portNumber);
      return pty_.SlavePath();
    });
    peer_ = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
    ASSERT_TRUE(peer_->Attach(pty_.TakeMaster())) << peer_->LastError();
  }
  void TearDown() override { platform::SetSerialDeviceResolver(nullptr); }

  std::vector<int> PortsAsked() {
    std::lock_guard lock(portsMutex_);
    return portsAsked_;
  }

  void PeerWrite(const Bytes& bytes) { ASSERT_TRUE(peer_->Write(bytes.data(), bytes.size())); }
  // Up to n bytes, waiting at most waitMs for all of them.
  Bytes PeerRead(size_t n, uint32_t waitMs = 10000) {
    Bytes bytes(n);
    bytes.resize(peer_->Read(bytes.data(), n, waitMs));
    return bytes;
  }
  // The next record the panel sends: header and data.
  Bytes PeerReadRecord() {
    Bytes header = PeerRead(kRecordHeaderSize);
    if (header.size() != kRecordHeaderSize) return header;
    Bytes data = PeerRead(RecordLength(header.data()));
    header.insert(header.end(), data.begin(), data.end());
    return header;
  }

  platform::PseudoTerminal pty_;
  std::unique_ptr<platform::SerialPort> peer_;
  std::mutex portsMutex_;
  std::vector<int> portsAsked_;
};

#endif  // TESTS_TRANSPORT_SERIAL_FIXTURE_H_
