// A station's connection as the services see it: who sent a message, how to
// queue a reply on the same line, and how to keep state per connection that
// ends with it. The TCP/IP transport's connections implement it; the serial
// line passes no connection (its one peer needs no name or queue of its own).
//
// Threads: every member may be called on any thread while the connection
// exists; Lifetime tells others when it no longer does.
#ifndef CORE_CONNECTION_H_
#define CORE_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMemFile;

class Connection {
 public:
  virtual ~Connection() = default;

  // The client's name; empty until it identified itself.
  virtual std::u16string GetName() const = 0;
  // IPv4 address of the remote end, host byte order.
  virtual uint32_t PeerAddress() const = 0;
  // A number no other connection of this process had or will have, for state
  // that others keep per connection (an address may be reused by a later one).
  virtual uint64_t Serial() const = 0;
  // Expires when the connection is destroyed.
  virtual std::weak_ptr<const void> Lifetime() const = 0;
  // Queues one finished message for the peer; false when it was dropped
  // (the queue's limit closed the connection, or it is closing).
  virtual bool QueueMessage(std::unique_ptr<CMemFile> stream) = 0;
  // Queues the messages in their order, as QueueMessage would one by one, and
  // empties the vector; false when one of them was dropped. A connection may
  // hand them to its sender at once instead of once per message.
  virtual bool QueueMessages(std::vector<std::unique_ptr<CMemFile>>& streams);
  // Messages queued and not yet sent.
  virtual size_t QueuedMessages() const = 0;
};

#endif  // CORE_CONNECTION_H_
