// Clients that stall before their TLS handshake ends - some connect and send nothing, some
// send the start of a ClientHello and nothing more - and never leave on their own. The
// router must drop each once its handshake bound passes; one it keeps is a descriptor
// anyone can pin.
//
// Threads: one thread calls open() and then waitUntilDropped().
#pragma once

#include <chrono>
#include <vector>

#include "soak/RawSockets.h"
#include "soak/SoakTypes.h"

namespace Soak {

class StalledHandshakes {
 public:
  // Connects `count` stallers; those that could not connect are counted, not kept.
  void open(const Options& options, int count);
  // Waits until the router closed every staller or the limit passed; the number it kept.
  int waitUntilDropped(std::chrono::milliseconds limit);
  int opened() const { return static_cast<int>(sockets_.size()); }
  int failedToConnect() const { return failed_; }

 private:
  std::vector<Socket> sockets_;
  int failed_ = 0;
};

}  // namespace Soak
