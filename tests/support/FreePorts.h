#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Claims `port` for this process's life against every other test process that picks its
// ports here: an exclusive lock on a file named after the port, held by a descriptor kept
// open until the process ends (the system then lets go of it, however the test ended).
// Without it two tests run side by side could both find a port free in the moment
// between the pick and their server's bind, and one server would fail to start. true
// when the port is this process's now; true also when no lock file can be made, leaving
// the bind check alone to judge.
inline bool claimPortForThisProcess(int socketType, uint16_t port) {
  static const std::string directory = [] {
    std::string path = "/tmp/zt-test-ports-" + std::to_string(getuid());
    mkdir(path.c_str(), 0700);
    return path;
  }();
  const std::string path = directory + (socketType == SOCK_STREAM ? "/tcp-" : "/udp-") + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

// Ports for servers that a test starts in another process or that take a fixed port
// from their configuration. Each is claimed for the test process's life, so no other
// test is handed it while this one runs. They come from below the system's ephemeral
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
      const auto candidate = static_cast<uint16_t>(inRange(pick));
      if (bindAndRelease(socketType, loopbackOnly, candidate) == candidate &&
          claimPortForThisProcess(socketType, candidate)) {
        return candidate;
      }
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
