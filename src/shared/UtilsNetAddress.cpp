// Address texts, classification and resolution of configured addresses.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "shared/AsyncAddressResolver.h"
#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace Utils {

namespace {

constexpr const char* kTagIp = "IP";
// 250 polls spaced 10 ms apart bound a name lookup to about 2.5 seconds.
constexpr int kResolvePolls = 250;
constexpr auto kResolvePollInterval = std::chrono::milliseconds(10);

// True when [text, text + length] and the area of *out share a byte.
bool overlaps(const char* text, size_t length, const sockaddr_storage* out) {
  const auto* begin = reinterpret_cast<const char*>(out);
  const auto* end = begin + sizeof(*out);
  std::less<const char*> before;
  // std::less gives a total order even for pointers into unrelated objects, where a plain < is
  // unspecified; the + 1 counts the terminator, which is read too.
  return before(text, end) && before(begin, text + length + 1);
}

int writeIpv4(const in_addr& address, int port, sockaddr_storage* out) {
  // Zeroing first leaves no bytes of an earlier address anywhere in *out, sin_zero included.
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  v4->sin_addr = address;
  return static_cast<int>(sizeof(sockaddr_in));
}

int writeIpv6(const in6_addr& address, uint32_t scopeId, int port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  v6->sin6_addr = address;
  v6->sin6_scope_id = scopeId;
  return static_cast<int>(sizeof(sockaddr_in6));
}

// Resolves a name within the poll budget; the first acceptable address of the
// resolver's order written to *out, or -1.
int resolveName(const char* host, int port, sockaddr_storage* out, int wantedFamily) {
  std::vector<int> families;
  // Family 0 means any, so both families are asked for; the first acceptable entry of the
  // resolver's answer wins, not this list's order.
  if (wantedFamily != 0) {
    families.push_back(wantedFamily);
  } else {
    families = {AF_INET, AF_INET6};
  }
  RefPtr<AsyncAddressResolver> resolver = AsyncAddressResolver::start(host, families);
  std::vector<sockaddr_storage> found;
  int32_t state = AsyncAddressResolver::rsPending;
  // Each pending poll sleeps 10 ms, and the loop leaves as soon as the state is anything but
  // pending.
  for (int i = 0; i < kResolvePolls; i++) {
    state = resolver->poll(found);
    if (state != AsyncAddressResolver::rsPending) break;
    std::this_thread::sleep_for(kResolvePollInterval);
  }
  // A lookup still running keeps its own reference and frees itself when it ends.
  resolver.reset();
  // A lookup that failed, or is still pending once the budget is spent, counts as a failure.
  if (state != AsyncAddressResolver::rsResolved) return -1;

  for (const sockaddr_storage& address : found) {
    const int family = address.ss_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Entries of a family not asked for are skipped, so with wantedFamily AF_INET6 an IPv4 answer
    // never comes back.
    if (wantedFamily != 0 && family != wantedFamily) continue;
    if (family == AF_INET) {
      return writeIpv4(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, port, out);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // The resolver's scope id is kept, so a link-local answer stays tied to its interface.
    return writeIpv6(v6->sin6_addr, v6->sin6_scope_id, port, out);
  }
  return -1;
}

}  // namespace

std::string socketAddressToText(const sockaddr* address) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  // Eight spare bytes hold the separator, a port of up to five digits and the terminator.
  char result[INET6_ADDRSTRLEN + 8];
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return "";
    std::snprintf(result, sizeof(result), "%s:%d", text, ntohs(v4->sin_port));
    return result;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return "";
    // IPv6 puts "." before the port so the address's own colons stay unambiguous, e.g.
    // "fe80::1.443".
    std::snprintf(result, sizeof(result), "%s.%d", text, ntohs(v6->sin6_port));
    return result;
  }
  return "";
}

std::string getPeerAddressText(int s) {
  sockaddr_storage address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return socketAddressToText(reinterpret_cast<const sockaddr*>(&address));
}

int getSocketFamily(int s) {
  sockaddr_storage address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // The length check makes sure the system filled a whole address of that family before it is
  // reported as one.
  if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) return AF_INET;
  if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) return AF_INET6;
  return 0;
}

int addressFamilyOf(const char* text) {
  if (text == nullptr) return -1;
  // An in6_addr is large enough for either family, so one buffer serves both attempts.
  in6_addr buffer;
  if (inet_pton(AF_INET, text, &buffer) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text, &buffer) == 1) return AF_INET6;
  return -1;
}

int classifyAddress(const char* text) {
  if (text == nullptr) return acNotAnAddress;
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    const uint8_t first = reinterpret_cast<const uint8_t*>(&v4.s_addr)[0];
    return (first >= 224 && first <= 239) ? acIpv4Multicast : acIpv4Unicast;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    return v6.s6_addr[0] == 0xFF ? acIpv6Multicast : acIpv6NotMulticast;
  }
  return acNotAnAddress;
}

int resolveAddress(const char* host, int port, sockaddr_storage* out, int wantedFamily) {
  if (out == nullptr || host == nullptr) {
    ZT_LOG_E(kTagIp, "failed to resolve address '%s'", host != nullptr ? host : "");
    return -1;
  }
  // The text is used whole or not at all: a shortened name would resolve to some
  // other host.
  const size_t length = strnlen(host, kMaxHostTextLength + 1);
  if (length > kMaxHostTextLength) {
    ZT_LOG_E(kTagIp, "failed to resolve address '%.64s...': host text longer than %zu characters",
             host, kMaxHostTextLength);
    return -1;
  }
  // Writing the answer would overwrite the very text being resolved.
  if (overlaps(host, length, out)) {
    ZT_LOG_E(kTagIp, "failed to resolve address: host text lies inside the address area it is "
                     "to be written to");
    return -1;
  }
  if (port < 0 || port > 65535) {
    ZT_LOG_E(kTagIp, "failed to resolve address '%s': port %d out of range", host, port);
    return -1;
  }
  // From here on only this copy is read.
  const std::string text(host, length);

  int answer = -1;
  in_addr v4;
  in6_addr v6;
  // Literals are tried before names, IPv4 first, and wantedFamily does not apply to them; an IPv6
  // literal gets scope 0.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    answer = writeIpv4(v4, port, out);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    answer = writeIpv6(v6, 0, port, out);
  } else if (!text.empty()) {
    answer = resolveName(text.c_str(), port, out, wantedFamily);
  }
  if (answer < 0) ZT_LOG_E(kTagIp, "failed to resolve address '%s'", text.c_str());
  return answer;
}

std::string getHostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so name stays terminated even when
  // the host name is cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace Utils
