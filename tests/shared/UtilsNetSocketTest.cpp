/*
 * Exercises Utils socket helpers on real loop-back sockets: opening sockets with their default
 * options, turning a transmit priority into a TOS or traffic-class byte, setting TTL or hop limit,
 * and receiving a datagram with its source, destination and arrival hop limit. SocketHandle owns a
 * descriptor that close() releases, and it stores the local port once the socket is bound.
 * Expectations are read back with getsockopt and getsockname, and log output is checked through
 * CapturingLogger. IPv6 cases skip when the IPv6 loop-back cannot be used.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shared/UtilsNet.h"
#include "support/CapturingLogger.h"

namespace {

int intOption(int s, int level, int name) {
  // -12345 is returned when getsockopt fails, so a failed read cannot match any expected option
  // value.
  int value = -12345;
  socklen_t length = sizeof(value);
  if (getsockopt(s, level, name, &value, &length) != 0) return -12345;
  return value;
}

bool ipv6LoopbackWorks() { return Utils::isFamilyAvailable(AF_INET6, nullptr); }

// A datagram socket bound to the loop-back address of the family, port 0.
Utils::SocketHandle boundUdp(int family) {
  // Port 0 lets the kernel choose a free port. On any failure the handle is closed before
  // returning, so callers need only check isValid.
  Utils::SocketHandle s(Utils::openSocket(family, SOCK_DGRAM));
  sockaddr_storage address;
  const int length = Utils::resolveAddress(family == AF_INET ? "127.0.0.1" : "::1", 0, &address, 0);
  if (!s.isValid() || length < 0 || bind(s.handle, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    s.close();
  }
  return s;
}

// Waits (bounded) until the socket has something to read.
bool readable(int s) {
  pollfd p{s, POLLIN, 0};
  // The 20-second timeout bounds a hang. The result is true only when poll reports the single
  // descriptor ready.
  return poll(&p, 1, 20000) == 1;
}

struct PriorityCase {
  int priority;
  int tos;
};
// Priority 0 leaves no marking and 1 gives 0x98 (152 in the log text). 2, 3, 7 and -1 all give
// 0xB8 (184).
const PriorityCase kPriorities[] = {{0, 0}, {1, 0x98}, {2, 0xB8}, {3, 0xB8}, {7, 0xB8}, {-1, 0xB8}};

TEST(UtilsNetSocket, TransmitPriorityMarksIpv4Sockets) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const PriorityCase& c : kPriorities) {
      SCOPED_TRACE("type " + std::to_string(type) + " priority " + std::to_string(c.priority));
      // The pure mapping is checked first, then that the socket option reads back the same byte.
      EXPECT_EQ(Utils::transmitPriorityTos(c.priority), c.tos);
      Utils::SocketHandle s(Utils::openSocket(AF_INET, type));
      ASSERT_TRUE(s.isValid());
      EXPECT_EQ(Utils::setSocketTransmitPriority(s.handle, c.priority), 0);
      EXPECT_EQ(intOption(s.handle, IPPROTO_IP, IP_TOS), c.tos);
    }
  }
}

TEST(UtilsNetSocket, TransmitPriorityMarksIpv6Sockets) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const PriorityCase& c : kPriorities) {
      SCOPED_TRACE("type " + std::to_string(type) + " priority " + std::to_string(c.priority));
      Utils::SocketHandle s(Utils::openSocket(AF_INET6, type));
      ASSERT_TRUE(s.isValid());
      EXPECT_EQ(Utils::setSocketTransmitPriority(s.handle, c.priority), 0);
      EXPECT_EQ(intOption(s.handle, IPPROTO_IPV6, IPV6_TCLASS), c.tos);
      // Receiving the traffic class is switched on exactly when a nonzero class is set.
      EXPECT_EQ(intOption(s.handle, IPPROTO_IPV6, IPV6_RECVTCLASS) != 0, c.tos != 0);
    }
  }
}

TEST(UtilsNetSocket, TransmitPriorityLogsAndAnswersZeroOnFailure) {
  CapturingLogger log;
  // An invalid descriptor still answers 0, and only the debug log shows the failure. It names
  // IPV6_TCLASS with 184, the 0xB8 byte for priority 7.
  EXPECT_EQ(Utils::setSocketTransmitPriority(-1, 7), 0);
  EXPECT_TRUE(log.contains("D/QOS: [IPV6_TCLASS] setsockopt setting ip tos to 184 failed with error, rc=-1"));
  Utils::SocketHandle s(Utils::openSocket(AF_INET, SOCK_DGRAM));
  EXPECT_EQ(Utils::setSocketTransmitPriority(s.handle, 1), 0);
  EXPECT_TRUE(log.contains("D/QOS: [IP_TOS] set ip tos to 152"));
}

TEST(UtilsNetSocket, TtlAndHopLimit) {
  CapturingLogger log;
  Utils::SocketHandle v4(Utils::openSocket(AF_INET, SOCK_DGRAM));
  Utils::SocketHandle v6(Utils::openSocket(AF_INET6, SOCK_DGRAM));
  ASSERT_TRUE(v4.isValid() && v6.isValid());
  const int defaultTtl = intOption(v4.handle, IPPROTO_IP, IP_TTL);

  // A TTL of 0 means leave the default: the option is unchanged and nothing is logged.
  EXPECT_EQ(Utils::setSocketTtl(v4.handle, 0), 0);
  EXPECT_EQ(intOption(v4.handle, IPPROTO_IP, IP_TTL), defaultTtl);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(Utils::setSocketTtl(v4.handle, 17), 0);
  EXPECT_EQ(intOption(v4.handle, IPPROTO_IP, IP_TTL), 17);
  EXPECT_TRUE(log.contains("D/TTL: [IP_TTL] set socket ttl to 17"));
  EXPECT_EQ(Utils::setSocketTtl(v6.handle, 33), 0);
  EXPECT_EQ(intOption(v6.handle, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 33);

  // 300 is above the 255 an IP TTL can hold. The call fails and warns, and the earlier 17 stays in
  // place.
  EXPECT_NE(Utils::setSocketTtl(v4.handle, 300), 0);
  EXPECT_TRUE(log.contains("W/TTL: [IP_TTL] setting socket ttl to 300 failed with error, rc=-1"));
  EXPECT_EQ(intOption(v4.handle, IPPROTO_IP, IP_TTL), 17);

  // IPv6 stream sockets fail quietly; datagram sockets warn.
  Utils::SocketHandle stream6(Utils::openSocket(AF_INET6, SOCK_STREAM));
  // Cleared so only the messages from the next two calls are counted.
  log.clear();
  EXPECT_NE(Utils::setSocketTtl(stream6.handle, 300), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(Utils::setSocketTtl(v6.handle, 300), 0);
  EXPECT_EQ(log.count("W/TTL:"), 1u);

  // An invalid descriptor returns -1 directly.
  EXPECT_EQ(Utils::setSocketTtl(-1, 5), -1);
}

TEST(UtilsNetSocket, OpenedSocketsAreCloseOnExecWithExplicitV6Only) {
  for (int family : {AF_INET, AF_INET6}) {
    Utils::SocketHandle s(Utils::openSocket(family, SOCK_DGRAM));
    ASSERT_TRUE(s.isValid());
    EXPECT_NE(fcntl(s.handle, F_GETFD) & FD_CLOEXEC, 0);
  }
  Utils::SocketHandle only6(Utils::openSocket(AF_INET6, SOCK_STREAM));
  // IPv6 sockets are v6-only by default. The fourth argument set to true gives a dual-stack socket
  // reading 0.
  EXPECT_EQ(intOption(only6.handle, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  Utils::SocketHandle dual(Utils::openSocket(AF_INET6, SOCK_STREAM, 0, true));
  EXPECT_EQ(intOption(dual.handle, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  // An unknown family yields -1 rather than a handle.
  EXPECT_EQ(Utils::openSocket(12345, SOCK_DGRAM), -1);
}

TEST(UtilsNetSocket, ReuseAddressReadsBack) {
  Utils::SocketHandle s(Utils::openSocket(AF_INET, SOCK_STREAM));
  EXPECT_TRUE(Utils::setReuseAddress(s.handle, true));
  EXPECT_EQ(intOption(s.handle, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_TRUE(Utils::setReuseAddress(s.handle, false));
  EXPECT_EQ(intOption(s.handle, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_FALSE(Utils::setReuseAddress(-1, true));
}

TEST(UtilsNetSocket, LocalPortIsReadOnceBoundAndCached) {
  Utils::SocketHandle s(Utils::openSocket(AF_INET, SOCK_DGRAM));
  // A port of 0 while unbound is not stored, so the call after bind queries the socket again.
  EXPECT_EQ(s.localPort(), 0);  // unbound: asked again next time
  sockaddr_storage address;
  // 16 is sizeof(sockaddr_in), the length resolveAddress returns for an IPv4 literal.
  ASSERT_EQ(Utils::resolveAddress("127.0.0.1", 0, &address, 0), 16);
  ASSERT_EQ(bind(s.handle, reinterpret_cast<sockaddr*>(&address), 16), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(getsockname(s.handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_NE(s.localPort(), 0);
  // Compared with sin_port directly, because localPort is in network byte order. Printing it needs
  // ntohs, as the receive test does.
  EXPECT_EQ(s.localPort(), bound.sin_port);

  // The move carries the descriptor and the stored port. The source becomes invalid and reports 0,
  // and close clears the stored port too.
  Utils::SocketHandle moved(std::move(s));
  EXPECT_FALSE(s.isValid());
  EXPECT_EQ(s.localPort(), 0);
  EXPECT_EQ(moved.localPort(), bound.sin_port);
  moved.close();
  EXPECT_FALSE(moved.isValid());
  EXPECT_EQ(moved.localPort(), 0);
}

TEST(UtilsNetSocket, LocalPortOfBoundIpv6Socket) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loop-back here";
  Utils::SocketHandle s = boundUdp(AF_INET6);
  ASSERT_TRUE(s.isValid());
  sockaddr_in6 bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(getsockname(s.handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(s.localPort(), bound.sin6_port);
}

// Descriptor 0 is a valid socket: a handle holding it used to be left open.
TEST(UtilsNetSocket, SocketHandleClosesDescriptorZero) {
  // Makes descriptor 0 the only reference to one end of a socket pair. stdin is saved at 3 or
  // above with close-on-exec, dup2 puts pair[0] on 0, and the original pair[0] is closed. stdin is
  // restored afterwards.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(dup2(pair[0], 0), 0);
  close(pair[0]);
  {
    Utils::SocketHandle handle(0);
    EXPECT_TRUE(handle.isValid());
    handle.close();
    // close resets the handle to -1.
    EXPECT_EQ(handle.handle, -1);
  }
  // With its only descriptor closed, the other end reads end-of-file.
  char byte;
  EXPECT_TRUE(readable(pair[1]));
  // With MSG_DONTWAIT, recv returning 0 means end-of-file rather than nothing queued.
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), 0);
  close(pair[1]);
  ASSERT_EQ(dup2(savedStdin, 0), 0);
  close(savedStdin);
}

TEST(UtilsNetSocket, ReceiveReportsSourceAndDestinationOverIpv4) {
  Utils::SocketHandle receiver = boundUdp(AF_INET);
  Utils::SocketHandle sender = boundUdp(AF_INET);
  ASSERT_TRUE(receiver.isValid() && sender.isValid());
  // Packet info must be on before the datagram arrives for its destination to be reported.
  ASSERT_TRUE(Utils::enablePacketInfo(receiver.handle));

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // localPort is already in network order, so it is assigned without htons.
  target.sin_port = receiver.localPort();
  const char payload[] = "stream data";
  ASSERT_EQ(sendto(sender.handle, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&target),
                   sizeof(target)),
            static_cast<ssize_t>(sizeof(payload)));

  ASSERT_TRUE(readable(receiver.handle));
  char buffer[4096];
  sockaddr_storage from;
  sockaddr_storage to;
  // Filled with 0xAB so any bytes the call does not write remain recognisable.
  std::memset(&from, 0xAB, sizeof(from));
  std::memset(&to, 0xAB, sizeof(to));
  ASSERT_EQ(Utils::receiveWithPacketInfo(receiver.handle, buffer, sizeof(buffer), 0, &from, &to),
            static_cast<int>(sizeof(payload)));
  EXPECT_EQ(std::memcmp(buffer, payload, sizeof(payload)), 0);
  EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<sockaddr*>(&from)),
            "127.0.0.1:" + std::to_string(ntohs(sender.localPort())));
  // The destination carries the receiving address with port 0, not the bound port.
  EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<sockaddr*>(&to)), "127.0.0.1:0");
  // Only the 16 bytes of an IPv4 address are written.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&from)[sizeof(sockaddr_in)], 0xAB);
}

TEST(UtilsNetSocket, ReceiveWithoutPacketInfoLeavesDestinationUnchanged) {
  Utils::SocketHandle receiver = boundUdp(AF_INET);
  Utils::SocketHandle sender = boundUdp(AF_INET);
  ASSERT_TRUE(receiver.isValid() && sender.isValid());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = receiver.localPort();
  ASSERT_EQ(sendto(sender.handle, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 1);
  ASSERT_TRUE(readable(receiver.handle));
  char buffer[16];
  sockaddr_storage to;
  std::memset(&to, 0xAB, sizeof(to));
  const sockaddr_storage before = to;
  // Packet info was never enabled here, so the destination buffer must stay byte-for-byte as it
  // was. A null source pointer is accepted.
  EXPECT_EQ(Utils::receiveWithPacketInfo(receiver.handle, buffer, sizeof(buffer), 0, nullptr, &to), 1);
  EXPECT_EQ(std::memcmp(&to, &before, sizeof(to)), 0);
  // Nothing waiting: the error is reported.
  EXPECT_EQ(Utils::receiveWithPacketInfo(receiver.handle, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, &to),
            -1);
  // With MSG_DONTWAIT and nothing queued the call returns -1, and lastSocketError gives EAGAIN.
  EXPECT_EQ(Utils::lastSocketError(), EAGAIN);
}

// The TTL (hop limit) a datagram arrived with, as the sender set it; -1 when not asked.
TEST(UtilsNetSocket, ReceiveReportsTheHopLimitWhenAsked) {
  // For TTLs 255 and 7, the receiver asks for hop-limit info and the sender sets that TTL, for
  // both families. For 0 neither happens, so -1 is expected.
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !ipv6LoopbackWorks()) continue;
    for (int ttl : {255, 7, 0}) {
      SCOPED_TRACE("family " + std::to_string(family) + " ttl " + std::to_string(ttl));
      Utils::SocketHandle receiver = boundUdp(family);
      Utils::SocketHandle sender = boundUdp(family);
      ASSERT_TRUE(receiver.isValid() && sender.isValid());
      if (ttl != 0) {
        ASSERT_TRUE(Utils::enableHopLimitInfo(receiver.handle));
        ASSERT_EQ(Utils::setSocketTtl(sender.handle, ttl), 0);
      }
      sockaddr_storage target{};
      socklen_t length = sizeof(target);
      // The target comes from getsockname, so the same code serves both families.
      ASSERT_EQ(getsockname(receiver.handle, reinterpret_cast<sockaddr*>(&target), &length), 0);
      ASSERT_EQ(sendto(sender.handle, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), length), 1);
      ASSERT_TRUE(readable(receiver.handle));
      char buffer[16];
      // Preset so that -1 shows the call wrote the value.
      int hopLimit = 12345;
      EXPECT_EQ(Utils::receiveWithPacketInfo(receiver.handle, buffer, sizeof(buffer), 0, nullptr, nullptr, &hopLimit),
                1);
      EXPECT_EQ(hopLimit, ttl == 0 ? -1 : ttl);
    }
  }
  // Enabling hop-limit info on an invalid descriptor reports false.
  EXPECT_FALSE(Utils::enableHopLimitInfo(-1));
}

TEST(UtilsNetSocket, ReceiveReportsFullIpv6SourceAndDestination) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loop-back here";
  Utils::SocketHandle receiver = boundUdp(AF_INET6);
  Utils::SocketHandle sender = boundUdp(AF_INET6);
  ASSERT_TRUE(receiver.isValid() && sender.isValid());
  ASSERT_TRUE(Utils::enablePacketInfo(receiver.handle));

  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_addr = in6addr_loopback;
  target.sin6_port = receiver.localPort();
  ASSERT_EQ(sendto(sender.handle, "abc", 3, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 3);
  ASSERT_TRUE(readable(receiver.handle));

  char buffer[64];
  sockaddr_storage from;
  sockaddr_storage to;
  std::memset(&from, 0xAB, sizeof(from));
  std::memset(&to, 0xAB, sizeof(to));
  ASSERT_EQ(Utils::receiveWithPacketInfo(receiver.handle, buffer, sizeof(buffer), 0, &from, &to), 3);

  sockaddr_in6 senderAddress{};
  socklen_t length = sizeof(senderAddress);
  ASSERT_EQ(getsockname(sender.handle, reinterpret_cast<sockaddr*>(&senderAddress), &length), 0);
  // The sender's whole sockaddr_in6 must match, port, flow info and scope id included.
  EXPECT_EQ(std::memcmp(&from, &senderAddress, sizeof(sockaddr_in6)), 0);
  // IPv6 text puts a '.' between the address and the port, here 0.
  EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<sockaddr*>(&to)), "::1.0");
  sockaddr_in6 expectedTo{};
  expectedTo.sin6_family = AF_INET6;
  expectedTo.sin6_addr = in6addr_loopback;
  // The destination has the family and loop-back address, with zero port, flow info and scope id.
  EXPECT_EQ(std::memcmp(&to, &expectedTo, sizeof(sockaddr_in6)), 0);
}

}  // namespace
