// The discovery manager over fakes: a listener that records what it hears, an
// interrogator whose requests the test completes, and a clock the test moves. What is
// discovered, rediscovered and expired; interrogation and its cancellation at stop; the
// configuration checks.

#include "discovery/DiscoveryManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/DiscoveryPackets.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"
#include "support/CapturingLogger.h"
#include "support/EventLoopThread.h"
#include "support/FreePorts.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
  std::string kind;
  std::string id;
  std::string json;
};

// Records each listener callback in arrival order. The mutex lets callbacks arrive on another
// thread than the one reading them, as they do when a TaskExecutor runs the manager's work.
class RecordingListener : public IDiscoveryListener {
 public:
  void onAssetDiscovered(const std::string& id, const std::string& json) override { add("assetDiscovered", id, json); }
  void onAssetRediscovered(const std::string& id, const std::string& json) override {
    add("assetRediscovered", id, json);
  }
  void onAssetUndiscovered(const std::string& id, const std::string& json) override {
    add("assetUndiscovered", id, json);
  }
  void onGroupDiscovered(const std::string& id, const std::string& json) override { add("groupDiscovered", id, json); }
  void onGroupRediscovered(const std::string& id, const std::string& json) override {
    add("groupRediscovered", id, json);
  }
  void onGroupUndiscovered(const std::string& id, const std::string& json) override {
    add("groupUndiscovered", id, json);
  }
  // The forwarded body goes in the json slot, so the interrogation tests can compare it with the
  // body they passed to complete.
  void onForwardKavrelQueryToActiveDiscoveryManager(const std::string& body) override { add("kavrel", "", body); }
  // Only the kind is recorded for this forward; both of its arguments are dropped.
  void onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string&, const std::string&) override {
    add("trellisware", "", "");
  }

  // Returns a copy taken under the lock, so callers can index and iterate it while further
  // callbacks keep appending.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Builds "kind id" strings, or the bare kind when the id is empty, such as "groupDiscovered G1"
  // or "kavrel", so a test can compare a whole sequence in one expectation.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.kind + (e.id.empty() ? "" : " " + e.id));
    return out;
  }
  // Used between the phases of a test, so that later indexes and counts start from zero.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void add(const char* kind, const std::string& id, const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({kind, id, json});
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Keeps every request; the test completes them as the HTTP client would.
class FakeInterrogator : public IServiceInterrogator {
 public:
  // Accepts every request and reports success. requests[i] and completions[i] share an index, and
  // complete(i, ...) relies on that.
  bool start(const Request& request, Completion completion) override {
    requests.push_back(request);
    completions.push_back(std::move(completion));
    return true;
  }
  // Only counted. The max-age test expects the manager to call it at least twice over its ticks.
  void collectFinished() override { ++collected; }
  // Moves the pending completions to lateCompletions and empties completions. requests is left as
  // it was, so after a cancel the indexes of the two lists no longer line up.
  void cancelAll() override {
    ++cancelled;
    // A real client destroys them; the test keeps one to play a late completion.
    lateCompletions.insert(lateCompletions.end(), completions.begin(), completions.end());
    completions.clear();
  }
  // Runs the stored completion with the given status and body. The completion is kept, so the same
  // index can be completed twice. at() throws for an index that has no completion, for example
  // after cancelAll.
  void complete(size_t index, int status, const std::string& body) { completions.at(index)({status, body}); }

  std::vector<Request> requests;
  std::vector<Completion> completions;
  std::vector<Completion> lateCompletions;
  int collected = 0;
  int cancelled = 0;
};

// Copies the characters as raw bytes; no terminating NUL is added.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Goes through the DiscoveryPackets builders, so the payload carries a digest that the manager's
// parser accepts. The group lines are used as given, and the node defaults to "node-b".
Bytes sapAdvert(const std::vector<std::string>& groupLines, const std::string& node = "node-b") {
  const std::string text = DiscoveryPackets::buildSapPayloadText(groupLines, node, "test");
  return DiscoveryPackets::buildSapDatagram(text, "127.0.0.1");
}

// Writes only the id, version, location and optional max-age headers, then the blank line. maxAge
// is text so that a test can send a number too large for any integer type.
Bytes ssdpNotify(const std::string& id, int version, const std::string& location, const char* maxAge = nullptr) {
  std::string text = "NOTIFY * HTTP/1.1\r\nX-KAVREL-ID: " + id + "\r\nX-KAVREL-CV: " + std::to_string(version) +
                     "\r\nLOCATION: " + location + "\r\n";
  if (maxAge != nullptr) text += std::string("CACHE-CONTROL: max-age=") + maxAge + "\r\n";
  return bytesOf(text + "\r\n");
}

// Builds a 46-byte zeroed header with signature bytes at offsets 13 to 32, then appends the fields
// unchanged.
Bytes cistechPacket(const std::string& fields) {
  std::string all(46, '\0');
  static constexpr char kLabels[] = "gv1\x05_roip\x04_tcp\x05local";
  // Copies the first 20 characters of kLabels and leaves the rest of the header zero.
  for (size_t i = 0; i < 20; ++i) all[13 + i] = kLabels[i];
  all += fields;
  return Bytes(all.begin(), all.end());
}

Bytes sourceAddress(const char* ip, uint16_t port = 4000) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  inet_pton(AF_INET, ip, &v4->sin_addr);
  const auto* p = reinterpret_cast<const uint8_t*>(&storage);
  return Bytes(p, p + sizeof(storage));
}

// Wires the manager to the fakes before any test configures it. The clock returns nowMs_ and the
// link check returns senderOnLink_, so a test steers time and link membership by assigning these
// fields.
class DiscoveryManagerTest : public ::testing::Test {
 protected:
  DiscoveryManagerTest() {
    manager_->setListener(&listener_);
    manager_->setInterrogator(&interrogator_);
    manager_->setClock([this] { return nowMs_; });
    manager_->setLinkCheck([this](const sockaddr_storage&) { return senderOnLink_; });
    // With a 30000 ms age, an entry seen at time T is still present at T+29999 and removed by the
    // tick at T+30000.
    section_.sap.ageTimeoutMs = 30000;
    section_.cistech.ageTimeoutMs = 30000;
    // A certificate and key are set, so any case that enables kavrel passes the checks.
    // ConfigurationChecks clears them one at a time, and SSDP requests are expected to carry the
    // certificate.
    section_.kavrel.security.certificate = "@certstore://kavrel";
    section_.kavrel.security.key = "@certstore://kavrel";
  }
  // Runs after every test, including after a failed ASSERT. Tests that already stopped the manager
  // stop it again here.
  ~DiscoveryManagerTest() override { manager_->stop(); }

  // Started with no endpoint: the parsers are fed directly.
  void startWithoutEndpoints() {
    // An ASSERT inside a void helper returns only from the helper, so a failed configure or start
    // does not end the calling test; its later checks then fail on their own.
    ASSERT_TRUE(manager_->configure(&section_));
    ASSERT_TRUE(manager_->start());
  }
  // No sender address is passed for SAP; acceptance rests on the advert's own digest.
  void sap(const Bytes& b) { manager_->processSapPacket(b.data(), b.size()); }
  // From the device that the test's announcements name (unless told otherwise).
  void ssdp(const Bytes& b, const char* from = "10.0.0.1") {
    const Bytes source = sourceAddress(from);
    manager_->processSsdpPacket(b.data(), b.size(), source.data(), source.size());
  }
  void cistech(const Bytes& b, const char* from = "10.1.1.1") {
    const Bytes source = sourceAddress(from);
    manager_->processCistechPacket(b.data(), b.size(), source.data(), source.size());
  }
  // Moves the fake clock and runs one tick. That tick is where these tests see entries expire and
  // finished requests collected.
  void advance(int64_t ms) {
    nowMs_ += ms;
    manager_->tick();
  }

  CapturingLogger log_;
  RecordingListener listener_;
  FakeInterrogator interrogator_;
  int64_t nowMs_ = 1000000;
  // Read by the link-check lambda on every call, so a change takes effect from the next packet.
  bool senderOnLink_ = true;
  ConfigurationObjects::DiscoveryConfiguration section_;
  // Declared last, so it is destroyed first, before the listener and interrogator whose addresses
  // it was given.
  RefPtr<DiscoveryManager> manager_ = makeRef<DiscoveryManager>();
};

// Each case starts from the fixture's section and applies one change. configure must succeed
// exactly when no error is expected, and an expected error must be logged at level E.
TEST_F(DiscoveryManagerTest, ConfigurationChecks) {
  struct Case {
    const char* what;
    void (*change)(ConfigurationObjects::DiscoveryConfiguration&);
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"nothing enabled", [](auto&) {}, nullptr},
      {"kavrel without certificate",
       [](auto& c) {
         c.kavrel.enabled = true;
         c.kavrel.security.certificate.clear();
       },
       "no X.509 certificate provided for kavrel"},
      {"kavrel without key",
       [](auto& c) {
         c.kavrel.enabled = true;
         c.kavrel.security.key.clear();
       },
       "no X.509 private key provided for kavrel"},
      {"ssdp without interface", [](auto& c) { c.ssdp.enabled = true; }, "no interfaceName provided for ssdp"},
      {"sap without interface", [](auto& c) { c.sap.enabled = true; }, "no interfaceName provided for sap"},
      {"cistech without interface", [](auto& c) { c.cistech.enabled = true; },
       "no interfaceName provided for cistech"},
      {"trellisware without certificate", [](auto& c) { c.trellisware.enabled = true; },
       "no X.509 certificate provided for trellisware"},
  };
  for (const Case& c : cases) {
    // A fresh logger per case, so a line from an earlier case cannot satisfy a later check.
    CapturingLogger log;
    // Each case works on a copy, so its change does not carry into the next case.
    ConfigurationObjects::DiscoveryConfiguration section = section_;
    c.change(section);
    EXPECT_EQ(manager_->configure(&section), c.error == nullptr) << c.what;
    if (c.error != nullptr) {
      EXPECT_TRUE(log.contains(std::string("E/DiscoveryManager: ") + c.error)) << c.what;
    }
  }
  CapturingLogger log;
  // A null section is refused, and this is logged as a warning, not an error.
  EXPECT_FALSE(manager_->configure(nullptr));
  EXPECT_TRUE(log.contains("W/DiscoveryManager: no configuration provided"));
}

TEST_F(DiscoveryManagerTest, SapGroupDiscoveredRediscoveredAndExpired) {
  startWithoutEndpoints();
  // The id is lower case in the line but is reported as "G1"; the upper-casing is part of what
  // this test checks.
  const Bytes advert = sapAdvert({"a=ombrelgroup:g1 3 239.1.1.1 5000"});
  sap(advert);
  // A second identical advert is a rediscovery of the same group, not a second entry.
  sap(advert);
  ASSERT_EQ(listener_.kinds(), (std::vector<std::string>{"groupDiscovered G1", "groupRediscovered G1"}));
  // The json must equal this object exactly. tx repeats rx because the line names only one address
  // and port.
  const nlohmann::json json = nlohmann::json::parse(listener_.events()[0].json);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"G1","type":3,"rx":{"address":"239.1.1.1","port":5000},)"
                                        R"("tx":{"address":"239.1.1.1","port":5000}})"));

  // At 29999 ms after the last advert the group is still held; one more millisecond reaches the
  // 30000 ms age, and that tick removes it with a diff of 0 in the log.
  advance(29999);
  EXPECT_EQ(manager_->groupCount(), 1u);
  advance(1);
  EXPECT_EQ(manager_->groupCount(), 0u);
  EXPECT_EQ(listener_.kinds().back(), "groupUndiscovered G1");
  EXPECT_TRUE(log_.contains("W/DiscoveryManager: group 'G1' has disappeared (diff=0)"));
}

TEST_F(DiscoveryManagerTest, ForgedSapAdvertChangesNothing) {
  startWithoutEndpoints();
  Bytes forged = sapAdvert({"a=ombrelgroup:g1 3 239.1.1.1 5000"});
  // Flips one bit five bytes before the end, which lies in the digest line. The whole advert must
  // be refused, with no group stored and no event.
  forged[forged.size() - 5] ^= 0x01;  // inside the digest line
  sap(forged);
  EXPECT_EQ(manager_->groupCount(), 0u);
  EXPECT_TRUE(listener_.events().empty());
  EXPECT_TRUE(log_.contains("digest does not check out"));
}

TEST_F(DiscoveryManagerTest, CistechAssetLivesForItsAgeTimeout) {
  startWithoutEndpoints();
  cistech(cistechPacket("TG Alpha-239.5.5.5-5000-"));
  ASSERT_EQ(listener_.events().size(), 1u);
  const Event discovered = listener_.events()[0];
  EXPECT_EQ(discovered.kind, "assetDiscovered");
  // The asset id does not come from the packet. The test checks only its length of 32 and that the
  // json carries the same id.
  EXPECT_EQ(discovered.id.size(), 32u);
  const nlohmann::json group = nlohmann::json::parse(discovered.json);
  EXPECT_EQ(group["type"], 1);
  EXPECT_EQ(group["id"], discovered.id);
  EXPECT_EQ(group["name"], "TG Alpha");
  EXPECT_EQ(group["source"], "com.corvale.ombrel.kavrel.cistech");
  EXPECT_EQ(group["rx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":5000})"));
  EXPECT_EQ(group["tx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":5000})"));
  // The RTCP presence port is the media port plus one: 5000 gives 5001.
  EXPECT_EQ(group["rtcpPresenceRx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":5001})"));
  EXPECT_EQ(group["txAudio"]["encoder"], 1);
  EXPECT_EQ(group["txAudio"]["framingMs"], 20);

  // The two steps add up to exactly the 30000 ms age timeout: the asset is still held after 29000
  // ms and gone at 30000.
  advance(29000);
  EXPECT_EQ(manager_->assetCount(), 1u);
  advance(1000);
  EXPECT_EQ(manager_->assetCount(), 0u);
  EXPECT_EQ(listener_.events().back().kind, "assetUndiscovered");
  EXPECT_TRUE(log_.contains("has disappeared (diff=0)"));
}

TEST_F(DiscoveryManagerTest, CistechAssetsByFieldsAndSender) {
  startWithoutEndpoints();
  // The same fields from two senders make two assets. The third packet repeats the first sender
  // and is reported as a rediscovery with that asset's id, so the identity depends on the sender
  // as well as on the fields.
  const Bytes packet = cistechPacket("TG-239.5.5.5-5000-");
  cistech(packet, "10.1.1.1");
  cistech(packet, "10.1.1.2");
  cistech(packet, "10.1.1.1");
  EXPECT_EQ(manager_->assetCount(), 2u);
  ASSERT_EQ(listener_.events().size(), 3u);
  EXPECT_EQ(listener_.events()[2].kind, "assetRediscovered");
  EXPECT_EQ(listener_.events()[2].id, listener_.events()[0].id);

  struct PortCase {
    const char* field;
    int port;
    int rtcp;
  };
  // 65535 is kept as the port but gets RTCP 0, since 65536 does not fit. "abc" gives 0 for both.
  // 65534 gives RTCP 65535.
  for (const PortCase& c : {PortCase{"65535", 65535, 0}, PortCase{"abc", 0, 0}, PortCase{"65534", 65534, 65535}}) {
    // Cleared per case, so events()[0] is this case's only event.
    listener_.clear();
    cistech(cistechPacket(std::string("P-239.6.6.6-") + c.field + "-"));
    ASSERT_EQ(listener_.events().size(), 1u) << c.field;
    const nlohmann::json group = nlohmann::json::parse(listener_.events()[0].json);
    EXPECT_EQ(group["rx"]["port"], c.port) << c.field;
    EXPECT_EQ(group["tx"]["port"], c.port) << c.field;
    EXPECT_EQ(group["rtcpPresenceRx"]["port"], c.rtcp) << c.field;
  }
}

TEST_F(DiscoveryManagerTest, CistechPacketsThatAreRefused) {
  startWithoutEndpoints();
  const Bytes good = cistechPacket("TG-239.5.5.5-5000-");
  // A packet with no sender at all is refused, and the log line begins with the packet's context
  // in braces.
  manager_->processCistechPacket(good.data(), good.size(), nullptr, 0);
  EXPECT_TRUE(log_.contains("E/DiscoveryManager: {"));
  EXPECT_TRUE(log_.contains("} no source ip address information"));

  // An IPv6 family in an otherwise zeroed buffer of sockaddr_storage size is refused as a source
  // that cannot be determined.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  Bytes source(sizeof(sockaddr_storage), 0);
  std::memcpy(source.data(), &v6, sizeof(v6));
  manager_->processCistechPacket(good.data(), good.size(), source.data(), source.size());
  EXPECT_TRUE(log_.contains("} source ip address could not be determined"));

  // Without the final dash the last field has no end, so the field reader refuses the packet.
  cistech(cistechPacket("TG-239.5.5.5-5000"));  // the port field never ends
  EXPECT_TRUE(log_.contains("cistech gv1 packet has a field without an end or longer than 63 characters"));
  Bytes unsigned_ = good;
  // Overwriting one signature byte is enough for the packet to count as unsigned.
  unsigned_[14] = 'X';
  cistech(unsigned_);
  EXPECT_TRUE(log_.contains("} packet does not contain cistech gv1 signature"));
  // None of the refused packets above reaches the listener.
  EXPECT_TRUE(listener_.events().empty());
}

TEST_F(DiscoveryManagerTest, SsdpServiceIsInterrogatedOncePerVersion) {
  startWithoutEndpoints();
  // The upper-case HTTPS scheme is taken as TLS. The request carries the fixture's certificate and
  // a 5000 ms timeout, and the service is stored as soon as it is asked.
  ssdp(ssdpNotify("svc-1", 4, "HTTPS://10.0.0.1:8443/config"));
  ASSERT_EQ(interrogator_.requests.size(), 1u);
  const IServiceInterrogator::Request& request = interrogator_.requests[0];
  EXPECT_EQ(request.url, "HTTPS://10.0.0.1:8443/config");
  EXPECT_TRUE(request.useTls);
  EXPECT_EQ(request.clientCertificate.certificate, "@certstore://kavrel");
  EXPECT_EQ(request.timeoutMs, 5000);
  EXPECT_EQ(manager_->serviceCount(), 1u);

  // A 200 reply forwards its body unchanged to the listener as a kavrel query and logs success at
  // debug level.
  interrogator_.complete(0, 200, "{\"config\":1}");
  ASSERT_EQ(listener_.events().size(), 1u);
  EXPECT_EQ(listener_.events()[0].kind, "kavrel");
  EXPECT_EQ(listener_.events()[0].json, "{\"config\":1}");
  EXPECT_TRUE(log_.contains("D/DiscoveryManager: kavrel interrogation succeeded"));

  // The same version only refreshes; a newer one replaces and is asked again.
  ssdp(ssdpNotify("svc-1", 4, "HTTPS://10.0.0.1:8443/config"));
  // Neither version 4 again nor version 3 is newer than the stored 4, so neither starts a request.
  ssdp(ssdpNotify("svc-1", 3, "HTTPS://10.0.0.1:8443/config"));
  EXPECT_EQ(interrogator_.requests.size(), 1u);
  // Version 5 is newer, and its plain http location is asked without TLS.
  ssdp(ssdpNotify("svc-1", 5, "http://10.0.0.1/config"));
  ASSERT_EQ(interrogator_.requests.size(), 2u);
  EXPECT_FALSE(interrogator_.requests[1].useTls);
  // A 404 is logged as a failure and forwards nothing.
  interrogator_.complete(1, 404, "not here");
  EXPECT_TRUE(log_.contains("E/DiscoveryManager: kavrel interrogation failed"));
  EXPECT_EQ(listener_.events().size(), 1u);
  interrogator_.complete(1, 200, "");  // a second completion of one job reports nothing
  EXPECT_EQ(listener_.events().size(), 1u);
}

// Any NOTIFY made the router GET the URL it named: a loop-back-only service, or any
// host, for a sender anywhere. Only the device that names itself, from a link of ours,
// is interrogated; everything else is dropped before it is stored.
TEST_F(DiscoveryManagerTest, SsdpAnnouncementIsFetchedOnlyFromTheAnnouncerOnOurLink) {
  startWithoutEndpoints();
  struct Case {
    const char* name;
    const char* location;
    const char* from;  // null: no sender address
    bool onLink;
    const char* logged;  // the debug line of a refusal
  };
  const Case cases[] = {
      {"its own address", "http://10.0.0.7:8080/config", "10.0.0.7", true, nullptr},
      {"its own address over https", "HTTPS://10.0.0.8:8443/config", "10.0.0.8", true, nullptr},
      {"a loop-back service", "http://127.0.0.1:8080/admin/delete", "10.0.0.9", true,
       "ignored: location http://127.0.0.1:8080/admin/delete does not name its sender 10.0.0.9:4000"},
      {"another host behind credentials", "http://10.0.0.10:pw@127.0.0.1/admin/delete", "10.0.0.10", true,
       "does not name its sender 10.0.0.10:4000"},
      {"a host name", "http://device.example/config", "10.0.0.11", true, "does not name its sender 10.0.0.11:4000"},
      {"itself, from beyond our link", "http://192.0.2.12/admin/delete", "192.0.2.12", false,
       "ignored: sender 192.0.2.12:4000 is not on a link of the receiving interface"},
      {"no sender", "http://10.0.0.13/config", nullptr, true, "ignored: no sender address"},
  };
  // fetched counts the accepted cases. Each accepted case must add exactly one request and one
  // stored service; each refused case must add neither.
  size_t fetched = 0;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    senderOnLink_ = c.onLink;
    // A fresh id per case, so no case is a refresh of an earlier service.
    const Bytes notify = ssdpNotify("svc-" + std::to_string(++id), 1, c.location);
    if (c.from != nullptr) {
      ssdp(notify, c.from);
    } else {
      // A null, zero-length sender stands for a datagram with no source address.
      manager_->processSsdpPacket(notify.data(), notify.size(), nullptr, 0);
    }
    if (c.logged == nullptr) {
      ASSERT_EQ(interrogator_.requests.size(), ++fetched);
      EXPECT_EQ(interrogator_.requests.back().url, c.location);
    } else {
      EXPECT_EQ(interrogator_.requests.size(), fetched);
      EXPECT_TRUE(log_.contains(c.logged)) << c.logged;
    }
    EXPECT_EQ(manager_->serviceCount(), fetched) << "a refused announcement is not kept";
  }
}

// A thousand NOTIFYs with distinct ids took a thread and a connection each. At most
// kMaxInFlight interrogations await their answers; beyond them an announcement is
// dropped, and the announcer's next one is taken when a request has ended.
TEST_F(DiscoveryManagerTest, SsdpFloodHoldsTheInterrogationsInFlightToTheBound) {
  startWithoutEndpoints();
  // All thousand share one sender and one location. Only kMaxInFlight of them get a request, and
  // the log line expects that bound to read 16.
  for (int i = 0; i < 1000; ++i) ssdp(ssdpNotify("flood-" + std::to_string(i), 1, "http://10.0.0.1/slow"));
  ASSERT_EQ(interrogator_.requests.size(), DiscoveryManager::kMaxInFlight);
  EXPECT_EQ(manager_->pendingInterrogations(), DiscoveryManager::kMaxInFlight);
  EXPECT_EQ(manager_->serviceCount(), DiscoveryManager::kMaxInFlight);
  EXPECT_TRUE(log_.contains("} ssdp kavrel device flood-999 dropped: 16 interrogations await their answers"));

  // A known service is still refreshed while the bound is reached.
  advance(800 * 1000);
  // flood-0 is refreshed at 800 s. After another 200 s only it remains, so the other services
  // expired while it was kept.
  ssdp(ssdpNotify("flood-0", 1, "http://10.0.0.1/slow"));
  advance(200 * 1000);
  EXPECT_EQ(manager_->serviceCount(), 1u);

  // A new device is still dropped while every slot holds an open request.
  ssdp(ssdpNotify("genuine", 1, "http://10.0.0.2/config"), "10.0.0.2");
  EXPECT_EQ(interrogator_.requests.size(), DiscoveryManager::kMaxInFlight);
  // Ending request 3, even with status 0, frees one slot.
  interrogator_.complete(3, 0, "");  // one request timed out
  // The same announcement now gets the freed slot, as request index kMaxInFlight.
  ssdp(ssdpNotify("genuine", 1, "http://10.0.0.2/config"), "10.0.0.2");
  ASSERT_EQ(interrogator_.requests.size(), DiscoveryManager::kMaxInFlight + 1);
  EXPECT_EQ(interrogator_.requests.back().url, "http://10.0.0.2/config");
  interrogator_.complete(DiscoveryManager::kMaxInFlight, 200, "{\"genuine\":1}");
  ASSERT_FALSE(listener_.events().empty());
  EXPECT_EQ(listener_.events().back().json, "{\"genuine\":1}");
}

TEST_F(DiscoveryManagerTest, SsdpServiceExpiresByItsMaxAge) {
  startWithoutEndpoints();
  // max-age 30 means 30000 ms: present at 29999 ms, removed at 30000 ms.
  ssdp(ssdpNotify("svc-2", 1, "http://10.0.0.1/", "30"));
  advance(29999);
  EXPECT_EQ(manager_->serviceCount(), 1u);
  advance(1);
  EXPECT_EQ(manager_->serviceCount(), 0u);
  EXPECT_TRUE(log_.contains("W/DiscoveryManager: service 'svc-2' has disappeared (diff=0)"));
  // collectFinished is expected to be called on the ticks, at least once for each of the two.
  EXPECT_GE(interrogator_.collected, 2);

  // A hostile max-age is capped at a day.
  ssdp(ssdpNotify("svc-3", 1, "http://10.0.0.1/", "999999999999999999999"));
  advance(24LL * 3600 * 1000);
  EXPECT_EQ(manager_->serviceCount(), 0u);
}

TEST_F(DiscoveryManagerTest, StopReportsEverythingAndCancelsInterrogations) {
  startWithoutEndpoints();
  sap(sapAdvert({"a=ombrelgroup:g1 3 239.1.1.1 5000", "a=ombrelgroup:g2 3 239.1.1.2 5000"}));
  cistech(cistechPacket("TG-239.5.5.5-5000-"));
  ssdp(ssdpNotify("svc-1", 1, "http://10.0.0.1/"));
  // One request is open when stop runs, so cancelAll has a completion to hand over.
  ASSERT_EQ(manager_->pendingInterrogations(), 1u);
  listener_.clear();

  // stop returns true, cancels the requests once and reports every entry as undiscovered: the
  // asset first, then both groups in order.
  EXPECT_TRUE(manager_->stop());
  EXPECT_EQ(interrogator_.cancelled, 1);
  EXPECT_EQ(listener_.kinds().size(), 3u);
  // The asset's id cannot be predicted, so only the kind at the start of its string is checked.
  EXPECT_EQ(listener_.kinds()[0].rfind("assetUndiscovered", 0), 0u);
  EXPECT_EQ(listener_.kinds()[1], "groupUndiscovered G1");
  EXPECT_EQ(listener_.kinds()[2], "groupUndiscovered G2");
  EXPECT_EQ(manager_->groupCount() + manager_->assetCount() + manager_->serviceCount(), 0u);

  // A completion that raced the cancellation no longer reaches the router.
  listener_.clear();
  ASSERT_EQ(interrogator_.lateCompletions.size(), 1u);
  // Calling the saved completion after stop reaches no listener and leaves nothing pending.
  interrogator_.lateCompletions[0]({200, "late"});
  EXPECT_TRUE(listener_.events().empty());
  EXPECT_EQ(manager_->pendingInterrogations(), 0u);
}

TEST_F(DiscoveryManagerTest, DatagramsAfterStopAreDropped) {
  // A real executor is used here. The test counts on its empty "flush" task finishing only after
  // the work queued before it, so the counts it reads afterwards include that work.
  TaskExecutor executor;
  executor.setName("discoveryTest");
  executor.start(0);
  manager_->setTaskExecutor(&executor);
  startWithoutEndpoints();
  const Bytes advert = sapAdvert({"a=ombrelgroup:g1 3 239.1.1.1 5000"});
  auto deliver = [&](uint64_t context, const Bytes& bytes) {
    // The buffer is allocated for the same context that onPacketReceived then receives.
    manager_->onPacketReceived(context, manager_->allocateInboundBuffer(context, bytes.data(), bytes.size()));
    executor.submitAndWait("flush", [] {});
  };
  deliver(DiscoveryManager::kContextSap, advert);
  EXPECT_EQ(manager_->groupCount(), 1u);
  // Context 99 matches no receiver; it is logged and not processed.
  deliver(99, advert);
  EXPECT_TRUE(log_.contains("} packet receiver received a packet for an unknown context"));

  manager_->stop();
  listener_.clear();
  // After stop the same advert is neither stored nor reported.
  deliver(DiscoveryManager::kContextSap, advert);
  EXPECT_EQ(manager_->groupCount(), 0u);
  EXPECT_TRUE(listener_.events().empty());
  // The executor is a local that is destroyed before the fixture's destructor calls stop.
  executor.stop();
}

// Spoofed traffic names as many groups, services and assets as it likes. Each table
// stops at its bound: the rest is dropped with one warning a minute, nothing is logged or
// reported for a dropped entry, and a genuine announcer is found again once the flood
// has aged out.
TEST_F(DiscoveryManagerTest, SpoofedDiscoveryFloodsStayWithinTheTableBounds) {
  section_.sap.ageTimeoutMs = 30000;
  section_.cistech.ageTimeoutMs = 30000;
  // The tables are measured here; the bound on interrogations in flight has its own test.
  manager_->setInterrogator(nullptr);
  startWithoutEndpoints();
  constexpr size_t kBound = DiscoveryManager::kMaxTableEntries;
  // A thousand more than the bound, so each table overflows by a margin.
  constexpr size_t kFlood = kBound + 1000;
  // 3000-character locations also make sure that logged lines stay under 1024 characters.
  const std::string longLocation = "http://10.0.0.1/" + std::string(3000, 'x');

  // Describes one table's flood: how to send the entries numbered from first, how to read the
  // table's size, which log texts to count, and the age after which the table empties.
  struct Flood {
    const char* what;
    std::function<void(size_t first, size_t count)> send;  // entries first .. first + count - 1
    std::function<size_t()> size;
    const char* discoveredLine;  // written once per admitted entry
    const char* fullWarning;
    int64_t ageOutMs;
    std::function<void()> sendGenuine;
    const char* genuineEvent;  // "" when the listener hears nothing (a service)
  };
  const Flood floods[] = {
      {"sap",
       [&](size_t first, size_t count) {
         // As many group lines as fit a datagram, as the flood that was seen did.
         for (size_t at = first; at < first + count;) {
           std::vector<std::string> lines;
           // At most 85 group lines go in each advert before a new advert starts.
           for (; at < first + count && lines.size() < 85; ++at) {
             lines.push_back("a=ombrelgroup:spoof-" + std::to_string(at) + " 3 239.1.1.1 5000");
           }
           sap(sapAdvert(lines));
         }
       },
       [&] { return manager_->groupCount(); }, "} discovered group [", "discovered-group table is full", 30000,
       [&] { sap(sapAdvert({"a=ombrelgroup:genuine 3 239.1.1.1 5000"})); }, "groupDiscovered"},
      {"ssdp",
       [&](size_t first, size_t count) {
         for (size_t i = first; i < first + count; ++i) {
           // A max-age of 86400 keeps the spoofed services for the whole day that this case's
           // ageOutMs waits.
           ssdp(ssdpNotify("spoof-" + std::to_string(i), 1, longLocation, "86400"));
         }
       },
       [&] { return manager_->serviceCount(); }, "} ssdp kavrel device ", "discovered-service table is full",
       86400LL * 1000, [&] { ssdp(ssdpNotify("genuine", 1, "http://10.0.0.1/config")); }, ""},
      {"cistech",
       [&](size_t first, size_t count) {
         for (size_t i = first; i < first + count; ++i) {
           cistech(cistechPacket("TG " + std::to_string(i) + "-239.5.5.5-5000-"));
         }
       },
       [&] { return manager_->assetCount(); }, "} discovered asset [", "discovered-asset table is full", 30000,
       [&] { cistech(cistechPacket("Genuine-239.7.7.7-5000-")); }, "assetDiscovered"},
  };
  for (const Flood& flood : floods) {
    // Cleared per table, so the counts below belong to this flood alone.
    log_.clear();
    listener_.clear();
    flood.send(0, kFlood);
    EXPECT_EQ(flood.size(), kBound) << flood.what;
    // Exactly one discovery line per admitted entry, one "full" warning, and no other W or E line.
    EXPECT_EQ(log_.count(flood.discoveredLine), kBound) << flood.what;
    EXPECT_EQ(log_.count(flood.fullWarning), 1u) << flood.what;
    EXPECT_EQ(log_.countLevel('W') + log_.countLevel('E'), 1u) << flood.what;
    size_t longest = 0;
    for (const std::string& line : log_.lines()) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 1024u) << flood.what;
    // Reported as the log says: only the admitted entries.
    EXPECT_LE(listener_.events().size(), kBound) << flood.what;

    // Still full a minute later: one more warning, then quiet again.
    nowMs_ += 60000;
    flood.send(kFlood, 500);
    EXPECT_EQ(log_.count(flood.fullWarning), 2u) << flood.what;
    EXPECT_EQ(flood.size(), kBound) << flood.what;

    // One age timeout empties the table. The genuine announcer is then admitted and, except for a
    // service, reported.
    advance(flood.ageOutMs);
    EXPECT_EQ(flood.size(), 0u) << flood.what;
    listener_.clear();
    flood.sendGenuine();
    EXPECT_EQ(flood.size(), 1u) << flood.what;
    if (*flood.genuineEvent != '\0') {
      ASSERT_EQ(listener_.events().size(), 1u) << flood.what;
      EXPECT_EQ(listener_.events()[0].kind, flood.genuineEvent) << flood.what;
    }
    // Ages the genuine entry out as well before the next table is flooded.
    advance(flood.ageOutMs);
  }
}

// Text a datagram supplies reaches the log cut to a bounded length.
TEST_F(DiscoveryManagerTest, DatagramTextInLogLinesIsClipped) {
  startWithoutEndpoints();
  const std::string longText(3000, 'Q');  // upper case: group ids are upper-cased
  struct Case {
    const char* what;
    std::function<void()> send;
    const char* line;
  };
  // Each case puts the 3000 characters into a different logged field.
  const Case cases[] = {
      {"unknown sap line", [&] { sap(sapAdvert({"a=ombrelgroup:g1 3 239.1.1.1 5000", "z=" + longText})); },
       "} cannot understand sap/sdp ["},
      {"sap group line with extra tokens",
       [&] { sap(sapAdvert({"a=ombrelgroup:g2 3 239.1.1.1 5000 239.1.1.2 5002 " + longText})); },
       "} sap group advert extended beyond understood tokens ["},
      {"long sap group id", [&] { sap(sapAdvert({"a=ombrelgroup:" + longText + " 3 239.1.1.1 5000"})); },
       "} discovered group ["},
      {"long ssdp location", [&] { ssdp(ssdpNotify("svc-long", 1, "http://10.0.0.1/" + longText)); },
       "} ssdp kavrel device "},
      {"long ssdp id", [&] { ssdp(ssdpNotify(longText, 1, "http://10.0.0.1/")); }, "} platformServiceDiscovered "},
  };
  for (const Case& c : cases) {
    log_.clear();
    c.send();
    ASSERT_TRUE(log_.contains(c.line)) << c.what;
    for (const std::string& line : log_.lines()) {
      // Every line must stay under twice kMaxLoggedTextLength plus 200, and the first 300
      // characters of the text must never appear in full.
      EXPECT_LT(line.size(), 2u * Utils::kMaxLoggedTextLength + 200) << c.what << ": " << line.substr(0, 120);
      if (line.find(longText.substr(0, 300)) != std::string::npos) ADD_FAILURE() << c.what << " logged in full";
    }
    // At least one line must show the clipped text ending in "...".
    EXPECT_GE(log_.count("QQQ..."), 1u) << c.what;
  }
}

// Each NOTIFY read the SSDP interfaces' addresses from the system (tens of microseconds
// on "ztMainQ", the stream packets' queue), and did so before the bounds that drop it
// anyway. Now the addresses are read at most once a second, and a NOTIFY that a bound
// drops reads nothing.
TEST_F(DiscoveryManagerTest, SsdpSendersAreJudgedOverInterfacesReadAtMostOnceASecond) {
  EventLoopThread loop;
  manager_->setEventBase(loop.base());
  // Declared after loop, so it is destroyed first and the manager stops while the event loop is
  // still running.
  struct StopBeforeTheLoopEnds {
    DiscoveryManager* manager;
    ~StopBeforeTheLoopEnds() { manager->stop(); }
  } stopFirst{manager_.get()};
  manager_->setLinkCheck(nullptr);  // the manager's own check, over the loop-back interface
  int reads = 0;
  // Counts the reads, checks that only "lo" is asked for, and returns the interface's real
  // addresses.
  manager_->setInterfaceReader([&reads](const std::vector<std::string>& names) {
    ++reads;
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
    return Utils::listNicAddresses(names);
  });
  section_.ssdp.enabled = true;
  section_.ssdp.interfaceName = "lo";
  section_.ssdp.address.address = "127.0.0.1";
  // Up to five attempts, each on a fresh free port. A half-started manager is stopped before the
  // next try.
  for (int attempt = 0; attempt < 5 && !manager_->isStarted(); ++attempt) {
    section_.ssdp.address.port = freePort(SOCK_DGRAM, true);
    ASSERT_TRUE(manager_->configure(&section_));
    if (!manager_->start()) manager_->stop();
  }
  ASSERT_TRUE(manager_->isStarted());
  // The location always names the sender, so only link membership and the bounds decide whether an
  // announcement is taken.
  const auto device = [this](const std::string& id, const char* from) {
    ssdp(ssdpNotify(id, 1, std::string("http://") + from + "/config"), from);
  };

  // A device that refreshes itself a thousand times within a second: one read.
  for (int i = 0; i < 1000; ++i) device("device", "127.0.0.1");
  // The first announcement reads the addresses; the rest within the same second reuse them.
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(interrogator_.requests.size(), 1u);
  // A thousand senders off the link within the same second: no read, none taken.
  for (int i = 0; i < 1000; ++i) device("far-" + std::to_string(i), "192.0.2.1");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(manager_->serviceCount(), 1u);
  EXPECT_TRUE(log_.contains("} ssdp kavrel device far-999 ignored: sender 192.0.2.1:4000 is not on a link"));
  // A second later the addresses are read again, once.
  nowMs_ += 1000;
  // A second has passed, so the first refresh reads again and the rest reuse that read.
  for (int i = 0; i < 1000; ++i) device("device", "127.0.0.1");
  EXPECT_EQ(reads, 2);

  // With kMaxInFlight interrogations awaiting their answers, new devices are dropped
  // without a read, though the addresses are a second old.
  for (size_t i = 1; i < DiscoveryManager::kMaxInFlight; ++i) device("pending-" + std::to_string(i), "127.0.0.2");
  ASSERT_EQ(manager_->pendingInterrogations(), DiscoveryManager::kMaxInFlight);
  nowMs_ += 1000;
  for (int i = 0; i < 1000; ++i) device("more-" + std::to_string(i), "127.0.0.3");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(log_.contains("} ssdp kavrel device more-999 dropped: 16 interrogations await their answers"));

  // So are they with the table full.
  for (size_t i = 0; i < interrogator_.completions.size(); ++i) interrogator_.complete(i, 404, "");
  // Fills the table one device at a time, ending each request at once so that the in-flight bound
  // never drops a device.
  for (size_t i = manager_->serviceCount(); i < DiscoveryManager::kMaxTableEntries; ++i) {
    device("entry-" + std::to_string(i), "127.0.0.4");
    interrogator_.complete(interrogator_.completions.size() - 1, 404, "");
  }
  ASSERT_EQ(manager_->serviceCount(), DiscoveryManager::kMaxTableEntries);
  const int readsWhenFull = reads;
  nowMs_ += 1000;
  // With the table full, new devices are dropped before any read, even though the addresses are a
  // second old.
  for (int i = 0; i < 1000; ++i) device("beyond-" + std::to_string(i), "127.0.0.5");
  EXPECT_EQ(reads, readsWhenFull);
  EXPECT_EQ(manager_->serviceCount(), DiscoveryManager::kMaxTableEntries);
  // A known device is still heard from its link.
  device("device", "127.0.0.1");
  // A known device is still judged by its link, which costs one read because the addresses are a
  // second old.
  EXPECT_EQ(reads, readsWhenFull + 1);
}

// For 20000, every one of 500 draws must lie in [10000, 20000). Inputs 1 and 0 are returned
// unchanged.
TEST(DiscoveryManagerInterval, RandomizedAdvertisingIntervalStaysInItsRange) {
  for (int i = 0; i < 500; ++i) {
    const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(20000);
    EXPECT_GE(value, 10000u);
    EXPECT_LT(value, 20000u);
  }
  EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(1), 1u);
  EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(0), 0u);
}

}  // namespace
