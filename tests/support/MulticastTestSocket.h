#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// A UDP socket that plays a host on the multicast groups of the loopback interface: a
// member of a group, a source sending to one, or a plain unicast peer. Used by the tests
// that run a router in a network namespace of their own, so "lo" carries multicast.
class MulticastTestSocket {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Datagram {
    Bytes bytes;
    uint16_t fromPort = 0;
  };

  MulticastTestSocket();
  ~MulticastTestSocket();
  MulticastTestSocket(const MulticastTestSocket&) = delete;
  MulticastTestSocket& operator=(const MulticastTestSocket&) = delete;

  // Bound to the wildcard address and `port`, member of `group` on "lo" (none: unicast only).
  bool listen(uint16_t port, const char* group = nullptr);
  bool sendTo(const char* address, uint16_t port, const Bytes& bytes) const;
  // The next datagram and the port it came from; none when nothing arrives in `timeout`.
  std::optional<Datagram> receiveFrom(std::chrono::milliseconds timeout) const;
  std::optional<Bytes> receive(std::chrono::milliseconds timeout) const;
  // True when `expected` arrives before anything else does, within `timeout`.
  bool hears(const Bytes& expected, std::chrono::milliseconds timeout) const;

 private:
  int fd_;
};
