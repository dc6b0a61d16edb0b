/*
 * Checks the address helpers in UtilsNet. It covers classifying literal texts, resolving a host
 * and port into a sockaddr_storage, turning addresses back into text, and reading the family, peer
 * and host name from sockets and the system. resolveAddress answers the length it wrote, or -1.
 * The refusal tests prefill the area with 0xAB and compare it afterwards to show that a failure
 * writes nothing, and they read the error lines through a CapturingLogger held for the test. The
 * last tests use real sockets, connecting a client to a loopback listener to get peer addresses.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shared/UtilsNet.h"
#include "support/CapturingLogger.h"

namespace {

// family is -1 for a text that is not a literal; kind is one of the Utils address class constants.
struct AddressCase {
  const char* text;
  int family;
  int kind;
};

// Literals of every kind the router meets, and texts that only look like them.
const AddressCase kAddressCases[] = {
    {"127.0.0.1", AF_INET, Utils::acIpv4Unicast},
    {"0.0.0.0", AF_INET, Utils::acIpv4Unicast},
    {"169.254.1.1", AF_INET, Utils::acIpv4Unicast},
    {"223.255.255.255", AF_INET, Utils::acIpv4Unicast},
    {"224.0.0.0", AF_INET, Utils::acIpv4Multicast},
    {"239.255.255.250", AF_INET, Utils::acIpv4Multicast},
    {"240.0.0.1", AF_INET, Utils::acIpv4Unicast},
    {"255.255.255.255", AF_INET, Utils::acIpv4Unicast},
    {"::1", AF_INET6, Utils::acIpv6NotMulticast},
    {"::", AF_INET6, Utils::acIpv6NotMulticast},
    {"fe80::1", AF_INET6, Utils::acIpv6NotMulticast},
    {"::ffff:224.0.0.1", AF_INET6, Utils::acIpv6NotMulticast},
    {"::ffff:127.0.0.1", AF_INET6, Utils::acIpv6NotMulticast},
    {"fd00::2", AF_INET6, Utils::acIpv6NotMulticast},
    {"ff02::fb", AF_INET6, Utils::acIpv6Multicast},
    {"FF05::1:3", AF_INET6, Utils::acIpv6Multicast},
    {"localhost", -1, Utils::acNotAnAddress},
    {"", -1, Utils::acNotAnAddress},
    {"1.2.3", -1, Utils::acNotAnAddress},
    {"256.1.1.1", -1, Utils::acNotAnAddress},
    {" 127.0.0.1", -1, Utils::acNotAnAddress},
    {"127.0.0.1:80", -1, Utils::acNotAnAddress},
    {"fe80::1%lo", -1, Utils::acNotAnAddress},
    {"[::1]", -1, Utils::acNotAnAddress},
    {"gggg::1", -1, Utils::acNotAnAddress},
};

TEST(UtilsNetAddress, FamilyAndClassOfAddressTexts) {
  for (const AddressCase& c : kAddressCases) {
    EXPECT_EQ(Utils::addressFamilyOf(c.text), c.family) << "'" << c.text << "'";
    EXPECT_EQ(Utils::classifyAddress(c.text), c.kind) << "'" << c.text << "'";
  }
  EXPECT_EQ(Utils::addressFamilyOf(nullptr), -1);
  EXPECT_EQ(Utils::classifyAddress(nullptr), Utils::acNotAnAddress);
}

struct TextCase {
  const char* host;
  int port;
  int length;
  const char* text;
};

// IPv4 prints as address:port and IPv6 as address.port, with a dot before the port. IPv6 prints
// back in lower case, as the "FF02::FB" row shows.
const TextCase kTextCases[] = {
    {"127.0.0.1", 1900, sizeof(sockaddr_in), "127.0.0.1:1900"},
    {"0.0.0.0", 65535, sizeof(sockaddr_in), "0.0.0.0:65535"},
    {"239.255.255.250", 0, sizeof(sockaddr_in), "239.255.255.250:0"},
    {"::1", 7443, sizeof(sockaddr_in6), "::1.7443"},
    {"::", 1, sizeof(sockaddr_in6), "::.1"},
    {"fe80::1", 80, sizeof(sockaddr_in6), "fe80::1.80"},
    {"::ffff:10.1.2.3", 5353, sizeof(sockaddr_in6), "::ffff:10.1.2.3.5353"},
    {"FF02::FB", 5353, sizeof(sockaddr_in6), "ff02::fb.5353"},
};

TEST(UtilsNetAddress, LiteralsResolveToThemselvesAndFormatBack) {
  for (const TextCase& c : kTextCases) {
    sockaddr_storage out;
    std::memset(&out, 0xAB, sizeof(out));
    // Family 0 accepts either family. The answer is the length written: 16 for IPv4 or
    // sizeof(sockaddr_in6) for IPv6.
    ASSERT_EQ(Utils::resolveAddress(c.host, c.port, &out, 0), c.length) << c.host;
    EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&out)), c.text);
    const uint16_t port = c.length == sizeof(sockaddr_in)
                              ? reinterpret_cast<const sockaddr_in*>(&out)->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(&out)->sin6_port;
    EXPECT_EQ(port, htons(static_cast<uint16_t>(c.port))) << c.host;
    if (c.length == sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&out);
      // flowinfo and the scope id must be zeroed rather than left holding the 0xAB fill.
      EXPECT_EQ(v6->sin6_flowinfo, 0u);
      EXPECT_EQ(v6->sin6_scope_id, 0u);
    }
  }
}

TEST(UtilsNetAddress, ResolvedIpv4HasPortInNetworkOrder) {
  sockaddr_storage out;
  ASSERT_EQ(Utils::resolveAddress("127.0.0.1", 1900, &out, AF_INET), 16);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&out);
  EXPECT_EQ(v4->sin_family, AF_INET);
  const auto* portBytes = reinterpret_cast<const uint8_t*>(&v4->sin_port);
  // 1900 is 0x076C, so in network order the high byte 0x07 comes first.
  EXPECT_EQ(portBytes[0], 0x07);
  EXPECT_EQ(portBytes[1], 0x6C);
  EXPECT_EQ(v4->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(UtilsNetAddress, LiteralIsUsedWhateverTheWantedFamily) {
  sockaddr_storage out;
  // A literal keeps its own family, so asking for AF_INET with "::1" still yields an IPv6 address.
  EXPECT_EQ(Utils::resolveAddress("::1", 80, &out, AF_INET), static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(out.ss_family, AF_INET6);
  EXPECT_EQ(Utils::resolveAddress("127.0.0.1", 80, &out, AF_INET6), static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(out.ss_family, AF_INET);
}

TEST(UtilsNetAddress, LocalhostResolvesByName) {
  sockaddr_storage out;
  ASSERT_EQ(Utils::resolveAddress("localhost", 8080, &out, AF_INET), 16);
  EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&out)), "127.0.0.1:8080");
}

TEST(UtilsNetAddress, NameThatDoesNotResolveFailsWithinItsBudget) {
  CapturingLogger log;
  sockaddr_storage out;
  std::memset(&out, 0xAB, sizeof(out));
  sockaddr_storage before = out;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Utils::resolveAddress("zentrail-test.invalid", 443, &out, 0), -1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // 250 polls of 10 ms; generous room for a loaded machine, but no DNS time-outs.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  EXPECT_TRUE(log.contains("E/IP: failed to resolve address 'zentrail-test.invalid'"));
  // A failed lookup leaves the prefilled area byte for byte as it was.
  EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
}

TEST(UtilsNetAddress, RefusedInputsLogAndLeaveTheAreaUntouched) {
  CapturingLogger log;
  sockaddr_storage out;
  std::memset(&out, 0xAB, sizeof(out));
  const sockaddr_storage before = out;
  // A null host, an empty host, ports -1 and 65536, and a null output area each fail and log once,
  // giving the count of 5. The accepted port range is 0 to 65535.
  EXPECT_EQ(Utils::resolveAddress(nullptr, 80, &out, 0), -1);
  EXPECT_EQ(Utils::resolveAddress("", 80, &out, 0), -1);
  EXPECT_EQ(Utils::resolveAddress("127.0.0.1", -1, &out, 0), -1);
  EXPECT_EQ(Utils::resolveAddress("127.0.0.1", 65536, &out, 0), -1);
  EXPECT_EQ(Utils::resolveAddress("127.0.0.1", 80, nullptr, 0), -1);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
  EXPECT_EQ(log.count("E/IP: failed to resolve address"), 5u);
}

// The host text used to be copied into a 64-character buffer, so a longer name was
// looked up cut short: some other host, or a wrong error.
TEST(UtilsNetAddress, ResolveAddressNeverTruncatesHostName) {
  CapturingLogger log;
  // 100 characters, under the reserved TLD that never resolves.
  const std::string name = std::string(40, 'a') + "." + std::string(51, 'b') + ".invalid";
  ASSERT_EQ(name.size(), 100u);
  sockaddr_storage out;
  EXPECT_EQ(Utils::resolveAddress(name.c_str(), 80, &out, 0), -1);
  // The whole name reached the lookup and the log.
  EXPECT_TRUE(log.contains("failed to resolve address '" + name + "'"));
}

TEST(UtilsNetAddress, ResolveAddressRefusesOverLongHostText) {
  CapturingLogger log;
  // A literal followed by junk past the limit: cut anywhere it must not become usable.
  const std::string text = "127.0.0.1" + std::string(Utils::kMaxHostTextLength, '0');
  sockaddr_storage out;
  std::memset(&out, 0xAB, sizeof(out));
  const sockaddr_storage before = out;
  // The text is kMaxHostTextLength characters plus the nine of the literal, so it is refused
  // before any lookup and nothing is written.
  EXPECT_EQ(Utils::resolveAddress(text.c_str(), 80, &out, 0), -1);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
  EXPECT_TRUE(log.contains("host text longer than 253 characters"));
  // The limit itself is still looked up (and fails as an unknown name, not as too long).
  log.clear();
  std::string longest(Utils::kMaxHostTextLength - 8, 'a');
  // A dot at every 61st index keeps each label at 60 characters, below the 63 a DNS label allows.
  // Adding ".invalid" then brings the text to exactly the limit.
  for (size_t i = 60; i < longest.size(); i += 61) longest[i] = '.';
  longest += ".invalid";
  ASSERT_EQ(longest.size(), Utils::kMaxHostTextLength);
  EXPECT_EQ(Utils::resolveAddress(longest.c_str(), 80, &out, 0), -1);
  EXPECT_TRUE(log.contains("failed to resolve address '" + longest + "'"));
  EXPECT_FALSE(log.contains("longer than"));
}

// The text to resolve living inside the area the answer is written to.
TEST(UtilsNetAddress, ResolveAddressRefusesSelfReferringHostText) {
  CapturingLogger log;
  sockaddr_storage area;
  std::memset(&area, 0, sizeof(area));
  char* inside = reinterpret_cast<char*>(&area) + 4;
  std::strcpy(inside, "127.0.0.1");
  // The text starts 4 bytes into the area, so writing the answer would overwrite the name being
  // read. The call refuses, and the text stays intact.
  EXPECT_EQ(Utils::resolveAddress(inside, 80, &area, 0), -1);
  EXPECT_STREQ(inside, "127.0.0.1");
  EXPECT_TRUE(log.contains("host text lies inside"));
}

TEST(UtilsNetAddress, SocketAddressToTextRefusesOtherFamilies) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/x");
  // Only AF_INET and AF_INET6 are formatted; AF_UNIX, AF_UNSPEC and null give an empty string.
  EXPECT_EQ(Utils::socketAddressToText(reinterpret_cast<const sockaddr*>(&local)), "");
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  EXPECT_EQ(Utils::socketAddressToText(&unspecified), "");
  EXPECT_EQ(Utils::socketAddressToText(nullptr), "");
}

TEST(UtilsNetAddress, SocketFamilyOfRealSockets) {
  Utils::SocketHandle v4(Utils::openSocket(AF_INET, SOCK_DGRAM));
  Utils::SocketHandle v6(Utils::openSocket(AF_INET6, SOCK_STREAM));
  Utils::SocketHandle local(Utils::openSocket(AF_UNIX, SOCK_STREAM));
  ASSERT_TRUE(v4.isValid() && v6.isValid() && local.isValid());
  EXPECT_EQ(Utils::getSocketFamily(v4.handle), AF_INET);
  EXPECT_EQ(Utils::getSocketFamily(v6.handle), AF_INET6);
  // 0 stands for a family other than IPv4 or IPv6, and also for the invalid handle -1.
  EXPECT_EQ(Utils::getSocketFamily(local.handle), 0);
  EXPECT_EQ(Utils::getSocketFamily(-1), 0);
}

TEST(UtilsNetAddress, PeerAddressTextOfConnectedLoopbackSocket) {
  Utils::SocketHandle listener(Utils::openSocket(AF_INET, SOCK_STREAM));
  ASSERT_TRUE(listener.isValid());
  sockaddr_storage address;
  // Port 0 lets the kernel pick a free port. localPort() gives it back in network order, so it
  // goes straight into sin_port.
  ASSERT_EQ(Utils::resolveAddress("127.0.0.1", 0, &address, 0), 16);
  ASSERT_EQ(bind(listener.handle, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(listener.handle, 1), 0);
  reinterpret_cast<sockaddr_in*>(&address)->sin_port = listener.localPort();

  Utils::SocketHandle client(Utils::openSocket(AF_INET, SOCK_STREAM));
  // Before connect the client has no peer, so the text is empty.
  EXPECT_EQ(Utils::getPeerAddressText(client.handle), "");
  ASSERT_EQ(connect(client.handle, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  Utils::SocketHandle accepted(accept4(listener.handle, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.isValid());

  // Each side's peer is the other side's local address: the client sees the listener's port and
  // the accepted socket sees the client's.
  EXPECT_EQ(Utils::getPeerAddressText(client.handle),
            "127.0.0.1:" + std::to_string(ntohs(listener.localPort())));
  EXPECT_EQ(Utils::getPeerAddressText(accepted.handle),
            "127.0.0.1:" + std::to_string(ntohs(client.localPort())));
  EXPECT_EQ(Utils::getPeerAddressText(-1), "");
}

TEST(UtilsNetAddress, HostNameIsTheSystemOne) {
  char expected[256] = {};
  // The array is zeroed and one byte is held back, so the name ends with a NUL even if gethostname
  // cuts it.
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(Utils::getHostName(), expected);
}

}  // namespace
