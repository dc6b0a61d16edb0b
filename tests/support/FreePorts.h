#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// Ports for servers that a test starts in another process or that take a fixed port
// from their configuration: one the system handed out just now (bound to port 0, read
// back, let go). Another process may take it before the server binds, so a test that
// uses one retries a failed bind. 0 when no port could be had.
inline uint16_t freePort(int socketType, bool loopbackOnly) {
  const int fd = socket(AF_INET, socketType, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (loopbackOnly) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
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
