// Plain TCP pieces of the churn: a connected socket owned by value, writing, waiting for
// the far end to close, and leaving by TCP reset. Blocking calls, each bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "soak/SoakTypes.h"
#include "testclient/Client.h"

namespace Soak {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { closeNow(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void closeNow();

 private:
  int fd_;
};

// A connected, blocking TCP socket to the router (sends and receives bounded at 10 s), or
// an invalid one with `error` set.
Socket tcpConnect(const Options& options, std::string& error);
bool writeAll(int fd, const std::uint8_t* data, std::size_t size);
// Reads and discards until the far end closes (end of stream or reset); false when it
// still holds the link at the deadline.
bool waitForPeerClose(int fd, std::chrono::milliseconds timeout);
// SO_LINGER with a zero time-out: the socket's close becomes a TCP reset.
void armReset(int fd);
// Leaves a connected client by TCP reset, without close_notify: the socket is swapped for
// a fresh unconnected one, so the client's own close later touches nothing on the wire.
void leaveByReset(TestClient::Client& client);

}  // namespace Soak
