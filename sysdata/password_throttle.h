// Slows the guessing of the transport password. Wrong attempts are counted per
// peer address (the serial line is one peer of its own). The first
// freeAttempts wrong ones in a row cost nothing; after them every attempt
// from that address waits before it is checked, and the wait doubles with
// each further wrong one, from firstDelayMs up to maxDelayMs. Attempts of one
// address that arrive together (several connections) are checked one step
// apart, so more connections buy a guesser no more guesses. The right
// password forgets the address.
//
// The table holds at most maxPeers addresses; a new one then takes the place
// of the one whose last attempt is oldest. An address pushed out starts
// afresh, but pushing it out took as many other addresses, each of which had
// its free attempts anyway.
//
// Time: platform::TickCount, so that a test's clock runs it.
// Threads: any thread; one lock inside, never held while an attempt waits.
#ifndef SYSDATA_PASSWORD_THROTTLE_H_
#define SYSDATA_PASSWORD_THROTTLE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class PasswordThrottle {
 public:
  struct Settings {
    uint32_t freeAttempts = 5;
    uint32_t firstDelayMs = 1000;
    uint32_t maxDelayMs = 60000;
    size_t maxPeers = 1024;
  };
  // An IPv4 address (host order), or kSerialLine.
  using Peer = uint64_t;
  static constexpr Peer kSerialLine = uint64_t{1} << 32;

  PasswordThrottle() : PasswordThrottle(Settings{}) {}
  explicit PasswordThrottle(Settings settings) : settings_(settings) {}

  // An attempt of peer begins: the milliseconds it must wait before it is
  // checked (0: none). Exactly one of Failed, Passed or Abandoned follows.
  uint32_t Admit(Peer peer);
  // A wrong password: the wrong ones in a row of that peer now.
  uint32_t Failed(Peer peer);
  // The right password: the wrong ones in a row it ended.
  uint32_t Passed(Peer peer);
  // The attempt was never checked (the service stops).
  void Abandoned(Peer peer);
  // What an attempt of peer would wait if it came now after the last one was
  // answered (for the log's words); 0 while it has free attempts left.
  uint32_t NextDelayMs(Peer peer);
  size_t PeerCount();

 private:
  struct Entry {
    uint32_t failures = 0;
    uint32_t inFlight = 0;
    // Tick before which no further attempt is checked; valid when scheduled.
    uint32_t nextAt = 0;
    bool scheduled = false;
    uint64_t lastUse = 0;
  };

  // The delay after `beyond` wrong ones over the free attempts.
  uint32_t StepMs(uint32_t beyond) const;
  Entry& EntryLocked(Peer peer);

  const Settings settings_;
  std::mutex lock_;
  std::unordered_map<Peer, Entry> peers_;  // guarded by lock_
  uint64_t uses_ = 0;                      // guarded by lock_
};

#endif  // SYSDATA_PASSWORD_THROTTLE_H_
