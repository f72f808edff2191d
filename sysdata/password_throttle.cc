#include "sysdata/password_throttle.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"

uint32_t PasswordThrottle::StepMs(uint32_t beyond) const {
  uint64_t step = settings_.firstDelayMs;
  for (uint32_t i = 0; i < beyond && step < settings_.maxDelayMs; ++i) step *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(step, settings_.maxDelayMs));
}

PasswordThrottle::Entry& PasswordThrottle::EntryLocked(Peer peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end() && peers_.size() >= std::max<size_t>(settings_.maxPeers, 1)) {
    // The oldest of those without an attempt under way; one always exists
    // while the table is larger than the connections that can wait at once.
    auto victim = peers_.end();
    for (auto e = peers_.begin(); e != peers_.end(); ++e) {
      bool better = victim == peers_.end() ||
                    (e->second.inFlight == 0 && victim->second.inFlight != 0) ||
                    ((e->second.inFlight == 0) == (victim->second.inFlight == 0) &&
                     e->second.lastUse < victim->second.lastUse);
      if (better) victim = e;
    }
    peers_.erase(victim);
  }
  Entry& entry = peers_[peer];
  entry.lastUse = ++uses_;
  return entry;
}

uint32_t PasswordThrottle::Admit(Peer peer) {
  std::lock_guard lock(lock_);
  Entry& entry = EntryLocked(peer);
  // Attempts under way count as wrong ones: they are mostly guesses too.
  uint32_t ahead = entry.failures + entry.inFlight;
  ++entry.inFlight;
  if (ahead < settings_.freeAttempts) return 0;
  const uint32_t now = platform::TickCount();
  uint32_t start = now;
  // Differences of ticks, so that the tick count's wrap does no harm.
  if (entry.scheduled && static_cast<int32_t>(entry.nextAt - now) > 0) start = entry.nextAt;
  entry.nextAt = start + StepMs(ahead - settings_.freeAttempts);
  entry.scheduled = true;
  return entry.nextAt - now;
}

uint32_t PasswordThrottle::Failed(Peer peer) {
  std::lock_guard lock(lock_);
  Entry& entry = EntryLocked(peer);
  if (entry.inFlight > 0) --entry.inFlight;
  if (entry.failures < std::numeric_limits<uint32_t>::max()) ++entry.failures;
  return entry.failures;
}

uint32_t PasswordThrottle::Passed(Peer peer) {
  std::lock_guard lock(lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  uint32_t failures = it->second.failures;
  peers_.erase(it);
  return failures;
}

void PasswordThrottle::Abandoned(Peer peer) {
  std::lock_guard lock(lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (it->second.inFlight > 0) --it->second.inFlight;
  if (it->second.failures == 0 && it->second.inFlight == 0) peers_.erase(it);
}

uint32_t PasswordThrottle::NextDelayMs(Peer peer) {
  std::lock_guard lock(lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  uint32_t ahead = it->second.failures + it->second.inFlight;
  return ahead < settings_.freeAttempts ? 0 : StepMs(ahead - settings_.freeAttempts);
}

size_t PasswordThrottle::PeerCount() {
  std::lock_guard lock(lock_);
  return peers_.size();
}
