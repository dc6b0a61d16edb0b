// The mDNS responder on the loop-back interface of a network namespace of the test's
// own: the announcement interval (in 64 bits), answers to multicast and unicast
// questions, each sent from port 5353, and the queries it must not answer or answer
// only once (no amplification, no reflection). On a veth link to another host: which
// queriers of that link it answers.

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/MdnsManager.h"
#include "shared/Platform.h"
#include "shared/ThreadsafeObjectPool.h"
#include "support/CapturingLogger.h"
#include "support/EventLoopThread.h"
#include "support/NetworkNamespace.h"
#include "support/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Loop = EventLoopThread;

// Real pooled packets, counted.
class CountingAllocator : public IPooledPacket::IAllocator {
 public:
  PooledPacketPtr allocatePacket(int kind) override {
    if (kind != IPooledPacket::kKindBlob || refuse) return nullptr;
    ++handedOut;
    return PooledPacketPtr(pool_.acquire());
  }
  std::atomic<int> handedOut{0};
  std::atomic<bool> refuse{false};

 private:
  BlobPacketPool pool_;
};

// Sends `bytes` whole to the mDNS group (224.0.0.251, port 5353) from socket `fd`.
bool sendToMdnsGroup(int fd, const Bytes& bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &target.sin_addr);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
         static_cast<ssize_t>(bytes.size());
}

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool bindTo(uint16_t port, bool joinMdns) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    if (!joinMdns) return true;
    ip_mreqn request{};
    inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
    request.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
  }
  // Sends from an address that is on no interface here, as a forger would.
  bool bindForeign(const char* address) {
    const int on = 1;
    if (setsockopt(fd_, SOL_IP, IP_TRANSPARENT, &on, sizeof(on)) != 0) return false;
    if (setsockopt(fd_, SOL_IP, IP_FREEBIND, &on, sizeof(on)) != 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    return bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  bool sendToGroup(const Bytes& bytes) const { return sendToMdnsGroup(fd_, bytes); }
  // The next response (QR bit set) and its source port; queries are passed over, and
  // responses with another id when `id` is given.
  std::optional<std::pair<Bytes, uint16_t>> nextResponse(int timeoutMs = 20000,
                                                         std::optional<uint16_t> id = std::nullopt) const {
    for (int i = 0; i < 16; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      Bytes bytes(2048);
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      bytes.resize(static_cast<size_t>(n));
      if (id && (bytes[0] << 8 | bytes[1]) != *id) continue;
      if ((bytes[2] & 0x80) != 0) return std::make_pair(bytes, ntohs(from.sin_port));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

Bytes question(const std::string& name, uint16_t type, uint16_t cls, uint16_t id) {
  Bytes b{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : Dns::splitLabels(name)) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
  for (uint16_t v : {type, cls}) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

// A query of `copies` questions for one name: the first written out, each repeat a
// two-byte pointer to it.
Bytes repeatedQuestion(const std::string& name, uint16_t type, uint16_t cls, uint16_t id, uint16_t copies,
                       uint16_t flags = 0) {
  Bytes b = question(name, type, cls, id);
  b[2] = static_cast<uint8_t>(flags >> 8);
  b[3] = static_cast<uint8_t>(flags);
  b[4] = static_cast<uint8_t>(copies >> 8);
  b[5] = static_cast<uint8_t>(copies);
  for (uint16_t i = 1; i < copies; ++i) {
    b.insert(b.end(), {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                       static_cast<uint8_t>(cls >> 8), static_cast<uint8_t>(cls)});
  }
  return b;
}

uint16_t idOf(const Bytes& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
uint16_t answerCountOf(const Bytes& b) { return static_cast<uint16_t>(b[6] << 8 | b[7]); }

// The name of the first answer record ("" when there is none), past any questions.
std::string firstAnswerName(const Bytes& b) {
  size_t at = 12;
  std::string name;
  size_t next = 0;
  for (int i = 0; i < (b[4] << 8 | b[5]); ++i) {
    if (!Dns::readName(b.data(), b.size(), at, name, next)) return "";
    at = next + 4;
  }
  if (answerCountOf(b) == 0 || !Dns::readName(b.data(), b.size(), at, name, next)) return "";
  return name;
}

struct Responder {
  explicit Responder(uint32_t ttl) {
    mdns->setHostName("ns-node");
    mdns->setServiceName("_zentrail._tcp.local.");
    mdns->setInterfaceName("lo");
    mdns->setPort(7443);
    mdns->setTtl(ttl);
    mdns->addTxtItem("ver", "1");
    mdns->setPacketAllocator(&allocator);
    mdns->setEventBase(loop.base());
    mdns->setClock([this] { return nowMs.load(); });
  }
  ~Responder() { mdns->stop(); }

  Loop loop;
  CountingAllocator allocator;
  std::atomic<int64_t> nowMs{0};
  RefPtr<MdnsManager> mdns = makeRef<MdnsManager>();
};

std::vector<std::string> announcementIntervals() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  struct Case {
    uint32_t ttl;
    int64_t quietUntilMs;  // no second announcement before this
  };
  // ttl - ttl/4 seconds; the largest ttl overflows 32-bit milliseconds to 0.
  for (const Case& c : {Case{120, 90000}, Case{1, 1000}, Case{4294967295u, 3221225472000LL}}) {
    const std::string what = "ttl " + std::to_string(c.ttl) + ": ";
    Responder r(c.ttl);
    if (!check(r.mdns->start(), what + "does not start")) continue;
    r.nowMs = 5;
    r.mdns->announce();
    check(r.allocator.handedOut == 1, what + "the first call after start does not announce");
    r.nowMs = 5 + c.quietUntilMs - 1;
    r.mdns->announce();
    check(r.allocator.handedOut == 1, what + "announced again too early");
    r.nowMs = 5 + c.quietUntilMs;
    r.mdns->announce();
    check(r.allocator.handedOut == 2, what + "did not announce again when due");
  }

  // Without a packet the announcement is tried again on the next call.
  CapturingLogger log;
  Responder r(120);
  if (check(r.mdns->start(), "does not start")) {
    r.allocator.refuse = true;
    r.mdns->announce();
    check(log.contains("E/MdnsManager: could not allocate a packet for mdns announcement"), "no error line");
    r.allocator.refuse = false;
    r.nowMs = 1000;
    r.mdns->announce();
    check(r.allocator.handedOut == 1, "the announcement was not tried again");
  }
  return failures;
}

TEST(MdnsInNamespace, AnnouncementIntervalIsTtlLessAQuarterIn64Bits) {
  const NamespaceOutcome outcome = runInNetworkNamespace(loopbackMulticastSetup(), announcementIntervals);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

std::vector<std::string> answersComeFromPort5353() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  Responder r(120);
  Socket member;  // a responder of another program, on the mDNS port and group
  Socket asker;   // a one-shot querier on a port of its own
  if (!check(member.bindTo(5353, true) && asker.bindTo(0, false), "test sockets")) return failures;
  if (!check(r.mdns->start(), "does not start")) return failures;

  r.mdns->announce();
  std::optional<std::pair<Bytes, uint16_t>> heard = member.nextResponse();
  if (check(heard.has_value(), "no announcement")) {
    check(heard->second == 5353, "announcement from port " + std::to_string(heard->second));
  }

  // A multicast question gets a multicast answer from 5353.
  check(member.sendToGroup(question("ns-node.local.", Dns::kTypeA, 1, 0)), "send query");
  heard = member.nextResponse();
  if (check(heard.has_value(), "no multicast answer")) {
    check(heard->second == 5353, "multicast answer from port " + std::to_string(heard->second));
  }

  // A question with the unicast bit gets its answer straight back, from 5353 too.
  check(asker.sendToGroup(question("_zentrail._tcp.local.", Dns::kTypePtr, 0x8001, 0x4242)), "send QU query");
  heard = asker.nextResponse();
  if (check(heard.has_value(), "no unicast answer")) {
    check(heard->second == 5353, "unicast answer from port " + std::to_string(heard->second));
    check(heard->first[0] == 0x42 && heard->first[1] == 0x42, "the unicast answer does not carry the question's id");
  }
  return failures;
}

TEST(MdnsInNamespace, AnnouncementsAndAnswersComeFromPort5353) {
  const NamespaceOutcome outcome = runInNetworkNamespace(loopbackMulticastSetup(), answersComeFromPort5353);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

// What must not be answered is followed by a query that must be: the responder reads in
// order, so a reply to the first would arrive before the reply to the second.
std::vector<std::string> noAmplificationNorReflection() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  Responder r(120);
  Socket member;   // a responder of another program, on the mDNS port and group
  Socket asker;    // a one-shot querier on a port of its own
  Socket forger;   // sends from an address off every link here
  if (!check(member.bindTo(5353, true) && asker.bindTo(0, false), "test sockets")) return failures;
  if (!check(forger.bindForeign("192.0.2.55"), "foreign source socket")) return failures;
  if (!check(r.mdns->start(), "does not start")) return failures;

  // 500 copies of one question (3,032 bytes) get one reply with one answer.
  const Bytes flood = repeatedQuestion("_zentrail._tcp.local.", Dns::kTypePtr, 0x8001, 0x5151, 500);
  check(flood.size() == 3032, "flood size " + std::to_string(flood.size()));
  check(asker.sendToGroup(flood), "send flood");
  check(asker.sendToGroup(question("ns-node.local.", Dns::kTypeA, 0x8001, 0x7777)), "send probe");
  std::optional<std::pair<Bytes, uint16_t>> heard = asker.nextResponse();
  if (check(heard.has_value(), "no reply to the repeated question")) {
    check(idOf(heard->first) == 0x5151, "the repeated question was not answered first");
    check(answerCountOf(heard->first) == 1, "the reply carries " + std::to_string(answerCountOf(heard->first)) +
                                                " answers");
  }
  heard = asker.nextResponse();
  if (check(heard.has_value(), "no reply to the probe")) {
    check(idOf(heard->first) == 0x7777, "the repeated question was answered more than once");
  }

  // A message flagged as a response gets nothing, whatever its questions ask.
  const Bytes response = repeatedQuestion("_zentrail._tcp.local.", Dns::kTypePtr, 0x8001, 0x1111, 1, 0x8400);
  check(asker.sendToGroup(response), "send response");
  check(asker.sendToGroup(question("ns-node.local.", Dns::kTypeA, 0x8001, 0x2222)), "send probe");
  heard = asker.nextResponse();
  if (check(heard.has_value(), "no reply to the probe after the response")) {
    check(idOf(heard->first) == 0x2222, "a response was answered");
  }

  // 500 ANY questions to the group get one multicast answer. (The member hears the
  // asker's messages too; multicast answers carry id 0.)
  check(member.sendToGroup(repeatedQuestion("ns-node.local.", Dns::kTypeAny, 1, 0, 500)), "send any flood");
  check(member.sendToGroup(question(Dns::kServicesMetaName, Dns::kTypePtr, 1, 0)), "send meta probe");
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer to the any flood")) {
    check(firstAnswerName(heard->first) == "ns-node.local.", "first multicast answer for '" +
                                                                 firstAnswerName(heard->first) + "'");
  }
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer to the meta probe")) {
    check(firstAnswerName(heard->first) == Dns::kServicesMetaName, "the any flood was answered more than once");
  }

  // A source off the link gets nothing: the service question from it is not multicast,
  // the same question from here then is.
  check(forger.sendToGroup(question("_zentrail._tcp.local.", Dns::kTypePtr, 1, 0)), "send forged");
  check(member.sendToGroup(question("ns-node._zentrail._tcp.local.", Dns::kTypeSrv, 1, 0)), "send srv probe");
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer to the srv probe")) {
    check(firstAnswerName(heard->first) == "ns-node._zentrail._tcp.local.",
          "a forged off-link source was answered ('" + firstAnswerName(heard->first) + "')");
  }

  // A record multicast within the second is not multicast again; after it, it is.
  r.nowMs = 10000;
  const Bytes ptr = question("_zentrail._tcp.local.", Dns::kTypePtr, 1, 0);
  check(member.sendToGroup(ptr) && member.sendToGroup(ptr), "send ptr twice");
  check(member.sendToGroup(question(Dns::kServicesMetaName, Dns::kTypeAny, 1, 0)), "send meta probe");
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer to the ptr question")) {
    check(firstAnswerName(heard->first) == "_zentrail._tcp.local.", "ptr answered with '" +
                                                                        firstAnswerName(heard->first) + "'");
  }
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer to the meta probe")) {
    check(firstAnswerName(heard->first) == Dns::kServicesMetaName, "a record was multicast twice within a second");
  }
  r.nowMs = 11000;
  check(member.sendToGroup(ptr), "send ptr after a second");
  heard = member.nextResponse(20000, 0);
  if (check(heard.has_value(), "no multicast answer a second later")) {
    check(firstAnswerName(heard->first) == "_zentrail._tcp.local.", "answered a second later with '" +
                                                                        firstAnswerName(heard->first) + "'");
  }
  return failures;
}

TEST(MdnsInNamespace, QueriesAreAnsweredOnceAndOnlyToTheLinkNotToResponses) {
  const NamespaceOutcome outcome = runInNetworkNamespace(loopbackMulticastSetup(), noAmplificationNorReflection);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

// ---- Queriers on the responder's link, from another host ----------------------------------

// Another host on the responder's link: the far end of a veth pair, moved into a network
// namespace of its own. The calling thread enters that namespace only to set it up and
// to make sockets there; a socket stays in the namespace it was made in.
class FarHost {
 public:
  FarHost() = default;
  FarHost(const FarHost&) = delete;
  FarHost& operator=(const FarHost&) = delete;
  ~FarHost() {
    if (far_ >= 0) close(far_);
    if (home_ >= 0) close(home_);
  }
  // Moves `device` there and runs the set-up commands there.
  bool create(const std::string& device, const std::vector<std::string>& setup) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return false;
    far_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (far_ < 0 || setns(home_, CLONE_NEWNET) != 0) return false;
    const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(far_);
    if (!run("ip link set " + device + " netns " + path)) return false;
    // A command forked by a thread starts in that thread's namespace.
    return inside([&] {
      bool ok = true;
      for (const std::string& command : setup) ok = ok && run(command);
      return ok;
    });
  }
  template <class Body>
  bool inside(Body body) {
    if (setns(far_, CLONE_NEWNET) != 0) return false;
    const bool ok = body();
    return setns(home_, CLONE_NEWNET) == 0 && ok;
  }

 private:
  static bool run(const std::string& command) {
    return std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
  int home_ = -1;
  int far_ = -1;
};

// A socket of the far host, made inside its namespace: bound to one of its addresses,
// sending to the mDNS group over `device` with IP TTL `ttl`, or (joinGroup) hearing the
// group there on port 5353.
class FarSocket {
 public:
  FarSocket(const char* address, const char* device, int ttl, bool joinGroup)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(if_nametoindex(device));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(joinGroup ? 5353 : 0);
    ok_ = request.imr_ifindex != 0 && inet_pton(AF_INET, address, &local.sin_addr) == 1 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
          setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) == 0 &&
          setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
    if (ok_ && joinGroup) {
      inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
      ok_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
    }
  }
  ~FarSocket() { close(fd_); }
  FarSocket(const FarSocket&) = delete;
  FarSocket& operator=(const FarSocket&) = delete;
  bool ok() const { return ok_; }
  bool sendToGroup(const Bytes& bytes) const { return sendToMdnsGroup(fd_, bytes); }
  // The next response (QR bit set) with the id; queries and other ids are passed over.
  std::optional<Bytes> nextResponse(uint16_t id, int timeoutMs) const {
    for (int i = 0; i < 16; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      Bytes bytes(2048);
      const ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
      if (n < 12) continue;
      bytes.resize(static_cast<size_t>(n));
      if ((bytes[2] & 0x80) != 0 && idOf(bytes) == id) return bytes;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// The responder on "zt0" (10.9.0.1/24, and a default route through a gateway that is not
// there), its querier on the far host at "zt1" with three addresses: one of the
// responder's subnet, one link-local (169.254/16: no DHCP server on the link) and one of
// another subnet that shares the wire. A querier is answered, by multicast and, asked
// for, by unicast straight to it over the link, when its address is on the link or its
// query arrived with the TTL of 255 that no router forwards unchanged; the host of
// another subnet that leaves the system's multicast TTL of 1 is not.
std::vector<std::string> queriersOnTheLinkAreAnswered() {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  FarHost far;
  if (!check(far.create("zt1", {"ip link set lo up", "ip addr add 10.9.0.2/24 dev zt1",
                                "ip addr add 169.254.7.7/16 dev zt1", "ip addr add 198.51.100.7/24 dev zt1",
                                "ip link set zt1 up"}),
             "far host")) {
    return failures;
  }
  std::unique_ptr<FarSocket> listener, subnet, linkLocal, otherSubnet, otherSubnetTtl1;
  check(far.inside([&] {
    listener = std::make_unique<FarSocket>("0.0.0.0", "zt1", 1, true);
    subnet = std::make_unique<FarSocket>("10.9.0.2", "zt1", 1, false);
    linkLocal = std::make_unique<FarSocket>("169.254.7.7", "zt1", 1, false);
    otherSubnet = std::make_unique<FarSocket>("198.51.100.7", "zt1", 255, false);
    otherSubnetTtl1 = std::make_unique<FarSocket>("198.51.100.7", "zt1", 1, false);
    return listener->ok() && subnet->ok() && linkLocal->ok() && otherSubnet->ok() && otherSubnetTtl1->ok();
  }), "far sockets");
  if (!failures.empty()) return failures;

  Responder r(120);
  r.mdns->setInterfaceName("zt0");
  if (!check(r.mdns->start(), "does not start")) return failures;

  // A veth end drops what it is given until the kernel has activated it, a moment after
  // it came up: a round trip over the link first. Its answers (the host's address
  // record) are passed over below.
  const std::string host = "ns-node.local.";
  const auto nextAnswer = [&host](const FarSocket& socket, uint16_t id, int timeoutMs) {
    std::optional<Bytes> reply;
    do {
      reply = socket.nextResponse(id, timeoutMs);
    } while (reply && firstAnswerName(*reply) == host);
    return reply;
  };
  const bool linkUp = waitUntil([&] {
    r.nowMs += 2000;
    return subnet->sendToGroup(question(host, Dns::kTypeA, 1, 0)) && listener->nextResponse(0, 100).has_value();
  });
  if (!check(linkUp, "no answer over the link")) return failures;

  struct Case {
    const char* what;
    const FarSocket* querier;
    bool unicast;
    bool answered;
  };
  const Case cases[] = {
      {"10.9.0.2 (the subnet)", subnet.get(), false, true},
      {"10.9.0.2 (the subnet), unicast", subnet.get(), true, true},
      {"169.254.7.7 (link-local)", linkLocal.get(), false, true},
      {"169.254.7.7 (link-local), unicast", linkLocal.get(), true, true},
      {"198.51.100.7 (another subnet) with TTL 255", otherSubnet.get(), false, true},
      {"198.51.100.7 (another subnet) with TTL 255, unicast", otherSubnet.get(), true, true},
      {"198.51.100.7 (another subnet) with TTL 1", otherSubnetTtl1.get(), false, false},
      {"198.51.100.7 (another subnet) with TTL 1, unicast", otherSubnetTtl1.get(), true, false},
  };
  constexpr int kAnswerWaitMs = 10000;  // what is expected comes at once; a loaded machine is slow
  const std::string service = "_zentrail._tcp.local.";
  const std::string instance = "ns-node._zentrail._tcp.local.";
  uint16_t id = 0x3000;
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + ": ";
    r.nowMs += 2000;  // nothing was multicast within the second
    const uint16_t asked = ++id;
    check(c.querier->sendToGroup(question(service, Dns::kTypePtr, c.unicast ? 0x8001 : 1, c.unicast ? asked : 0)),
          what + "send");
    if (c.answered && c.unicast) {
      const std::optional<Bytes> reply = nextAnswer(*c.querier, asked, kAnswerWaitMs);
      if (check(reply.has_value(), what + "no unicast answer")) {
        check(firstAnswerName(*reply) == service, what + "answered with '" + firstAnswerName(*reply) + "'");
      }
      continue;
    }
    if (c.answered) {
      const std::optional<Bytes> reply = nextAnswer(*listener, 0, kAnswerWaitMs);
      if (check(reply.has_value(), what + "no multicast answer")) {
        check(firstAnswerName(*reply) == service, what + "answered with '" + firstAnswerName(*reply) + "'");
      }
      continue;
    }
    // Read in order: the answer to a probe from the subnet that comes after the query
    // marks that the query was read, so an answer to it would have come first.
    const uint16_t probe = ++id;
    check(subnet->sendToGroup(question(instance, Dns::kTypeSrv, c.unicast ? 0x8001 : 1, c.unicast ? probe : 0)),
          what + "send probe");
    const FarSocket* heard = c.unicast ? subnet.get() : listener.get();
    const std::optional<Bytes> reply = nextAnswer(*heard, c.unicast ? probe : 0, kAnswerWaitMs);
    if (check(reply.has_value(), what + "no answer to the probe")) {
      check(firstAnswerName(*reply) == instance, what + "was answered ('" + firstAnswerName(*reply) + "')");
    }
    if (c.unicast) check(!c.querier->nextResponse(asked, 0).has_value(), what + "was answered by unicast");
  }
  return failures;
}

TEST(MdnsInNamespace, QueriersOnTheLinkAreAnsweredWhateverTheirAddress) {
  const NamespaceOutcome outcome = runInNetworkNamespace(
      {"ip link set lo up", "ip link add zt0 type veth peer name zt1", "ip addr add 10.9.0.1/24 dev zt0",
       "ip link set zt0 up", "ip link set zt1 up", "ip route add default via 10.9.0.254 dev zt0"},
      queriersOnTheLinkAreAnswered);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

}  // namespace
