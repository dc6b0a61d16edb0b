#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A loop-back TCP port that never answers a SYN, as an address that drops them does: a
// listener with a backlog of 0 whose one queue place holds a connection of its own, so
// the kernel drops every further SYN (a full accept queue). A dial to it stays in
// SYN_SENT until its own time-out or the kernel's retries (about 2 minutes) end it.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  // False when the listener or its filling connection could not be made.
  bool ready() const { return filler_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// The sockets of process `pid` (its own descriptors, none of another process) that are
// connecting over IPv4 to 127.0.0.1:`port` (SYN_SENT); 0 when they cannot be read.
size_t connectingSocketsOf(pid_t pid, uint16_t port);
