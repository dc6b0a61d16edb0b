/*
 * Wraps one IPv4 UDP socket for multicast tests on the loopback interface. The constructor sets
 * the socket's options, listen binds it and may join a group on "lo", and sendTo and the receive
 * calls move datagrams. receive and hears are built on receiveFrom, and each returns less than the
 * call below it. The destructor closes the one descriptor, fd_.
 */
#include "support/MulticastTestSocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

MulticastTestSocket::MulticastTestSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  const int on = 1;
  // SO_REUSEADDR lets other sockets that also set it bind the same UDP port, so a test can hold
  // several members of one group at once.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Only the groups this socket joined, not every group of the host at its port.
  const int all = 0;
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all));
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
}

MulticastTestSocket::~MulticastTestSocket() { close(fd_); }

bool MulticastTestSocket::listen(uint16_t port, const char* group) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  if (group == nullptr) return true;
  ip_mreqn request{};
  inet_pton(AF_INET, group, &request.imr_multiaddr);
  // Membership is tied to "lo" by its interface index rather than by an address.
  request.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}

bool MulticastTestSocket::sendTo(const char* address, uint16_t port, const Bytes& bytes) const {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, address, &target.sin_addr);
  // Only a datagram written whole in one call counts as sent.
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<MulticastTestSocket::Datagram> MulticastTestSocket::receiveFrom(
    std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) and an error (negative) both yield none.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Datagram datagram;
  datagram.bytes.resize(65536);
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  // The 65536-byte buffer holds any UDP payload and is then cut down to n, so a 5-byte datagram
  // gives bytes.size() == 5.
  datagram.bytes.resize(static_cast<size_t>(n));
  datagram.fromPort = ntohs(from.sin_port);
  return datagram;
}

std::optional<MulticastTestSocket::Bytes> MulticastTestSocket::receive(std::chrono::milliseconds timeout) const {
  std::optional<Datagram> datagram = receiveFrom(timeout);
  if (!datagram) return std::nullopt;
  return std::move(datagram->bytes);
}

// Consumes exactly one datagram: if another arrives first, it is dropped and the result is false,
// even when expected comes after it.
bool MulticastTestSocket::hears(const Bytes& expected, std::chrono::milliseconds timeout) const {
  std::optional<Bytes> got = receive(timeout);
  return got && *got == expected;
}
