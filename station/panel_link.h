// One connection to a panel as the station's commands use it, whatever the
// line: send a message (a service id and one object), take the panel's next
// message. One thread uses a link.
#ifndef STATION_PANEL_LINK_H_
#define STATION_PANEL_LINK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/object.h"
#include "station/station_client.h"

class PanelLink {
 public:
  virtual ~PanelLink() = default;
  virtual bool Send(uint32_t serviceId, const CObject& object) = 0;
  // The panel's next message (serviceId set when not null), or null when none
  // came within timeoutMs or the link is broken.
  virtual std::unique_ptr<CObject> Receive(int timeoutMs, uint32_t* serviceId) = 0;
  // True once the panel has ended the link.
  virtual bool Closed() const = 0;
};

// A TCP/IP connection, named with the station name at once.
class TcpPanelLink : public PanelLink {
 public:
  // Null (and error set) when the panel cannot be reached or named.
  static std::unique_ptr<TcpPanelLink> Connect(const std::string& host, uint16_t port,
                                               std::u16string_view station, int timeoutMs,
                                               std::string& error);

  bool Send(uint32_t serviceId, const CObject& object) override;
  std::unique_ptr<CObject> Receive(int timeoutMs, uint32_t* serviceId) override;
  bool Closed() const override { return client_.PeerClosed(); }
  StationClient& client() { return client_; }

 private:
  StationClient client_;
};

#endif  // STATION_PANEL_LINK_H_
