#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A TCP port on 127.0.0.1 where connections are refused: bound to a port the system
// picks and never listening. No other socket can take the port while this one holds
// it, as one could take a port that was free a moment ago. 0 when none could be had.
class RefusingTcpPort {
 public:
  RefusingTcpPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingTcpPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};
