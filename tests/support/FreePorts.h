#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

// Binds `port` (0: one the system picks) and lets it go; the port bound, 0 when it could not.
inline uint16_t bindAndRelease(int socketType, bool loopbackOnly, uint16_t port) {
  const int fd = socket(AF_INET, socketType, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (loopbackOnly) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Ports for servers that a test starts in another process or that take a fixed port
// from their configuration. Another process may take one before the server binds, so a
// test that uses one retries a failed bind. They come from below the system's ephemeral
// range when there is room: a port the system handed out (bound to port 0) is also what
// it hands to the next outgoing connection of any test running beside this one, and the
// tests open thousands. 0 when no port could be had.
inline uint16_t freePort(int socketType, bool loopbackOnly) {
  constexpr unsigned kLowest = 20000;
  unsigned ephemeralLow = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  if (ephemeralLow > kLowest + 1000) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> inRange(kLowest, ephemeralLow - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const uint16_t port = bindAndRelease(socketType, loopbackOnly, static_cast<uint16_t>(inRange(pick)));
      if (port != 0) return port;
    }
  }
  return bindAndRelease(socketType, loopbackOnly, 0);
}

// A free TCP port on 127.0.0.1.
inline uint16_t freeLoopbackPort() { return freePort(SOCK_STREAM, true); }
// A free UDP port on every address (a dual-stack or wildcard socket binds it).
inline uint16_t freeUdpPort() { return freePort(SOCK_DGRAM, false); }

// The whole file, or "" when it cannot be read.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
