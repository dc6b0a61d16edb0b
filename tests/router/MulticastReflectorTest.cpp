// Multicast reflectors on a started router, inside a network namespace of the test's own
// (IPv4 multicast on its loop-back interface): datagrams of a stream's receive group
// reach its clients, the clients' packets reach its transmit group bare, the direction
// restrictions of static reflectors, the limit of 250 reflectors, and the life of
// static and dynamic reflectors when their clients leave.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"
#include "support/MulticastTestSocket.h"
#include "support/NetworkNamespace.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using std::chrono::milliseconds;
// What a client or a group member waits for what must come: a loaded machine running a
// sanitizer build can take seconds for what is quick alone.
constexpr milliseconds kWait{20000};
// What a group member listens once a marker has shown that anything the router sent
// before has gone out: a moment, only so that the look itself is never cut short.
constexpr milliseconds kAlreadyThere{50};
// What a group member listens where nothing marks that the router's socket has written
// out what it queued: the stream's fan-out has run, its socket's write follows at once.
constexpr milliseconds kQuiet{300};
constexpr uint16_t kOpStreamData = 9;

using Bytes = TestClient::Bytes;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The checks of one namespace run: collects failures instead of asserting, since it
// runs in a child process.
struct Checks {
  std::vector<std::string> failures;
  bool operator()(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  }
};

// A router with multicast forwarding on the namespace's loop-back interface.
struct ReflectingRouter {
  explicit ReflectingRouter(const std::vector<ConfigurationObjects::ZentrailReflector>& statics = {},
                            std::shared_ptr<IRouterClock> clock = nullptr) {
    configuration = RouterTest::defaultConfiguration(pki);
    configuration.tls.verifyPeers = false;
    configuration.allowMulticastForwarding = true;
    configuration.multicastInterfaceName = "lo";
    configuration.staticReflectors = statics;
    router = std::make_unique<Zentrail>(configuration, std::move(clock));
  }
  ~ReflectingRouter() {
    clients.clear();
    router->stop();
  }
  TestClient::Client* connect() {
    auto client = std::make_unique<TestClient::Client>();
    TestClient::ConnectOptions options;
    options.port = static_cast<uint16_t>(router->listenPort());
    options.timeout = kWait;
    if (!client->connect(options)) return nullptr;
    clients.push_back(std::move(client));
    return clients.back().get();
  }
  size_t reflectorCount() {
    size_t count = 0;
    router->mainQueue().submitAndWait("test", [&] { count = router->routingMap().reflectorCount(); });
    return count;
  }
  bool hasEntry(uint16_t token) {
    bool found = false;
    router->mainQueue().submitAndWait("test", [&] { found = router->routingMap().findEntry(token) != nullptr; });
    return found;
  }

  TestPki pki;
  ConfigurationObjects::ZentrailServer configuration;
  std::unique_ptr<Zentrail> router;
  std::vector<std::unique_ptr<TestClient::Client>> clients;
};

std::optional<uint16_t> registerStream(TestClient::Client& client, const std::string& streamId,
                                       const char* rx = nullptr, uint16_t rxPort = 0, const char* tx = nullptr,
                                       uint16_t txPort = 0) {
  TestClient::RegisterStreamRequest request;
  request.leafId = "LEAF";
  request.streamId = streamId;
  request.clientToken = 1;
  if (rx != nullptr) {
    request.multicastReflectRxAddress = rx;
    request.multicastReflectRxPort = rxPort;
    request.multicastReflectTxAddress = tx;
    request.multicastReflectTxPort = txPort;
  }
  std::optional<TestClient::RegisterStreamAnswer> answer = client.registerStream(request, kWait);
  if (!answer || !answer->ok()) return std::nullopt;
  return answer->serverToken;
}

// The client's next stream message carries `packet` under `token`, as one message of
// packet + 12 bytes.
bool receivesStreamPacket(TestClient::Client& client, uint16_t token, const Bytes& packet) {
  std::optional<TestClient::Message> got = client.receiveOp(kOpStreamData, kWait);
  return got && got->streamToken() == token && got->streamPacket() == packet &&
         got->payload.size() + 10 == packet.size() + 12;
}

void expectPassesInNamespace(const std::function<std::vector<std::string>()>& body) {
  const NamespaceOutcome outcome = runInNetworkNamespace(loopbackMulticastSetup(), body);
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

constexpr const char* kRxGroup = "239.255.21.1";
constexpr const char* kTxGroup = "239.255.21.2";
constexpr uint16_t kRxPort = 21001;
constexpr uint16_t kTxPort = 21002;

std::vector<std::string> registeredStreamIsReflectedBothWays() {
  Checks check;
  CapturingLogger log;
  ReflectingRouter r;
  if (!check(r.router->start(), "the router does not start")) return check.failures;
  TestClient::Client* a = r.connect();
  TestClient::Client* b = r.connect();
  if (!check(a != nullptr && b != nullptr, "clients cannot connect")) return check.failures;

  MulticastTestSocket txMember;  // hears what the reflector sends
  MulticastTestSocket rxMember;  // a listener of the receive group: must not hear the stream back
  MulticastTestSocket source;    // another sender of the receive group
  check(txMember.listen(kTxPort, kTxGroup) && rxMember.listen(kRxPort, kRxGroup), "group members");

  std::optional<uint16_t> token = registerStream(*a, "Reflected", kRxGroup, kRxPort, kTxGroup, kTxPort);
  std::optional<uint16_t> same = registerStream(*b, "REFLECTED");
  if (!check(token && same && *token == *same, "registrations")) return check.failures;
  check(r.reflectorCount() == 1, "one reflector for the stream");

  // The group's datagram of n bytes reaches both clients as n + 12 bytes with the
  // stream's token, and is not sent back to any group: the transmit group hears A's
  // packet, sent after it, first.
  const Bytes fromGroup = bytesOf("datagram from the receive group");
  check(source.sendTo(kRxGroup, kRxPort, fromGroup), "send to the receive group");
  check(rxMember.hears(fromGroup, kWait), "the receive group's member did not hear the source");
  check(receivesStreamPacket(*a, *token, fromGroup), "client A did not get the group's datagram");
  check(receivesStreamPacket(*b, *token, fromGroup), "client B did not get the group's datagram");

  // A client's packet reaches the other client and the transmit group, bare. The
  // reflector writes what it sends in order from one socket: once the transmit group has
  // A's second packet, a copy of the first to the receive group would have arrived too.
  const Bytes fromClient = bytesOf("packet from client A");
  const Bytes again = bytesOf("another packet from client A");
  check(a->sendStreamData(*token, fromClient), "client A sends");
  check(receivesStreamPacket(*b, *token, fromClient), "client B did not get A's packet");
  check(txMember.hears(fromClient, kWait), "the transmit group did not get A's bare packet first");
  check(a->sendStreamData(*token, again), "client A sends again");
  check(receivesStreamPacket(*b, *token, again), "client B did not get A's second packet");
  check(txMember.hears(again, kWait), "the transmit group did not get A's second packet");
  check(!rxMember.receive(kAlreadyThere).has_value(), "A's packet went to the receive group");

  // A reflector whose receive socket failed is restarted from the main queue (by the
  // housekeeping after its wait) and receives again.
  r.router->onPacketReceiverDisconnected(*token);
  check(waitUntil([&] { return log.contains("the reflector of REFLECTED stopped receiving - restarting it"); }),
        "no restart after a receive failure");
  check(waitUntil([&] { return log.contains("I/Zentrail: restarting the reflector of REFLECTED"); }),
        "the restart never came");
  r.router->mainQueue().submitAndWait("test", [] {});  // the restart task has ended
  const Bytes afterRestart = bytesOf("after the restart");
  check(source.sendTo(kRxGroup, kRxPort, afterRestart), "send after the restart");
  check(receivesStreamPacket(*b, *token, afterRestart), "nothing received after the restart");
  check(receivesStreamPacket(*a, *token, afterRestart), "client A got nothing after the restart");

  // A transmit address that would need name resolution makes no reflector; the stream
  // still works.
  std::optional<uint16_t> named = registerStream(*a, "NAMED", kRxGroup, 21003, "reflector.invalid", 21004);
  check(named.has_value(), "a stream with a host name as transmit address is refused");
  check(r.reflectorCount() == 1, "a reflector was made for a host name");
  check(log.contains("cannot create a reflector for NAMED - transmit address 'reflector.invalid' is not an ip address"),
        "no error line for the host name");

  // Both users leave: the reflector goes with the stream.
  a->close();
  b->close();
  check(waitUntil([&] { return r.reflectorCount() == 0; }), "the reflector outlived its stream");
  return check.failures;
}

std::vector<std::string> the251stStreamGetsNoReflector() {
  Checks check;
  CapturingLogger log;
  ReflectingRouter r;
  if (!check(r.router->start(), "the router does not start")) return check.failures;
  TestClient::Client* client = r.connect();
  TestClient::Client* listener = r.connect();
  if (!check(client != nullptr && listener != nullptr, "clients cannot connect")) return check.failures;

  std::vector<uint16_t> tokens;
  for (int i = 0; i < 251; ++i) {
    const std::string group = "239.255.22." + std::to_string(i % 250 + 1);
    const auto port = static_cast<uint16_t>(22000 + 2 * i);
    std::optional<uint16_t> token =
        registerStream(*client, "S" + std::to_string(i), group.c_str(), port, group.c_str(), port + 1);
    if (!check(token.has_value(), "registration " + std::to_string(i) + " failed")) return check.failures;
    tokens.push_back(*token);
  }
  check(r.reflectorCount() == 250, "reflectors: " + std::to_string(r.reflectorCount()));
  check(log.contains("E/Zentrail: too many reflectors - max is 250"), "no error line for the 251st");

  // The last stream with a reflector still reflects; the 251st only relays.
  MulticastTestSocket source;
  const uint16_t last = tokens[249];
  check(registerStream(*listener, "S249").has_value() && registerStream(*listener, "S250").has_value(),
        "listener registrations");
  const Bytes datagram = bytesOf("to the 250th");
  check(source.sendTo("239.255.22.250", static_cast<uint16_t>(22000 + 2 * 249), datagram), "send");
  check(receivesStreamPacket(*listener, last, datagram), "the 250th reflector does not inject");
  check(source.sendTo("239.255.22.1", static_cast<uint16_t>(22000 + 2 * 250), bytesOf("to the 251st")),
        "send to the 251st");
  // Sent after it, through a reflector: what the listener gets next.
  const Bytes later = bytesOf("to the 250th again");
  check(source.sendTo("239.255.22.250", static_cast<uint16_t>(22000 + 2 * 249), later), "send to the 250th again");
  check(receivesStreamPacket(*listener, last, later), "the 251st stream has a reflector");
  return check.failures;
}

struct DirectionCase {
  int32_t restriction;
  bool injects;  // group datagrams reach the stream
  bool sends;    // the stream reaches the group and the additional target
};

std::vector<std::string> staticReflectorsObeyTheirDirection() {
  Checks check;
  const DirectionCase cases[] = {{0, true, true}, {1, true, false}, {2, false, true}};
  std::vector<ConfigurationObjects::ZentrailReflector> statics;
  for (const DirectionCase& c : cases) {
    ConfigurationObjects::ZentrailReflector reflector;
    const std::string n = std::to_string(c.restriction);
    reflector.id = "static-" + n;
    reflector.rx.address = "239.255.23." + std::to_string(10 + c.restriction);
    reflector.rx.port = 23000 + c.restriction;
    reflector.tx.address = "239.255.23." + std::to_string(20 + c.restriction);
    reflector.tx.port = 23100 + c.restriction;
    ConfigurationObjects::NetworkAddress additional;
    additional.address = "127.0.0.1";
    additional.port = 23200 + c.restriction;
    reflector.additionalTx.push_back(additional);
    reflector.directionRestriction = static_cast<ConfigurationObjects::ReflectorDirectionRestriction>(c.restriction);
    statics.push_back(reflector);
  }
  ReflectingRouter r(statics);
  if (!check(r.router->start(), "the router does not start")) return check.failures;
  check(r.reflectorCount() == 3, "static reflectors: " + std::to_string(r.reflectorCount()));
  TestClient::Client* client = r.connect();
  if (!check(client != nullptr, "client cannot connect")) return check.failures;

  MulticastTestSocket source;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const DirectionCase& c = cases[i];
    const ConfigurationObjects::ZentrailReflector& s = statics[i];
    const std::string row = "direction " + std::to_string(c.restriction) + ": ";
    MulticastTestSocket txMember;
    MulticastTestSocket additional;
    check(txMember.listen(static_cast<uint16_t>(s.tx.port), s.tx.address.c_str()) &&
              additional.listen(static_cast<uint16_t>(s.additionalTx[0].port)),
          row + "listeners");
    std::optional<uint16_t> token = registerStream(*client, s.id);
    if (!check(token.has_value(), row + "registration")) continue;

    const Bytes datagram = bytesOf("into " + s.id);
    check(source.sendTo(s.rx.address.c_str(), static_cast<uint16_t>(s.rx.port), datagram), row + "send");
    if (c.injects) {
      check(receivesStreamPacket(*client, *token, datagram), row + "the group's datagram did not reach the client");
    }

    // A second client sends, so the first one's echo rule does not matter. Its packet,
    // sent well after the group's datagram, is the next the client gets: where the group
    // is not injected, the group's datagram would have come first.
    TestClient::Client* sender = r.connect();
    if (!check(sender != nullptr && registerStream(*sender, s.id) == token, row + "sender")) continue;
    const Bytes packet = bytesOf("out of " + s.id);
    check(sender->sendStreamData(*token, packet), row + "sender sends");
    check(receivesStreamPacket(*client, *token, packet),
          row + (c.injects ? "the client did not get the sender's packet" : "the group's datagram was injected"));
    if (c.sends) {
      check(txMember.hears(packet, kWait), row + "the transmit group did not hear the stream");
      check(additional.hears(packet, kWait), row + "the additional target did not hear the stream");
    } else {
      check(!txMember.receive(kQuiet).has_value(), row + "the transmit group heard the stream");
      check(!additional.receive(kQuiet).has_value(), row + "the additional target heard the stream");
    }
  }

  // Every client leaves: the static streams keep their entries and reflectors.
  const std::optional<uint16_t> token = registerStream(*client, "STATIC-0");
  r.clients.clear();
  check(token.has_value(), "registration of STATIC-0 again");
  check(waitUntil([&] { return r.router->connectionMap().size() == 0; }), "links still listed");
  check(token && r.hasEntry(*token), "a static stream lost its routing entry");
  check(r.reflectorCount() == 3, "a static reflector went with its clients");
  return check.failures;
}

// A clock the test sets; housekeeping judges the reflectors' waits by it.
class SetClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return now.load(); }
  std::atomic<int64_t> now{1000000};
};

// A reflector whose receive socket failed used to be restarted at once, every time: one
// that kept failing kept the main queue restarting it.
std::vector<std::string> failingReflectorBacksOffBeforeItsRestarts() {
  Checks check;
  CapturingLogger log;
  auto clock = std::make_shared<SetClock>();
  ReflectingRouter r({}, clock);
  if (!check(r.router->start(), "the router does not start")) return check.failures;
  TestClient::Client* a = r.connect();
  if (!check(a != nullptr, "the client cannot connect")) return check.failures;
  std::optional<uint16_t> token = registerStream(*a, "BACKOFF", kRxGroup, kRxPort, kTxGroup, kTxPort);
  if (!check(token.has_value() && r.reflectorCount() == 1, "no reflector")) return check.failures;
  // Each start of the reflector's endpoint logs this line once.
  const std::string started = "starting rx=" + std::string(kRxGroup);
  auto starts = [&] { return log.count(started); };
  auto housekeepingAt = [&](int64_t at) {
    clock->now.store(at);
    r.router->mainQueue().submitAndWait("test", [&] { r.router->performHousekeeping(); });
  };
  auto fail = [&] {
    r.router->onPacketReceiverDisconnected(*token);
    r.router->mainQueue().submitAndWait("test", [] {});  // the failure task has run
  };
  size_t expected = starts();
  check(expected == 1, "starts at creation: " + std::to_string(expected));

  // Each failure right after a restart doubles the wait, up to 30 s.
  const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int64_t wait : waits) {
    const int64_t failedAt = clock->now.load();
    fail();
    housekeepingAt(failedAt);
    check(starts() == expected, "restarted at once (wait " + std::to_string(wait) + ")");
    fail();  // reported again while waiting: no earlier restart
    housekeepingAt(failedAt + wait - 1);
    check(starts() == expected, "restarted before " + std::to_string(wait) + " ms");
    housekeepingAt(failedAt + wait);
    check(starts() == ++expected, "not restarted after " + std::to_string(wait) + " ms");
  }
  // A reflector that ran for 30 s starts over at 1 s.
  housekeepingAt(clock->now.load() + 30000);
  const int64_t failedAt = clock->now.load();
  fail();
  housekeepingAt(failedAt + 999);
  check(starts() == expected, "restarted before 1 s after a long run");
  housekeepingAt(failedAt + 1000);
  check(starts() == ++expected, "not restarted 1 s after a long run");
  return check.failures;
}

TEST(MulticastReflectorTest, FailingReflectorBacksOffBeforeItsRestarts) {
  expectPassesInNamespace(failingReflectorBacksOffBeforeItsRestarts);
}

// UDP sockets open in this network namespace (the test's own, so only the router's).
size_t udpSocketsInNamespace() {
  const std::string table = readWholeFile("/proc/self/net/udp") + readWholeFile("/proc/self/net/udp6");
  size_t lines = 0;
  for (char c : table) lines += c == '\n' ? 1 : 0;
  // Each table has one heading line; an absent table reads empty.
  size_t headings = 0;
  for (size_t at = table.find("local_address"); at != std::string::npos; at = table.find("local_address", at + 1)) {
    ++headings;
  }
  return lines - headings;
}

// Stop while registrations of a live link wait on the main queue behind the clean-up:
// none of them may add a routing entry or a reflector once the routing map was emptied
// (their sockets would outlive the i/o pools). Twice in one router: start, stop, start.
std::vector<std::string> stopWithRegistrationsQueuedLeavesNoRouteOrReflector() {
  Checks check;
  CapturingLogger log;
  ReflectingRouter r;
  r.configuration.normalTaskQueueBias = 2;
  r.router = std::make_unique<Zentrail>(r.configuration);
  for (int round = 0; round < 2; ++round) {
    const std::string row = "round " + std::to_string(round) + ": ";
    if (!check(r.router->start(), row + "the router does not start")) return check.failures;
    check(r.router->routingMap().entryCount() == 0 && r.router->routingMap().reflectorCount() == 0,
          row + "routing state left from the previous run");
    TestClient::Client* client = r.connect();
    if (!check(client != nullptr, row + "client cannot connect")) return check.failures;
    for (int i = 0; i < 4; ++i) {
      const std::string group = "239.255.24." + std::to_string(i + 1);
      const auto port = static_cast<uint16_t>(24000 + 2 * i);
      check(registerStream(*client, "LIVE" + std::to_string(i), group.c_str(), port, group.c_str(), port + 1)
                .has_value(),
            row + "live registration " + std::to_string(i));
    }
    check(r.reflectorCount() == 4, row + "live reflectors: " + std::to_string(r.reflectorCount()));
    uint64_t linkId = 0;
    r.router->mainQueue().submitAndWait("test", [&] { linkId = r.router->connectionMap().links().begin()->first; });

    // The main queue is held while the registrations queue up and stop begins. The hold
    // is a low-priority task picked from an idle queue, so with a bias of 2 the queue
    // runs the clean-up and its wait marker and then, whatever the stopping thread does
    // meanwhile, a queued registration: the window is met on every run.
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    r.router->mainQueue().submitAndWait("idle", [] {});
    r.router->mainQueue().submit(
        "hold",
        [&] {
          holding = true;
          waitUntil([&] { return release.load(); });
        },
        TaskExecutor::kLowPriority);
    if (!check(waitUntil([&] { return holding.load(); }), row + "the hold did not run")) return check.failures;
    for (int i = 0; i < 100; ++i) {
      const std::string group = "239.255.25." + std::to_string(i + 1);
      const auto port = static_cast<uint16_t>(25000 + 2 * i);
      r.router->onRegisterStream(linkId, static_cast<uint32_t>(100 + i), "LEAF", "", "", "QUEUED" + std::to_string(i),
                                 1, group, port, group, static_cast<uint16_t>(port + 1), false, 0);
    }
    std::thread stopper([&] { r.router->stop(); });
    // Released once stop has queued the clean-up (task and wait marker).
    check(waitUntil([&] {
            TaskExecutor::Statistics statistics;
            r.router->mainQueue().getStatistics(&statistics);
            return statistics.normalPriorityQueueDepth >= 2;
          }),
          row + "stop did not queue its clean-up");
    release = true;
    stopper.join();
    holding = false;
    r.clients.clear();

    const RoutingMap& routing = r.router->routingMap();
    check(routing.entryCount() == 0, row + "routing entries after stop: " + std::to_string(routing.entryCount()));
    check(routing.reflectorCount() == 0, row + "reflectors after stop: " + std::to_string(routing.reflectorCount()));
    check(routing.linkReferenceCount() == 0, row + "link references after stop");
    check(r.router->connectionMap().empty(), row + "links after stop");
    check(udpSocketsInNamespace() == 0, row + "UDP sockets after stop: " + std::to_string(udpSocketsInNamespace()));
  }
  // Started again after the stops, the router routes and reflects as before.
  if (!check(r.router->start(), "no third start")) return check.failures;
  TestClient::Client* client = r.connect();
  if (!check(client != nullptr, "client cannot connect after restarts")) return check.failures;
  check(registerStream(*client, "AFTER", kRxGroup, kRxPort, kTxGroup, kTxPort).has_value(),
        "registration after restarts");
  check(r.reflectorCount() == 1, "reflector after restarts");
  return check.failures;
}

TEST(MulticastReflectorTest, RegisteredStreamIsReflectedBothWaysAndLeavesWithItsUsers) {
  expectPassesInNamespace(registeredStreamIsReflectedBothWays);
}

TEST(MulticastReflectorTest, The251stStreamGetsNoReflectorAndThe250KeepWorking) {
  expectPassesInNamespace(the251stStreamGetsNoReflector);
}

TEST(MulticastReflectorTest, StaticReflectorsObeyTheirDirectionAndOutliveTheirClients) {
  expectPassesInNamespace(staticReflectorsObeyTheirDirection);
}

TEST(MulticastReflectorTest, StopWithRegistrationsQueuedLeavesNoRouteOrReflectorAndStartsAgain) {
  expectPassesInNamespace(stopWithRegistrationsQueuedLeavesNoRouteOrReflector);
}

}  // namespace
