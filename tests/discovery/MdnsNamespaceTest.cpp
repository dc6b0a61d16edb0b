// The mDNS responder on the loop-back interface of a network namespace of the test's
// own: the announcement interval (in 64 bits), answers to multicast and unicast
// questions, each sent from port 5353, and the queries it must not answer or answer
// only once (no amplification, no reflection).

#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  bool sendToGroup(const Bytes& bytes) const {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &target.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
           static_cast<ssize_t>(bytes.size());
  }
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
  heard = member.nextResponse(3000, 0);
  if (check(heard.has_value(), "no multicast answer to the any flood")) {
    check(firstAnswerName(heard->first) == "ns-node.local.", "first multicast answer for '" +
                                                                 firstAnswerName(heard->first) + "'");
  }
  heard = member.nextResponse(3000, 0);
  if (check(heard.has_value(), "no multicast answer to the meta probe")) {
    check(firstAnswerName(heard->first) == Dns::kServicesMetaName, "the any flood was answered more than once");
  }

  // A source off the link gets nothing: the service question from it is not multicast,
  // the same question from here then is.
  check(forger.sendToGroup(question("_zentrail._tcp.local.", Dns::kTypePtr, 1, 0)), "send forged");
  check(member.sendToGroup(question("ns-node._zentrail._tcp.local.", Dns::kTypeSrv, 1, 0)), "send srv probe");
  heard = member.nextResponse(3000, 0);
  if (check(heard.has_value(), "no multicast answer to the srv probe")) {
    check(firstAnswerName(heard->first) == "ns-node._zentrail._tcp.local.",
          "a forged off-link source was answered ('" + firstAnswerName(heard->first) + "')");
  }

  // A record multicast within the second is not multicast again; after it, it is.
  r.nowMs = 10000;
  const Bytes ptr = question("_zentrail._tcp.local.", Dns::kTypePtr, 1, 0);
  check(member.sendToGroup(ptr) && member.sendToGroup(ptr), "send ptr twice");
  check(member.sendToGroup(question(Dns::kServicesMetaName, Dns::kTypeAny, 1, 0)), "send meta probe");
  heard = member.nextResponse(3000, 0);
  if (check(heard.has_value(), "no multicast answer to the ptr question")) {
    check(firstAnswerName(heard->first) == "_zentrail._tcp.local.", "ptr answered with '" +
                                                                        firstAnswerName(heard->first) + "'");
  }
  heard = member.nextResponse(3000, 0);
  if (check(heard.has_value(), "no multicast answer to the meta probe")) {
    check(firstAnswerName(heard->first) == Dns::kServicesMetaName, "a record was multicast twice within a second");
  }
  r.nowMs = 11000;
  check(member.sendToGroup(ptr), "send ptr after a second");
  heard = member.nextResponse(3000, 0);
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

}  // namespace
