/*
 * Opens a TCP/IP link to a panel and passes messages through the client it owns; Connect returns a
 * link only after the station has been identified on it.
 */
#include "station/panel_link.h"

#include <algorithm>

#include "platform/text.h"

std::unique_ptr<TcpPanelLink> TcpPanelLink::Connect(const std::string& host, uint16_t port,
                                                    std::u16string_view station, int timeoutMs,
                                                    std::string& error) {
  auto link = std::make_unique<TcpPanelLink>();
  // The client takes whole seconds, so the time is rounded up and is at least one: 1500 ms gives
  // 2, 0 gives 1.
  int seconds = std::max(1, (timeoutMs + 999) / 1000);
  if (!link->client_.Connect(platform::Utf8ToWide(host), port, seconds)) {
    error = "cannot connect to " + host + ":" + std::to_string(port);
    return nullptr;
  }
  if (!link->client_.Identify(station)) {
    error = "the panel at " + host + ":" + std::to_string(port) + " closed the connection";
    return nullptr;
  }
  return link;
}

bool TcpPanelLink::Send(uint32_t serviceId, const CObject& object) {
  return client_.SendObject(serviceId, object);
}

std::unique_ptr<CObject> TcpPanelLink::Receive(int timeoutMs, uint32_t* serviceId) {
  return client_.ReceiveObject(timeoutMs, serviceId);
}
