// An outgoing link to a collector: a TCP stream, a TLS stream over TCP (the
// peer's certificate verified against a CA file and the host name checked),
// or UDP datagrams to one address. Sends never block longer than asked, so
// a peer that stops reading holds up nobody but the link's own thread.
//
// Threads: one thread uses a link.
#ifndef PLATFORM_NET_LINK_H_
#define PLATFORM_NET_LINK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class LinkKind { kTcp, kTls, kUdp };

struct LinkTarget {
  std::string host;  // a name or a dotted IPv4 address
  uint16_t port = 0;
  LinkKind kind = LinkKind::kTcp;
  std::string caFile;  // host path of the PEM file of trusted CAs (TLS)
};

class NetLink {
 public:
  virtual ~NetLink() = default;
  // Streams: sends a part of data, waiting at most milliseconds for room;
  // the bytes taken (0 when none fitted in time), -1 when the link failed.
  // UDP: data is one datagram, sent whole (its size) or not at all (-1).
  virtual long Send(std::string_view data, int milliseconds) = 0;
  // Of the bytes Send took, how many the peer may not have received: TCP
  // counts what its peer has not acknowledged; TLS, whose records add bytes,
  // says all of them until the send queue is empty; UDP 0.
  virtual size_t Unconfirmed(size_t taken) = 0;
  // True once a stream's peer closed or reset it; never for UDP.
  virtual bool PeerGone() = 0;
  // Why the last call failed.
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// Connects within timeoutMs; null with *error set when it cannot.
std::unique_ptr<NetLink> OpenNetLink(const LinkTarget& target, int timeoutMs, std::string* error);

}  // namespace platform

#endif  // PLATFORM_NET_LINK_H_
