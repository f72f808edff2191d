// Which senders have passed the transport password check: one mark per TCP
// connection, which ends with its connection and is never seen by a later one
// (marks are keyed by the connection's serial number, not its address), and
// one mark for the serial line, which lasts as long as the service.
//
// Threads: any thread; one lock inside.
#ifndef SYSDATA_ACCESS_STATE_H_
#define SYSDATA_ACCESS_STATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class Connection;

class AccessState {
 public:
  // sender: the TCP connection, or null for the serial line.
  bool HasPassed(const Connection* sender);
  void MarkPassed(const Connection* sender);
  // Marks of connections that still exist (and the serial line's).
  size_t MarkCount();

 private:
  void ForgetEndedLocked();

  std::mutex lock_;
  bool serialPassed_ = false;
  std::unordered_map<uint64_t, std::weak_ptr<const void>> passed_;
};

#endif  // SYSDATA_ACCESS_STATE_H_
