// A started router inside a network namespace of the test's own (IPv4 multicast on its
// loop-back interface): it announces itself over mDNS and a resolver that no one here
// wrote (python-zeroconf) resolves it, with every answer sent from port 5353; it
// discovers the groups of SAP/SDP adverts the test sends and refuses forged ones; it
// finds an SSDP service and has it interrogated, by a stand-in and by its own HTTPS
// client against a server of the test's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/DiscoveryPackets.h"
#include "RouterTestSupport.h"
#include "router/Zentrail.h"
#include "shared/UtilsProcess.h"
#include "support/CapturingLogger.h"
#include "support/MulticastTestSocket.h"
#include "support/NetworkNamespace.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The namespace body reports failures as strings instead of gtest assertions. Each call records
// the text when ok is false and returns ok, so a check can also guard an early return.
struct Checks {
  std::vector<std::string> failures;
  bool operator()(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  }
};

void expectPassesInNamespace(const std::function<std::vector<std::string>()>& body) {
  const NamespaceOutcome outcome = runInNetworkNamespace(loopbackMulticastSetup(), body);
  // A namespace that cannot be set up skips the test. Otherwise any failure text collected in the
  // body fails it.
  if (outcome.skipped) GTEST_SKIP() << outcome.text;
  EXPECT_TRUE(outcome.text.empty()) << outcome.text;
}

struct RouterInNamespace {
  RouterInNamespace() {
    configuration = RouterTest::defaultConfiguration(pki);
    // These settings put multicast on the namespace's loop-back interface and turn off peer
    // verification for every test that uses this helper.
    configuration.tls.verifyPeers = false;
    configuration.multicastInterfaceName = "lo";
    configuration.domainName = "test.domain";
  }
  ~RouterInNamespace() {
    // Stopping in the destructor means an early return from a test body still stops the router.
    if (router) router->stop();
  }
  bool start() {
    router = std::make_unique<Zentrail>(configuration);
    // The interrogator is not owned and must be set before start. Tests declare it before this
    // helper so it is destroyed after the router.
    if (interrogator != nullptr) router->setServiceInterrogator(interrogator);
    return router->start();
  }

  TestPki pki;
  ConfigurationObjects::ZentrailServer configuration;
  IServiceInterrogator* interrogator = nullptr;
  std::unique_ptr<Zentrail> router;
};

std::vector<std::string> aRealResolverFindsTheRouter() {
  Checks check;
  CapturingLogger log;
  RouterInNamespace r;
  r.configuration.advertising.enabled = true;
  r.configuration.advertising.hostName = "zt-test-node";
  r.configuration.advertising.interfaceName = "lo";
  MulticastTestSocket listener;  // hears the router's mDNS traffic, as any responder would
  // Joining the mDNS group before the router starts lets the listener hear the first announcement.
  if (!check(listener.listen(5353, "224.0.0.251"), "cannot join the mDNS group")) return check.failures;
  if (!check(r.start(), "the router does not start")) return check.failures;
  const int port = r.router->listenPort();

  // The first housekeeping tick announces; the answer comes from port 5353. The wait is
  // for a loaded machine running a sanitizer build.
  std::optional<MulticastTestSocket::Datagram> announcement = listener.receiveFrom(milliseconds(20000));
  if (check(announcement.has_value(), "no announcement within 20 s")) {
    // Only read when an announcement arrived, because the check above returns false otherwise.
    check(announcement->fromPort == 5353, "the announcement came from port " + std::to_string(announcement->fromPort));
  }

  const std::string command = "/usr/bin/python3 " ZT_TEST_DATA_DIR "/resolve_mdns.py _zentrail._tcp.local. "
                              "zt-test-node._zentrail._tcp.local. 2>&1";
  // The external resolver may take up to 30 s. Its output, stderr included, is searched for the
  // service's host, port, address and TXT items.
  const std::string output = Utils::runCommand(nullptr, "test", command.c_str(), 30000);
  const std::string expected = "server=zt-test-node.local. port=" + std::to_string(port) + " addresses=127.0.0.1";
  check(output.find(expected) != std::string::npos, "the resolver said: " + output + " (wanted " + expected + ")");
  check(output.find("domain=test.domain") != std::string::npos, "no domain TXT item: " + output);
  check(output.find("ver=") != std::string::npos, "no ver TXT item: " + output);
  check(output.find("browsed=zt-test-node._zentrail._tcp.local.") != std::string::npos,
        "browsing did not find the instance: " + output);

  // Every mDNS datagram of the router's that the listener heard left from port 5353.
  while (std::optional<MulticastTestSocket::Datagram> heard = listener.receiveFrom(milliseconds(200))) {
    const Bytes& b = heard->bytes;
    // A DNS message has a 12-byte header, and the top bit of byte 2 is the response flag, so only
    // the router's answers are checked, not the queries.
    const bool isResponse = b.size() >= 12 && (b[2] & 0x80) != 0;
    if (isResponse && b.size() >= 4) {
      check(heard->fromPort == 5353, "an mDNS response came from port " + std::to_string(heard->fromPort));
    }
  }
  // When the announcement line is missing, every captured log line mentioning dns is added as a
  // failure, to show what happened.
  if (!check(log.contains("D/MdnsManager: sending mdns announcement"), "no announcement line")) {
    for (const std::string& line : log.lines()) {
      if (line.find("dns") != std::string::npos) check(false, line);
    }
  }
  return check.failures;
}

TEST(DiscoveryInNamespace, ARealResolverFindsTheRoutersService) {
  expectPassesInNamespace(aRealResolverFindsTheRouter);
}

std::vector<std::string> sapAdvertsAreDiscoveredAndForgedOnesRefused() {
  Checks check;
  CapturingLogger log;
  RouterInNamespace r;
  auto& sap = r.configuration.discovery.sap;
  sap.enabled = true;
  sap.address.address = "224.2.127.254";
  sap.address.port = 9875;
  sap.ageTimeoutMs = 30000;
  if (!check(r.start(), "the router does not start")) return check.failures;
  RefPtr<DiscoveryManager> discovery = r.router->discoveryManager();
  if (!check(discovery && discovery->hasEndpoint("SAP/SDP"), "no SAP/SDP endpoint")) return check.failures;
  check(log.contains("I/DiscoveryManager: discovering on sap"), "no discovering line");

  MulticastTestSocket sender;
  const std::string text = DiscoveryPackets::buildSapPayloadText({"a=ombrelgroup:g1 3 239.1.1.1 5000"}, "other", "t");
  check(sender.sendTo("224.2.127.254", 9875, DiscoveryPackets::buildSapDatagram(text, "127.0.0.1")), "send advert");
  // The router handles the advert on its own threads, so the test waits for the group to show up.
  check(waitUntil([&] { return discovery->groupCount() == 1; }), "the advertised group was not discovered");
  check(waitUntil([&] { return log.contains("E/Zentrail: TODO: onGroupDiscovered"); }),
        "the router did not hear of the group");

  std::string forged = DiscoveryPackets::buildSapPayloadText({"a=ombrelgroup:g2 3 239.1.1.2 5000"}, "other", "t");
  // The group name is changed after the digest was computed, so the digest no longer matches. The
  // 16 is the length of "a=ombrelgroup:g2".
  forged.replace(forged.find("a=ombrelgroup:g2"), 16, "a=ombrelgroup:g9");  // digest left as it was
  check(sender.sendTo("224.2.127.254", 9875, DiscoveryPackets::buildSapDatagram(forged, "127.0.0.1")), "send forged");
  check(waitUntil([&] { return log.contains("digest does not check out"); }), "the forged advert was not refused");
  // The refused advert must leave the one group found earlier as the only one.
  check(discovery->groupCount() == 1, "a forged advert added a group");
  return check.failures;
}

TEST(DiscoveryInNamespace, SapAdvertsAreDiscoveredAndForgedOnesRefused) {
  expectPassesInNamespace(sapAdvertsAreDiscoveredAndForgedOnesRefused);
}

// Records the interrogation the router asks for and answers it from the test.
class AnsweringInterrogator : public IServiceInterrogator {
 public:
  // The request is answered at once with status 200 and a JSON body. The lock is held because the
  // router calls this on its thread while the test reads urls() on its own.
  bool start(const Request& request, Completion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(request.url);
    completion({200, "{\"answer\":\"from the service\"}"});
    return true;
  }
  void collectFinished() override {}
  void cancelAll() override {}
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

std::vector<std::string> anSsdpServiceIsFoundAndInterrogated() {
  Checks check;
  CapturingLogger log;
  AnsweringInterrogator interrogator;
  RouterInNamespace r;
  r.interrogator = &interrogator;
  auto& ssdp = r.configuration.discovery.ssdp;
  ssdp.enabled = true;
  ssdp.address.address = "239.255.255.250";
  ssdp.address.port = 1900;
  if (!check(r.start(), "the router does not start")) return check.failures;

  MulticastTestSocket sender;
  // The LOCATION header gives the URL the router must interrogate, and the max-age keeps the
  // service listed while the test runs.
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-KAVREL-ID: svc-ns\r\nX-KAVREL-CV: 2\r\n"
      "LOCATION: http://127.0.0.1:8080/config\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
  check(sender.sendTo("239.255.255.250", 1900, Bytes(notify.begin(), notify.end())), "send notify");
  check(waitUntil([&] { return interrogator.urls().size() == 1; }), "the service was not interrogated");
  if (!interrogator.urls().empty()) check(interrogator.urls()[0] == "http://127.0.0.1:8080/config", "wrong url");
  check(waitUntil([&] { return log.contains("F/Zentrail: TODO: onForwardKavrelQueryToActiveDiscoveryManager"); }),
        "the interrogation's answer did not reach the router");
  return check.failures;
}

TEST(DiscoveryInNamespace, AnSsdpServiceIsFoundAndInterrogated) {
  expectPassesInNamespace(anSsdpServiceIsFoundAndInterrogated);
}

// No stand-in: the router interrogates with its own client, over TLS with the Kavrel
// identity, and the service's answer reaches it.
std::vector<std::string> anSsdpServiceIsInterrogatedOverHttpsByTheRouter() {
  Checks check;
  CapturingLogger log;
  RouterInNamespace r;
  TestHttpServer::Options options;
  options.tls = true;
  // The server presents the leaf and intermediate certificates, and the router's client is given
  // the root as its CA.
  options.certificateChainPem = TestPki::chainPem({&r.pki.leaf(), &r.pki.intermediate()});
  options.keyPem = r.pki.leaf().keyPem;
  TestHttpServer server(
      [](const TestHttpRequest&) { return TestHttpServer::response(200, "{\"answer\":\"over https\"}"); }, options);
  if (!check(server.ok(), "the HTTPS server does not start")) return check.failures;

  auto& discovery = r.configuration.discovery;
  discovery.ssdp.enabled = true;
  discovery.ssdp.address.address = "239.255.255.250";
  discovery.ssdp.address.port = 1900;
  // These set the router's own certificate and key for the TLS interrogation.
  discovery.kavrel.security.certificate = r.pki.leaf().certificatePem;
  discovery.kavrel.security.key = r.pki.leaf().keyPem;
  discovery.kavrel.tls.caCertificates = {r.pki.root().certificatePem};
  if (!check(r.start(), "the router does not start")) return check.failures;

  MulticastTestSocket sender;
  const std::string notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-KAVREL-ID: svc-tls\r\n"
                             "X-KAVREL-CV: 3\r\nLOCATION: " +
                             server.baseUrl() + "/kavrel/config\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
  check(sender.sendTo("239.255.255.250", 1900, Bytes(notify.begin(), notify.end())), "send notify");
  if (check(waitUntil([&] { return server.requestCount() == 1; }), "the service was not asked")) {
    // A single GET to the path taken from LOCATION shows the router built the request from the
    // notify.
    const TestHttpRequest request = server.requests()[0];
    check(request.method == "GET" && request.path == "/kavrel/config", "wrong request " + request.raw);
  }
  check(waitUntil([&] { return log.contains("kavrel interrogation succeeded"); }), "the interrogation did not succeed");
  check(waitUntil([&] { return log.contains("F/Zentrail: TODO: onForwardKavrelQueryToActiveDiscoveryManager"); }),
        "the interrogation's answer did not reach the router");
  // The absence of this log line shows the router had an HTTP client and did not skip the
  // interrogation.
  check(!log.contains("not interrogated"), "the router still lacks an HTTP client");
  // Stopping with the request's worker finished (its retriever not yet collected).
  r.router->stop();
  r.router.reset();
  return check.failures;
}

TEST(DiscoveryInNamespace, AnSsdpServiceIsInterrogatedOverHttpsByTheRouter) {
  expectPassesInNamespace(anSsdpServiceIsInterrogatedOverHttpsByTheRouter);
}

}  // namespace

namespace {

// An announcement too large for its limit stops mDNS alone; the router runs on.
TEST(LocalNetworkServices, OversizedAnnouncementFailsMdnsAloneAndTheRouterRunsOn) {
  CapturingLogger log;
  RouterInNamespace r;
  r.configuration.advertising.enabled = true;
  r.configuration.advertising.interfaceName = "lo";
  // Twelve extra domains of 200 characters each, 2400 bytes in all, cannot fit the 2048-byte
  // announcement.
  for (int i = 0; i < 12; ++i) r.configuration.extraDomains.push_back(std::string(200, 'a' + i));
  ASSERT_TRUE(r.start());
  EXPECT_TRUE(r.router->isRunning());
  // mDNS fails alone: the router runs with no mDNS manager.
  EXPECT_FALSE(r.router->mdnsManager());
  EXPECT_TRUE(log.contains("does not fit in 2048 bytes - mdns is not started"));
  EXPECT_TRUE(log.contains("E/Zentrail: mdns advertising could not be started - the router runs without it"));
}

// Discovery is configured only when a method other than kavrel is on; a refused
// configuration leaves the router running.
TEST(LocalNetworkServices, DiscoveryConfigurationFollowsTheEnabledMethods) {
  {
    CapturingLogger log;
    RouterInNamespace r;
    // Enabled on its own, this method does not turn discovery on, so the manager is never started.
    r.configuration.discovery.kavrel.enabled = true;  // alone it does not count
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(log.contains("I/Zentrail: discovery has been disabled"));
    EXPECT_FALSE(r.router->discoveryManager()->isStarted());
  }
  {
    CapturingLogger log;
    RouterInNamespace r;
    // With no multicast interface, SAP discovery is refused and the manager stays stopped, while
    // the router keeps running.
    r.configuration.multicastInterfaceName.clear();
    r.configuration.discovery.sap.enabled = true;
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(log.contains("E/DiscoveryManager: no interfaceName provided for sap"));
    EXPECT_FALSE(r.router->discoveryManager()->isStarted());
    EXPECT_TRUE(r.router->isRunning());
  }
}

}  // namespace
