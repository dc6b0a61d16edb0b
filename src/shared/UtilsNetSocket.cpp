// Socket ownership, creation and options: reuse, TTL, transmit priority, packet and
// hop-limit information; receiving with them, sending over one link.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace Utils {

namespace {

constexpr const char* kTagTtl = "TTL";
constexpr const char* kTagQos = "QOS";

// Answers setsockopt's own result: 0 on success, -1 with errno set on failure.
int setIntOption(int s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof(value));
}

// Answers 0 when the type cannot be read; 0 matches no socket type, so a failed query counts as a
// non-stream socket where the result is compared with SOCK_STREAM.
int socketType(int s) {
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return 0;
  return type;
}

}  // namespace

// ---- SocketHandle -------------------------------------------------------------------

SocketHandle::SocketHandle(SocketHandle&& other) noexcept
    : handle(std::exchange(other.handle, kInvalidSocket)),
      cachedLocalPort_(std::exchange(other.cachedLocalPort_, 0)) {}

// The self check matters: close() would otherwise release the very descriptor about to be taken
// over.
SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle = std::exchange(other.handle, kInvalidSocket);
    cachedLocalPort_ = std::exchange(other.cachedLocalPort_, 0);
  }
  return *this;
}

// Clears the cached port too, so a reused handle asks the system again in localPort().
void SocketHandle::close() {
  if (handle != kInvalidSocket) ::close(handle);
  handle = kInvalidSocket;
  cachedLocalPort_ = 0;
}

void SocketHandle::reset(int s) {
  close();
  handle = s;
}

// Caches the port field exactly as getsockname filled it; 0 doubles as "not cached", so an unbound
// socket is asked again on every call, and families other than IPv4 and IPv6 answer 0.
uint16_t SocketHandle::localPort() {
  if (cachedLocalPort_ != 0) return cachedLocalPort_;
  if (handle == kInvalidSocket) return 0;
  sockaddr_storage address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    cachedLocalPort_ = reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
  } else if (address.ss_family == AF_INET6) {
    cachedLocalPort_ = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
  }
  return cachedLocalPort_;
}

// ---- Creation and options --------------------------------------------------------------

int openSocket(int family, int type, int protocol, bool dualStack) {
  const int s = socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return kInvalidSocket;
  // The system default for IPV6_V6ONLY is a sysctl; never depend on it.
  if (family == AF_INET6 && setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? 0 : 1) != 0) {
    // errno is saved across close() so the caller sees the setsockopt failure rather than whatever
    // close leaves behind.
    const int error = errno;
    ::close(s);
    errno = error;
    return kInvalidSocket;
  }
  return s;
}

bool setReuseAddress(int s, bool on) { return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0) == 0; }

// A ttl below 1 is ignored and reports success without touching the socket; otherwise the answer
// is setsockopt's, or -1 for a family that is neither IPv4 nor IPv6.
int setSocketTtl(int s, int ttl) {
  if (ttl < 1) return 0;
  switch (getSocketFamily(s)) {
    case AF_INET: {
      const int rc = setIntOption(s, IPPROTO_IP, IP_TTL, ttl);
      if (rc != 0) {
        ZT_LOG_W(kTagTtl, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
        return rc;
      }
      ZT_LOG_D(kTagTtl, "[IP_TTL] set socket ttl to %d", ttl);
      return 0;
    }
    case AF_INET6: {
      const int rc = setIntOption(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
      if (rc != 0) {
        // The failure is logged only for non-stream sockets, but returned either way.
        if (socketType(s) != SOCK_STREAM) {
          ZT_LOG_W(kTagTtl, "[IPV6_UNICAST_HOPS] setting socket hop limit to %d failed with error, rc=%d",
                   ttl, rc);
        }
        return rc;
      }
      ZT_LOG_D(kTagTtl, "[IPV6_UNICAST_HOPS] set socket hop limit to %d", ttl);
      return 0;
    }
    default:
      return -1;
  }
}

int transmitPriorityTos(int priority) {
  // The byte is the DSCP shifted past the two ECN bits.
  constexpr int kDscpControl = 38;    // AF43
  constexpr int kDscpVoice = 46;      // EF
  // Priority 0 gives 0, priority 1 gives 38 << 2 = 152, and every other value, negative ones
  // included, gives 46 << 2 = 184.
  switch (priority) {
    case 0: return 0;
    case 1: return kDscpControl << 2;
    default: return kDscpVoice << 2;
  }
}

// Failures are only logged at debug level and the answer is 0 in every case; any family other than
// IPv4 takes the IPv6 path.
int setSocketTransmitPriority(int s, int priority) {
  const int tos = transmitPriorityTos(priority);
  if (getSocketFamily(s) == AF_INET) {
    const int rc = setIntOption(s, IPPROTO_IP, IP_TOS, tos);
    if (rc == 0) {
      ZT_LOG_D(kTagQos, "[IP_TOS] set ip tos to %d", tos);
    } else {
      ZT_LOG_D(kTagQos, "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
    }
    return 0;
  }
  int rc = setIntOption(s, IPPROTO_IPV6, IPV6_TCLASS, tos);
  if (rc == 0) {
    ZT_LOG_D(kTagQos, "[IPV6_TCLASS] set ip tos to %d", tos);
  } else {
    ZT_LOG_D(kTagQos, "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
  }
  rc = setIntOption(s, IPPROTO_IPV6, IPV6_RECVTCLASS, tos);
  if (rc == 0) {
    ZT_LOG_D(kTagQos, "[IPV6_RECVTCLASS] set ip tos to %d", tos);
  } else {
    ZT_LOG_D(kTagQos, "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos,
             rc);
  }
  return 0;
}

// Makes the kernel attach each datagram's destination address, which receiveWithPacketInfo copies
// into its to argument.
bool enablePacketInfo(int s) {
  switch (getSocketFamily(s)) {
    case AF_INET: return setIntOption(s, IPPROTO_IP, IP_PKTINFO, 1) == 0;
    case AF_INET6: return setIntOption(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) == 0;
    default: return false;
  }
}

// Makes the kernel attach the received TTL or hop limit, which receiveWithPacketInfo copies into
// hopLimit.
bool enableHopLimitInfo(int s) {
  switch (getSocketFamily(s)) {
    case AF_INET: return setIntOption(s, IPPROTO_IP, IP_RECVTTL, 1) == 0;
    case AF_INET6: return setIntOption(s, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) == 0;
    default: return false;
  }
}

// ---- Receiving -----------------------------------------------------------------------

int receiveWithPacketInfo(int s, void* buffer, int length, int flags, sockaddr_storage* from,
                          sockaddr_storage* to, int* hopLimit) {
  // A null buffer is allowed only with length 0; a negative length fails with EINVAL before any
  // read.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage source;
  std::memset(&source, 0, sizeof(source));
  // One buffer holds every control message of the datagram, packet info and hop limit together.
  alignas(cmsghdr) unsigned char control[1024];
  iovec data{buffer, static_cast<size_t>(length)};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof(source);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);

  ssize_t received;
  // Interrupted reads are retried, so EINTR never reaches the caller.
  do {
    received = recvmsg(s, &message, flags);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return -1;

  if (from != nullptr) {
    // from is written only for IPv4 and IPv6 sources, and only as many bytes as that address type
    // has; otherwise it keeps its old contents.
    if (source.ss_family == AF_INET) {
      std::memcpy(from, &source, sizeof(sockaddr_in));
    } else if (source.ss_family == AF_INET6) {
      std::memcpy(from, &source, sizeof(sockaddr_in6));
    }
  }

  // -1 stays when no TTL or hop-limit message arrived, for example when enableHopLimitInfo was
  // never called.
  if (hopLimit != nullptr) *hopLimit = -1;
  bool toFound = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    const bool v4 = header->cmsg_level == IPPROTO_IP;
    const bool v6 = header->cmsg_level == IPPROTO_IPV6;
    // The length check keeps the copy inside the message; a hop-limit message is consumed here and
    // never tested as packet info.
    if (hopLimit != nullptr && ((v4 && header->cmsg_type == IP_TTL) || (v6 && header->cmsg_type == IPV6_HOPLIMIT)) &&
        header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(hopLimit, CMSG_DATA(header), sizeof(int));
      continue;
    }
    // Only the first packet-info message fills to; to keeps its old contents when none arrives.
    if (to == nullptr || toFound) continue;
    if (v4 && header->cmsg_type == IP_PKTINFO && header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      // Only family and address are set; the port, and for IPv6 the scope, stay zero.
      std::memset(to, 0, sizeof(*to));
      auto* address = reinterpret_cast<sockaddr_in*>(to);
      address->sin_family = AF_INET;
      address->sin_addr = info.ipi_addr;
      toFound = true;
    } else if (v6 && header->cmsg_type == IPV6_PKTINFO && header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      std::memset(to, 0, sizeof(*to));
      auto* address = reinterpret_cast<sockaddr_in6*>(to);
      address->sin6_family = AF_INET6;
      address->sin6_addr = info.ipi6_addr;
      toFound = true;
    }
  }
  return static_cast<int>(received);
}

// ---- Sending ---------------------------------------------------------------------------

namespace {

// Writes one control message holding `info` at the start of `control`; answers the
// space it takes.
template <typename Info>
size_t putControlMessage(unsigned char* control, int level, int type, const Info& info) {
  // control must be aligned for cmsghdr and hold CMSG_SPACE(sizeof(info)) bytes; CMSG_LEN counts
  // header and data without trailing padding, while the answer includes it, as msg_controllen
  // needs.
  auto* header = reinterpret_cast<cmsghdr*>(control);
  header->cmsg_level = level;
  header->cmsg_type = type;
  header->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  return CMSG_SPACE(sizeof(info));
}

}  // namespace

ssize_t sendOnLink(int s, const void* data, size_t length, int flags, const sockaddr* to, uint32_t interfaceIndex) {
  // A null destination is treated as family AF_UNSPEC; whenever socketAddressLength answers 0 the
  // send fails with EAFNOSUPPORT.
  const int family = to != nullptr ? to->sa_family : AF_UNSPEC;
  const socklen_t toLength = socketAddressLength(family);
  if (toLength == 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Sized for the larger in6_pktinfo, so either family's message fits.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  iovec part{const_cast<void*>(data), length};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = toLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Index 0 sends with no control message; any family other than AF_INET that passed the length
  // check gets an IPv6 packet-info message.
  if (interfaceIndex != 0) {
    // The interface alone; the source address is left to the system (zero).
    message.msg_control = control;
    if (family == AF_INET) {
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(interfaceIndex);
      message.msg_controllen = putControlMessage(control, IPPROTO_IP, IP_PKTINFO, info);
    } else {
      in6_pktinfo info{};
      info.ipi6_ifindex = interfaceIndex;
      message.msg_controllen = putControlMessage(control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  ssize_t sent;
  do {
    // MSG_DONTROUTE is always added, so the datagram reaches only directly connected hosts;
    // interrupted sends are retried.
    sent = sendmsg(s, &message, flags | MSG_DONTROUTE);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// The calling thread's errno, so it must be read before any other call can change it.
int lastSocketError() { return errno; }

}  // namespace Utils
