// A serial port without a device: what the peer sends is a script given in
// advance, what is written is kept. A read takes what the script still holds
// at once and never waits (an exhausted script reads like a silent line whose
// time-out has passed). Shared by the unit tests and the fuzz targets.
//
// Threads: one thread uses a port.
#ifndef TESTS_SUPPORT_SCRIPTED_PORT_H_
#define TESTS_SUPPORT_SCRIPTED_PORT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/serial_port.h"

class ScriptedPort : public platform::SerialPort {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ScriptedPort(Bytes script = {}) : SerialPort(0, {}), script_(std::move(script)) {}

  // More bytes from the peer, after what the script still holds.
  void Arrive(const uint8_t* data, size_t n) { script_.insert(script_.end(), data, data + n); }
  // The peer answers "OK" to each write of a record, ahead of its script.
  void AnswerEveryWrite(bool on) { answerWrites_ = on; }
  void FailWrites(bool on) { failWrites_ = on; }

  const Bytes& Written() const { return written_; }
  size_t Unread() const { return script_.size() - at_ + answers_.size(); }
  size_t Purges() const { return purges_; }

  bool Open() override { return true; }
  bool Close() override { return true; }
  bool Write(const void* data, size_t n) override {
    if (failWrites_) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    written_.insert(written_.end(), p, p + n);
    if (answerWrites_) answers_.insert(answers_.end(), {0x4F, 0x4B});
    return true;
  }
  size_t Read(void* buffer, size_t n, uint32_t /*timeoutMs*/) override {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t got = std::min(n, answers_.size());
    std::copy_n(answers_.begin(), got, out);
    answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(got));
    size_t more = std::min(n - got, script_.size() - at_);
    if (more > 0) std::memcpy(out + got, script_.data() + at_, more);
    at_ += more;
    return got + more;
  }
  size_t Available() override { return Unread(); }
  size_t Purge() override {
    ++purges_;
    at_ = script_.size();
    answers_.clear();
    return 0;
  }

 private:
  Bytes script_;
  size_t at_ = 0;
  Bytes answers_;
  Bytes written_;
  bool answerWrites_ = false;
  bool failWrites_ = false;
  size_t purges_ = 0;
};

#endif  // TESTS_SUPPORT_SCRIPTED_PORT_H_
