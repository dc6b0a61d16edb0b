// Capability negotiation through hello, stream-ID privacy of registrations and the
// far-end identity matchers, on real TLS links driven by the test client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectionTestHarness.h"
#include "support/CapturingLogger.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh host, loop and listener. Only the server TLS context comes from the
// shared environment, so settings a test puts on the host never leak into another test.
class ConnectionCapabilityTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  // Records the calls the link makes into the router (onRegisterStream, regexContentSearch,
  // sendServerMediaStreamingInfo). It also carries settings such as udpStreamingCryptoType and
  // streamIdPrivacyType, which a test sets before connect().
  FakeConnectionHost host;
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();

  ClientLink connect(const ClientLinkOptions& options = {}) {
    return connectClient(loop, listener, serverContext.get(), host, 1, options);
  }

  // Sends a sentinel after what was sent and waits until the link handled it.
  bool handled(TestClient::Client& client, uint16_t token) {
    // Message 3 with a serverToken shows up at the host as onUnregisterStream carrying that token.
    // Once it has been seen, the tests treat the messages sent before it as handled and check the
    // link's state.
    client.sendMessage(3, 0, {{"serverToken", token}});
    return host.waitUntil([&](const std::vector<FakeConnectionHost::Call>& calls) {
      for (const auto& call : calls) {
        if (call.entry == "onUnregisterStream" && call.args["serverToken"] == token) return true;
      }
      return false;
    });
  }

  std::string registeredStreamId(TestClient::Client& client, const std::string& streamId) {
    TestClient::RegisterStreamRequest request;
    request.streamId = streamId;
    client.sendRegisterStream(request);
    if (!host.waitFor("onRegisterStream")) return "<none>";
    // back() is this case's registration, because the loop clears the host before each connection.
    return host.callsOf("onRegisterStream").back().args["streamId"];
  }
};

TEST_F(ConnectionCapabilityTest, UdpStreamingIsAgreedOnlyWithTheRoutersCryptoType) {
  struct Case {
    int32_t routerCryptoType;
    bool agreed;
  };
  // Router type 1 agrees to UDP streaming with a hello offering sharedKeyAes256FullIv; type 3 does
  // not and logs the mismatch.
  for (const Case c : {Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(c.routerCryptoType);
    // Clearing host and log per case makes count() and contains() describe this connection only.
    host.clear();
    log.clear();
    host.udpStreamingCryptoType = c.routerCryptoType;
    ClientLink link = connect();
    ASSERT_TRUE(link.link);
    link.client->sendHello({"UDPSTREAMING", "sharedKeyAes256FullIv"});
    ASSERT_TRUE(handled(*link.client, 1));
    EXPECT_EQ(link.link->supportsUdpStreaming(), c.agreed);
    EXPECT_EQ(host.count("sendServerMediaStreamingInfo"), c.agreed ? 1u : 0u);
    // The capability set keeps both offered names whether or not streaming was agreed.
    EXPECT_EQ(link.link->getCapabilities(), (std::set<std::string>{"UDPSTREAMING", "sharedKeyAes256FullIv"}));
    EXPECT_EQ(log.contains("far-end supports UDP streaming but has no matching crypto"), !c.agreed);
  }
}

// The five names used to be logged only, so their getters never answered true.
TEST_F(ConnectionCapabilityTest, FiveCapabilityNamesSetTheirFlagsAndASecondHelloClearsThem) {
  ClientLink link = connect();
  ASSERT_TRUE(link.link);
  link.client->sendHello({"peerRt", "API", "interDomainRouting1", "tokenBlocking", "noMessageSigning"});
  ASSERT_TRUE(handled(*link.client, 1));
  Connection& c = *link.link;
  EXPECT_TRUE(c.supportsPeerRt());
  EXPECT_TRUE(c.supportsApi());
  EXPECT_TRUE(c.supportsInterDomainRouting());
  EXPECT_TRUE(c.supportsTokenBlocking());
  EXPECT_TRUE(c.wantsNoMessageSigning());
  EXPECT_FALSE(c.supportsUdpStreaming());

  // A second message 19 without a capabilities key clears every flag and the set. Token 2 is used
  // because the host still holds the onUnregisterStream for token 1, which would satisfy the wait
  // at once.
  link.client->sendMessage(19, 0, nlohmann::json::object({{"other", 1}}));
  ASSERT_TRUE(handled(*link.client, 2));
  EXPECT_FALSE(c.supportsPeerRt());
  EXPECT_FALSE(c.supportsApi());
  EXPECT_FALSE(c.supportsInterDomainRouting());
  EXPECT_FALSE(c.supportsTokenBlocking());
  EXPECT_FALSE(c.wantsNoMessageSigning());
  EXPECT_TRUE(c.getCapabilities().empty());
}

TEST_F(ConnectionCapabilityTest, CapabilitiesThatAreNotTextsCloseTheLink) {
  ClientLink link = connect();
  ASSERT_TRUE(link.link);
  // A capabilities list holding a number makes connection 1 report a loss.
  link.client->sendMessage(19, 0, {{"capabilities", {"peerRt", 1}}});
  EXPECT_TRUE(host.waitForLoss(1));
}

TEST_F(ConnectionCapabilityTest, CapabilitiesGivenAsOneTextOnlyReset) {
  ClientLink link = connect();
  ASSERT_TRUE(link.link);
  link.client->sendHello({"peerRt"});
  // A single text instead of a list resets the flags, yet the link stays up: no loss is reported
  // for connection 1.
  link.client->sendMessage(19, 0, {{"capabilities", "peerRt"}});
  ASSERT_TRUE(handled(*link.client, 1));
  EXPECT_FALSE(link.link->supportsPeerRt());
  EXPECT_EQ(host.lossReports(1), 0u);
}

TEST_F(ConnectionCapabilityTest, HelloClosesTheWebSocketUpgradeWindow) {
  ClientLink link = connect();
  ASSERT_TRUE(link.link);
  link.client->sendHello({});
  ASSERT_TRUE(handled(*link.client, 1));
  // Now "GET /" is just bad bytes for the deframer.
  const std::string request = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n";
  // After hello, the upgrade request is read as framed data and fails the version check, so the
  // link is lost and never upgraded.
  link.client->sendRaw(TestClient::Bytes(request.begin(), request.end()));
  EXPECT_TRUE(host.waitForLoss(1));
  EXPECT_TRUE(log.contains("invalid protocol version"));
  EXPECT_FALSE(link.link->isWebSocketUpgraded());
}

// Digests computed with sha256sum over the stream id, the salt and the selector:
//   printf 'stream-1A7C2E19F04B85D36E1F0927C4B3DA58Eleaf.test' | sha256sum
//   printf 'stream-1A7C2E19F04B85D36E1F0927C4B3DA58E' | sha256sum
TEST_F(ConnectionCapabilityTest, StreamIdPrivacyReplacesTheRegisteredStreamId) {
  struct Case {
    int privacyType;
    const char* expected;
  };
  // Type 0 keeps the stream id as sent. Type 12 adds the subject CN to the digest. Type 8 and the
  // unknown type 19 yield the same digest, taken over id and salt alone.
  const Case cases[] = {
      {0, "stream-1"},
      {12, "48B5F30CA9F1D199C9D0B10553DDF6EC01D51BC2450EFE8CCA03A101D0C14FC2"},  // subject CN
      {8, "1355E9DAF15B13A5955A14B42FBE67FE433DA669C7F3AB73F3F7D1195BA3D827"},   // no ST: id and salt only
      {19, "1355E9DAF15B13A5955A14B42FBE67FE433DA669C7F3AB73F3F7D1195BA3D827"},  // unknown type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.privacyType);
    host.clear();
    host.streamIdPrivacyType = c.privacyType;
    ClientLinkOptions options;
    options.clientCertificate = true;
    ClientLink link = connect(options);
    ASSERT_TRUE(link.link);
    EXPECT_EQ(registeredStreamId(*link.client, "stream-1"), c.expected);
  }
}

TEST_F(ConnectionCapabilityTest, IdentityMatchersHandTheCertificateTextsToTheRouter) {
  ClientLinkOptions options;
  options.clientCertificate = true;
  ClientLink link = connect(options);
  ASSERT_TRUE(link.link);
  // The certificate descriptor is filled in after connect, so the test waits for a subject before
  // reading it.
  ASSERT_TRUE(waitUntil([&] { return !link.link->getCertificateDescriptor().subject.empty(); }));
  const ConfigurationObjects::CertificateDescriptor certificate = link.link->getCertificateDescriptor();
  EXPECT_TRUE(link.link->farEndSubjectMatches("leaf"));
  EXPECT_TRUE(link.link->farEndSerialMatches("00"));
  // Exactly two searches, in call order: subject with "leaf", then serial. The enterprise OID
  // check must add none, so the count stays 2.
  const auto searches = host.callsOf("regexContentSearch");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].args["text"], certificate.subject);
  EXPECT_EQ(searches[0].args["pattern"], "leaf");
  EXPECT_EQ(searches[1].args["text"], certificate.serial);
  EXPECT_FALSE(link.link->farEndEnterpriseOidMatches(".*")) << "no enterprise element: false at once";
  EXPECT_EQ(host.count("regexContentSearch"), 2u);
}

}  // namespace
