// The station's end of a serial line to a panel: the turn protocol of
// transport/serial_records.h seen from the other side. The panel takes a turn
// when the station's records arrive or it has queued a message: it first
// receives (answering each record), then sends what it has queued and ends
// with an end-of-turn record; it sends nothing at all while its queue is empty.
//
// A message is a service id (32-bit little-endian) followed by one archived
// object; MakeMessage and ReadMessage build and open one.
//
// Threads: one thread uses a link.
#ifndef STATION_SERIAL_LINK_H_
#define STATION_SERIAL_LINK_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/object.h"
#include "platform/serial_port.h"
#include "transport/limits.h"

using SerialMessage = std::vector<uint8_t>;

class SerialLink {
 public:
  enum class Turn { kReceived, kNothing, kLineError };

  // Takes an open port. timeoutMs bounds each wait for a record or an "OK".
  SerialLink(std::unique_ptr<platform::SerialPort> port, uint32_t timeoutMs,
             TransportLimits limits = {});
  // Opens a device node (a serial line, or the panel's end of a pseudo-terminal
  // pair seen from the other side); null when it cannot be opened.
  static std::unique_ptr<SerialLink> OpenDevice(const std::string& devicePath, uint32_t baudRate,
                                                uint32_t timeoutMs);

  // Sends the messages, each as acknowledged records, then an end of turn.
  // False as soon as an "OK" is missing.
  bool SendTurn(std::span<const SerialMessage> messages);
  // Waits up to waitMs for the panel's turn and collects its messages up to
  // its end of turn, answering every record.
  Turn ReceiveTurn(uint32_t waitMs, std::vector<SerialMessage>& messages);
  // Takes in a turn the panel has begun, sends the request in a turn of its
  // own, then waits up to waitMs for a turn of the panel's that brings
  // messages; every message received on the way is in replies.
  bool Exchange(const SerialMessage& request, uint32_t waitMs, std::vector<SerialMessage>& replies);

  // Throws away what waits on the line (after a broken turn).
  void Purge() { port_->Purge(); }
  platform::SerialPort& Port() { return *port_; }

 private:
  bool SendMessage(const SerialMessage& message);
  bool WriteRecord(uint8_t type, const uint8_t* data, size_t n);
  bool ReadAck();
  bool Answer();

  std::unique_ptr<platform::SerialPort> port_;
  uint32_t timeoutMs_;
  TransportLimits limits_;
  std::vector<uint8_t> buffer_;
};

// The message carrying object for serviceId, archived with the product's
// version stamp; empty when the object cannot be archived.
SerialMessage MakeMessage(uint32_t serviceId, const CObject& object);
// The object of a message and its service id; null when the message is too
// short or its object cannot be read.
std::unique_ptr<CObject> ReadMessage(const SerialMessage& message, uint32_t* serviceId);

#endif  // STATION_SERIAL_LINK_H_
