/*
 * Opens raw TCP connections that stall before their TLS handshake ends, then counts how many of
 * them the router still holds once one shared deadline has passed.
 */
#include "soak/StalledHandshakes.h"

namespace Soak {

void StalledHandshakes::open(const Options& options, int count) {
  // The start of a handshake record that announces 512 bytes.
  const std::uint8_t start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  for (int i = 0; i < count; ++i) {
    std::string error;
    Socket s = tcpConnect(options, error);
    // Even-numbered stallers stay silent and odd ones send the partial record; a failed write
    // counts as a failure to connect, just like a refused connect.
    if (!s.valid() || (i % 2 == 1 && !writeAll(s.fd(), start, sizeof start))) {
      ++failed_;
      continue;
    }
    sockets_.push_back(std::move(s));
  }
}

int StalledHandshakes::waitUntilDropped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int kept = 0;
  for (auto& s : sockets_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!waitForPeerClose(s.fd(), std::max(left, std::chrono::milliseconds(1)))) ++kept;
    s.closeNow();
  }
  return kept;
}

}  // namespace Soak
