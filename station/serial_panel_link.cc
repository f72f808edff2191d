#include "station/serial_panel_link.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SerialPanelLink::SerialPanelLink(std::unique_ptr<SerialLink> link, uint32_t timeoutMs)
    : link_(std::move(link)), timeoutMs_(timeoutMs) {}

SerialPanelLink::~SerialPanelLink() { link_->Port().CloseKeepingOutput(); }

bool SerialPanelLink::Handshake() {
  // A turn the panel has begun brings replies of an earlier session, which
  // nobody waits for any more. (No purge first: on a pseudo-terminal it would
  // also drop the last answer of that session before the panel has it.)
  std::vector<SerialMessage> stale;
  if (link_->Port().Available() > 0 &&
      link_->ReceiveTurn(timeoutMs_, stale) == SerialLink::Turn::kLineError) {
    link_->Purge();
  }
  if (link_->SendTurn({})) return true;
  link_->Purge();
  return false;
}

void SerialPanelLink::TakeStartedTurn() {
  if (link_->Port().Available() == 0) return;
  std::vector<SerialMessage> messages;
  if (link_->ReceiveTurn(timeoutMs_, messages) == SerialLink::Turn::kLineError) link_->Purge();
  for (auto& m : messages) pending_.push_back(std::move(m));
}

bool SerialPanelLink::Send(uint32_t serviceId, const CObject& object) {
  SerialMessage message = MakeMessage(serviceId, object);
  if (message.empty()) return false;
  TakeStartedTurn();
  if (link_->SendTurn(std::span(&message, 1))) return true;
  link_->Purge();
  return false;
}

std::unique_ptr<CObject> SerialPanelLink::Receive(int timeoutMs, uint32_t* serviceId) {
  int64_t deadline = NowMs() + std::max(0, timeoutMs);
  for (;;) {
    while (!pending_.empty()) {
      SerialMessage message = std::move(pending_.front());
      pending_.pop_front();
      // A message whose object cannot be read is dropped, as the panel does.
      if (auto object = ReadMessage(message, serviceId)) return object;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return nullptr;
    std::vector<SerialMessage> messages;
    // A broken turn is thrown away; the panel sends its message again later.
    if (link_->ReceiveTurn(static_cast<uint32_t>(left), messages) == SerialLink::Turn::kLineError) {
      link_->Purge();
    }
    for (auto& m : messages) pending_.push_back(std::move(m));
  }
}
