// A panel reached over a serial line, as a PanelLink: each message the
// station sends goes out in a turn of its own; the panel's messages arrive in
// its turns and wait here until Receive takes them.
//
// Threads: one thread uses a link.
#ifndef STATION_SERIAL_PANEL_LINK_H_
#define STATION_SERIAL_PANEL_LINK_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "station/panel_link.h"
#include "station/serial_link.h"

class SerialPanelLink : public PanelLink {
 public:
  // timeoutMs bounds each wait for a record or an "OK" of the panel.
  SerialPanelLink(std::unique_ptr<SerialLink> link, uint32_t timeoutMs);
  // Lets the last answers reach the panel: a purge on close would lose them
  // and break the panel's turn.
  ~SerialPanelLink() override;

  // Throws away what an earlier session left on the line and waits for the
  // panel to acknowledge an end of turn; false when it does not.
  bool Handshake();

  bool Send(uint32_t serviceId, const CObject& object) override;
  std::unique_ptr<CObject> Receive(int timeoutMs, uint32_t* serviceId) override;
  // A serial line has no end the panel could close.
  bool Closed() const override { return false; }

 private:
  // Takes in a turn the panel has begun, so that both sides never send at once.
  void TakeStartedTurn();

  std::unique_ptr<SerialLink> link_;
  uint32_t timeoutMs_;
  std::deque<SerialMessage> pending_;
};

#endif  // STATION_SERIAL_PANEL_LINK_H_
