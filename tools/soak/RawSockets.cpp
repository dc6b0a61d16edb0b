/*
 * POSIX helpers for the churn: connecting with 10 s send and receive time-outs, writing in full,
 * waiting for the router to close, and forcing a reset.
 */
#include "soak/RawSockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Soak {

void Socket::closeNow() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void armReset(int fd) {
  // Linger on with a zero time-out: close() discards unsent data and sends a reset instead of FIN.
  const linger hard{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

Socket tcpConnect(const Options& options, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Host and port must be numeric, so no name lookup happens; only the first address returned is
  // tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 || !found) {
    error = "bad address " + options.host;
    return Socket();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Socket s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return s;
  }
  const timeval bound{10, 0};
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(s.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    s.closeNow();
  }
  return s;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a reset link an error instead of SIGPIPE. Partial sends
    // advance the pointer, and a 0 or an error, including the send time-out, gives false.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool waitForPeerClose(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    // End of stream and a hard error such as a reset both count as closed; data is discarded, and
    // would-block or EINTR loops back.
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

void leaveByReset(TestClient::Client& client) {
  const int fd = client.nativeHandle();
  if (fd >= 0) {
    armReset(fd);
    // dup2 puts a fresh unconnected socket on the client's descriptor, closing the armed one;
    // client.close() then closes only the spare.
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
      (void)::dup2(spare, fd);  // drops the last reference to the connected socket: a reset
      ::close(spare);
    }
  }
  client.close();
}

}  // namespace Soak
