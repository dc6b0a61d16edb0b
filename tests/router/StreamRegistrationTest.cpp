/*
 * Drives stream registration through RoutingFixture: requests arrive on fake links, and each test
 * reads the router's answers with lastAnswer and inspects the routing map's tokens, entries and
 * reflectors. The tests cover refusals by security level, group policy, extended restrictions,
 * missing ids and an exhausted token space. They also cover how ids that differ only in letter
 * case share one token and one reflector, and how the token counter wraps. Signatures are checked
 * over both tokens and the keying material, and a failed signature must take back everything the
 * registration made. Most tests turn message signing off so that answers need no server key and
 * carry no sig.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

#include "RoutingTestFixture.h"
#include "shared/Crypto/Signatures.h"
#include "shared/Utils.h"
#include "support/TestPki.h"

namespace {
// These are the answer kinds passed to lastAnswer: kOp2 after registerStream and kOp4 after
// unregisterStream, as the tests use them.
constexpr uint16_t kOp2 = 2;
constexpr uint16_t kOp4 = 4;

class StreamRegistrationTest : public RoutingFixture {};

// A reflector socket that counts what it is given.
struct CountingReflector : IReflectorSocket {
  // stops points at a counter owned by the test, which must outlive the reflector. Each stop()
  // adds one to it, so tests can count teardowns, while send does nothing and restart reports
  // success.
  explicit CountingReflector(int* stops) : stops_(stops) {}
  void send(ReferencedBuffer*) override {}
  void stop() override { ++*stops_; }
  bool restart() override { return true; }
  int* stops_;
};
}  // namespace

// A level above the configured maximum is refused, and a level equal to it is accepted. 0xFFFFFFFF
// with a maximum of 0 checks that the largest value is not accepted. Every answer echoes
// clientToken 7, but a serverToken is present only when the result is OK.
TEST_F(StreamRegistrationTest, SecurityLevelAboveTheMaximumIsRefused) {
  struct Case {
    uint32_t maxLevel;
    uint32_t level;
    const char* result;
  } cases[] = {{0, 0, "OK"}, {0, 1, "SecurityClassificationLevelTooHigh"}, {3, 3, "OK"},
               {3, 4, "SecurityClassificationLevelTooHigh"}, {0, 0xFFFFFFFFu, "SecurityClassificationLevelTooHigh"}};
  addLink(1);
  // With signing off, answers need no server key and carry no sig.
  configuration.disableMessageSigning = true;
  for (const Case& c : cases) {
    configuration.maxSecurityLevel = c.maxLevel;
    nlohmann::json answer = registerStream(1, "GROUP", c.level);
    EXPECT_EQ(answer["result"], c.result) << c.maxLevel << " / " << c.level;
    EXPECT_EQ(answer["clientToken"], 7);
    EXPECT_EQ(answer.contains("serverToken"), std::string(c.result) == "OK");
  }
}

// Under grapByType the restriction type decides: rtNone allows every id, rtWhitelist allows only
// listed ids, and rtBlacklist refuses only listed ids. Under grapWhitelistOnly an id is allowed
// only when it is listed and the list is a whitelist.
TEST_F(StreamRegistrationTest, GroupRestrictionPolicyByType) {
  using namespace ConfigurationObjects;
  struct Case {
    GroupRestrictionAccessPolicyType policy;
    RestrictionType type;
    bool listedAllowed;
    bool unlistedAllowed;
  } cases[] = {
      {grapByType, rtNone, true, true},          {grapByType, rtWhitelist, true, false},
      {grapByType, rtBlacklist, false, true},    {grapWhitelistOnly, rtNone, false, false},
      {grapWhitelistOnly, rtWhitelist, true, false}, {grapWhitelistOnly, rtBlacklist, false, false},
  };
  groupIds = {"LISTED"};
  addLink(1);
  configuration.disableMessageSigning = true;
  for (const Case& c : cases) {
    configuration.groupRestrictionAccessPolicyType = c.policy;
    configuration.groupRestrictions.type = c.type;
    EXPECT_EQ(registration.isGroupIdAllowed("LISTED"), c.listedAllowed) << c.policy << "/" << c.type;
    EXPECT_EQ(registration.isGroupIdAllowed("OTHER"), c.unlistedAllowed) << c.policy << "/" << c.type;
    // Registration compares the upper-cased id.
    EXPECT_EQ(registerStream(1, "listed")["result"], c.listedAllowed ? "OK" : "NotAllowed");
  }
  // This check runs after the loop, under the last case's settings (whitelist-only with a
  // blacklist), which refuse every id anyway.
  EXPECT_FALSE(registration.isGroupIdAllowed(""));
}

// The leaf is checked before the stream, so a request with no leaf answers "No leaf". Signing
// stays on here, yet neither failure is signed or allocates a token.
TEST_F(StreamRegistrationTest, MissingLeafOrStreamFailsWithoutAToken) {
  addLink(1);
  StreamRegistrationRequest request;
  request.connectionId = 1;
  request.streamId = "S";
  registration.registerStream(request);
  EXPECT_EQ(lastAnswer(1, kOp2)["result"], "No leaf");
  request.leafId = "L";
  request.streamId = "";
  registration.registerStream(request);
  nlohmann::json answer = lastAnswer(1, kOp2);
  EXPECT_EQ(answer["result"], "No stream");
  EXPECT_FALSE(answer.contains("serverToken"));
  EXPECT_FALSE(answer.contains("sig"));
  EXPECT_EQ(routing.allocatedTokenCount(), 0u);
}

// Three registrations of one stream id in different letter cases share a single token. The stream
// key is stored upper-cased as "TALK-1", and the reflector factory runs only once.
TEST_F(StreamRegistrationTest, LetterCaseGivesOneTokenAndOneReflector) {
  configuration.disableMessageSigning = true;
  configuration.allowMulticastForwarding = true;
  int made = 0;
  int stops = 0;
  registration.setReflectorFactory([&](const ReflectorRequest& request) -> std::unique_ptr<IReflectorSocket> {
    EXPECT_EQ(request.streamKey, "TALK-1");
    ++made;
    return std::make_unique<CountingReflector>(&stops);
  });
  RefPtr<FakeLink> a = addLink(1);
  RefPtr<FakeLink> b = addLink(2);
  auto withMulticast = [&](uint64_t id, const char* streamId) {
    StreamRegistrationRequest r;
    r.connectionId = id;
    r.leafId = "L";
    r.streamId = streamId;
    r.rxAddress = "239.1.1.1";
    r.rxPort = 5000;
    r.txAddress = "239.1.1.2";
    r.txPort = 5001;
    registration.registerStream(r);
    return lastAnswer(id, kOp2);
  };
  nlohmann::json first = withMulticast(1, "talk-1");
  nlohmann::json second = withMulticast(2, "TALK-1");
  nlohmann::json again = withMulticast(1, "Talk-1");
  ASSERT_EQ(first["result"], "OK");
  EXPECT_EQ(first["serverToken"], second["serverToken"]);
  EXPECT_EQ(first["serverToken"], again["serverToken"]);
  EXPECT_EQ(made, 1);

  const uint16_t token = first["serverToken"];
  const RoutingMapEntry* entry = routing.findEntry(token);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->clients.size(), 2u);  // the same client twice is listed once
  EXPECT_EQ(entry->streamKey, "TALK-1");
  EXPECT_EQ(entry->rxAddress, "239.1.1.1");
  // Link a registered twice but holds the token only once.
  EXPECT_EQ(a->getStreamTokens(), std::set<uint16_t>{token});

  // Both users leave: the reflector goes with the stream.
  registration.unregisterStream(1, 5, token);
  EXPECT_EQ(stops, 0);
  registration.unregisterStream(2, 6, token);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(routing.reflectorCount(), 0u);
  EXPECT_EQ(routing.entryCount(), 0u);
}

// Seeding the counter with 65534 makes the first token 65535. After it is freed, the next
// allocation does not reuse it: the counter steps to 65536, wraps to 0, skips 0 and hands out 1.
TEST_F(StreamRegistrationTest, StreamRegisteredAgainAfterItsLastUserLeftGetsANewToken) {
  configuration.disableMessageSigning = true;
  routing.seedTokenCounter(65534);
  addLink(1);
  const uint16_t first = registerStream(1, "S")["serverToken"];
  EXPECT_EQ(first, 65535);
  registration.unregisterStream(1, 3, first);
  EXPECT_EQ(lastAnswer(1, kOp4)["result"], "OK");
  EXPECT_FALSE(routing.isTokenAllocated(first));
  const uint16_t second = registerStream(1, "S")["serverToken"];
  EXPECT_EQ(second, 1);  // the counter moved on and wrapped past 0
}

TEST_F(StreamRegistrationTest, UnregisteringAnUnknownTokenAnswersOk) {
  RefPtr<FakeLink> link = addLink(1);
  // An unknown token still answers OK, with transaction 42 copied into the answer's header.
  registration.unregisterStream(1, 42, 999);
  nlohmann::json answer = lastAnswer(1, kOp4);
  EXPECT_EQ(answer["result"], "OK");
  std::vector<uint8_t> bytes = link->sent.back().bytes;
  EXPECT_EQ(ProtocolUtils::decodeHeader(bytes.data()).transaction, 42u);
  // A closed link gets nothing.
  registration.unregisterStream(77, 1, 999);
  // messagesOut stays at 1, from the single answer above; connection 77 was never added, so
  // nothing was sent for it.
  EXPECT_EQ(host.counters.messagesOut.load(), 1u);
}

TEST_F(StreamRegistrationTest, AllTokensInUseAnswersNoTokenAvailable) {
  configuration.disableMessageSigning = true;
  bool isNew = false;
  // Every token in kTokenSpace is taken with a distinct key, so the new key finds none free.
  for (size_t i = 0; i < RoutingMap::kTokenSpace; ++i) routing.allocateStreamToken("K" + std::to_string(i), isNew);
  addLink(1);
  nlohmann::json answer = registerStream(1, "NEW-STREAM");
  EXPECT_EQ(answer["result"], "NoTokenAvailable");
  EXPECT_FALSE(answer.contains("serverToken"));
}

// The restriction id "secret" also matches the stream "SECRET", so the comparison ignores case.
// "PUBLIC" has no restriction and is allowed.
TEST_F(StreamRegistrationTest, ExtendedGroupRestrictionsDenyByList) {
  using namespace ConfigurationObjects;
  configuration.disableMessageSigning = true;
  ZentrailExtendedGroupRestriction restriction;
  restriction.id = "secret";
  StringRestrictionList allow;
  allow.type = rtWhitelist;
  allow.elementsType = retCertificateSubject;
  allow.elements = {"CN=good"};
  restriction.restrictions = {allow};
  configuration.extendedGroupRestrictions = {restriction};
  addLink(1);
  // No matcher answers for a fake link: an allow list denies.
  EXPECT_EQ(registerStream(1, "SECRET")["result"], "NotOnWhitelist");
  EXPECT_EQ(registerStream(1, "PUBLIC")["result"], "OK");

  // The deny list comes first and matches the far end, so the answer is OnBlacklist even though
  // the allow list also matches; with only the allow list, the match gives OK.
  StringRestrictionList deny = allow;
  deny.type = rtBlacklist;
  configuration.extendedGroupRestrictions[0].restrictions = {deny, allow};
  // The matcher stands in for checking the far end's certificate. It matches only a
  // certificate-subject pattern equal to "CN=good".
  registration.setFarEndMatcher([](const IConnection&, int32_t type, const std::string& pattern) {
    return type == retCertificateSubject && pattern == "CN=good";
  });
  EXPECT_EQ(registerStream(1, "Secret")["result"], "OnBlacklist");
  configuration.extendedGroupRestrictions[0].restrictions = {allow};
  EXPECT_EQ(registerStream(1, "Secret")["result"], "OK");
}

// The answer's signature is verified with the leaf certificate's public key over bytes the test
// rebuilds itself, so any change to what is signed makes the check fail.
TEST_F(StreamRegistrationTest, SignatureCoversBothTokensAndTheKeyingMaterial) {
  TestPki pki;
  // The unique_ptr frees the context when the test ends, and host.serverContext borrows the raw
  // pointer until then.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(context);
  ASSERT_EQ(SSL_CTX_use_certificate_file(context.get(), pki.leaf().certificatePath.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), pki.leaf().keyPath.c_str(), SSL_FILETYPE_PEM), 1);
  host.serverContext = context.get();

  RefPtr<FakeLink> link = addLink(1);
  // The keying material is filled with the known pattern 0, 7, 14, … (mod 256), so the expected
  // signed bytes can be rebuilt exactly.
  for (size_t i = 0; i < link->keyingMaterial.size(); ++i) link->keyingMaterial[i] = static_cast<uint8_t>(i * 7);
  nlohmann::json answer = registerStream(1, "S", 0, 0x1234);
  ASSERT_EQ(answer["result"], "OK");
  const std::string sig = answer["sig"];
  ASSERT_FALSE(sig.empty());

  const uint16_t serverToken = answer["serverToken"];
  // The client token comes first and then the server token, each low byte first: 0x1234 becomes
  // 0x34, 0x12. The keying material follows.
  std::vector<uint8_t> signedBytes = {0x34, 0x12, static_cast<uint8_t>(serverToken & 0xff),
                                      static_cast<uint8_t>(serverToken >> 8)};
  signedBytes.insert(signedBytes.end(), link->keyingMaterial.begin(), link->keyingMaterial.end());
  // The sig is hex, two characters per byte, and hexToBytes must fill the whole buffer.
  std::vector<uint8_t> signature(sig.size() / 2);
  ASSERT_EQ(Utils::hexToBytes(sig.data(), sig.size(), signature.data(), signature.size()), signature.size());
  EVP_PKEY* publicKey = X509_get0_pubkey(SSL_CTX_get0_certificate(context.get()));
  std::string error;
  EXPECT_TRUE(Crypto::verifySignature(signedBytes.data(), signedBytes.size(), publicKey, signature.data(),
                                      signature.size(), error))
      << error;
  // Flipping one bit of the client token must break verification, which shows the token is covered
  // by the signature.
  signedBytes[0] ^= 1;
  EXPECT_FALSE(Crypto::verifySignature(signedBytes.data(), signedBytes.size(), publicKey, signature.data(),
                                       signature.size(), error));

  // A link that asked for no signing gets none; with no key at all signing fails.
  link->noSigning = true;
  EXPECT_FALSE(registerStream(1, "S").contains("sig"));
  link->noSigning = false;
  // With signing wanted but no server key anywhere, signing fails. The result is then empty and no
  // serverToken is given.
  host.serverContext = nullptr;
  nlohmann::json unsignedAnswer = registerStream(1, "S");
  EXPECT_EQ(unsignedAnswer["result"], "");
  EXPECT_FALSE(unsignedAnswer.contains("serverToken"));
}

// Registering as a client and then again as a peer each add one reference to the link.
// removeConnectionStreamToken must drop both, and with no other user left, the entry and the token
// go too.
TEST_F(StreamRegistrationTest, LinkRemovedFromAStreamLeavesBothTheClientListAndThePeerRoutes) {
  configuration.disableMessageSigning = true;
  RefPtr<FakeLink> link = addLink(1);
  const int32_t before = link->referenceCount();
  const uint16_t token = registerStream(1, "S")["serverToken"];
  EXPECT_EQ(link->referenceCount(), before + 1);
  // The client says peerHello: it is a peer link now, and subscribes the same stream.
  link->setType(ctPeerInbound);
  link->peerId = "PEER-B";
  int scope = 0;
  // The same key "S" gives back the token the client registration already holds.
  EXPECT_EQ(registration.registerStreamToken("S", 0, link.get(), scope, "", 0, "", 0, 900), token);
  EXPECT_EQ(link->referenceCount(), before + 2);

  registration.removeConnectionStreamToken(link.get(), token);
  EXPECT_EQ(link->referenceCount(), before);
  EXPECT_EQ(routing.findEntry(token), nullptr);
  EXPECT_FALSE(routing.isTokenAllocated(token));
}

// The peer is tracked as linked outbound with a live link. The first local registration sends it
// one payload of kind 14 carrying the key and the token, and the last local leave sends one of
// kind 15 and clears the peer's subscribed key.
TEST_F(StreamRegistrationTest, LastLocalUserUnsubscribesTheStreamAtLinkedPeers) {
  configuration.disableMessageSigning = true;
  RefPtr<FakeLink> client = addLink(1);
  RefPtr<FakeLink> peerLink = makeRef<FakeLink>(50, ctPeerOutbound);
  peerLink->peerId = "ROUTER-B";
  auto tracker = std::make_unique<PeerConnectionTracker>();
  tracker->id = "ROUTER-B";
  tracker->state = pcsLinkedOutbound;
  tracker->liveLink = peerLink;
  peers["ROUTER-B"] = std::move(tracker);

  const uint16_t token = registerStream(1, "S")["serverToken"];
  ASSERT_EQ(peerLink->payloadsOf(14).size(), 1u);
  nlohmann::json subscribe = nlohmann::json::parse(peerLink->payloadsOf(14)[0]);
  EXPECT_EQ(subscribe["groups"][0]["key"], "S");
  EXPECT_EQ(subscribe["groups"][0]["token"], token);
  // Already subscribed there: a second registration sends nothing more.
  registerStream(1, "S");
  EXPECT_EQ(peerLink->payloadsOf(14).size(), 1u);

  registration.unregisterStream(1, 2, token);
  ASSERT_EQ(peerLink->payloadsOf(15).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(peerLink->payloadsOf(15)[0])["groups"][0]["token"], token);
  EXPECT_FALSE(peerLink->hasSubscribedPeerKey("S"));
}

// A failed signature used to answer "result" "" with the registration left in place: the
// client was fed a stream it was told it had not joined, and the token stayed allocated.
TEST_F(StreamRegistrationTest, FailedSignatureTakesTheRegistrationBack) {
  configuration.allowMulticastForwarding = true;
  // made and stops count reflector creations and stops, so the test can see that the rollback
  // stops exactly what it created.
  int made = 0;
  int stops = 0;
  registration.setReflectorFactory([&](const ReflectorRequest&) -> std::unique_ptr<IReflectorSocket> {
    ++made;
    return std::make_unique<CountingReflector>(&stops);
  });
  auto withMulticast = [&](uint64_t id, const char* streamId) {
    StreamRegistrationRequest r;
    r.connectionId = id;
    r.leafId = "L";
    r.streamId = streamId;
    r.rxAddress = "239.1.1.1";
    r.rxPort = 5000;
    r.txAddress = "239.1.1.2";
    r.txPort = 5001;
    registration.registerStream(r);
    return lastAnswer(id, kOp2);
  };
  // No context on the link and none on the host: every signature fails, as an injected
  // failure of the signing call would. Links that want no signing still register.
  RefPtr<FakeLink> failing = addLink(1);
  RefPtr<FakeLink> member = addLink(2);
  member->noSigning = true;

  // A new stream: its token, entry and reflector are made, then taken back.
  nlohmann::json answer = withMulticast(1, "NEW");
  EXPECT_EQ(answer["result"], "");
  EXPECT_FALSE(answer.contains("serverToken"));
  // After the rollback the token, entry and reflector are all gone, and the one reflector made has
  // been stopped.
  EXPECT_EQ(routing.allocatedTokenCount(), 0u);
  EXPECT_EQ(routing.entryCount(), 0u);
  EXPECT_EQ(routing.reflectorCount(), 0u);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(failing->getStreamTokens().empty());
  // A reference count of 2 shows the rollback gave back the reference the registration took.
  EXPECT_EQ(failing->referenceCount(), 2);  // the test and the connection map

  // A stream somebody else uses: only this client's share goes back.
  ASSERT_EQ(withMulticast(2, "SHARED")["result"], "OK");
  const uint16_t shared = *routing.tokenForKey("SHARED");
  answer = withMulticast(1, "shared");
  EXPECT_EQ(answer["result"], "");
  const RoutingMapEntry* entry = routing.findEntry(shared);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->clients.size(), 1u);
  // Only connection 2 is left on the entry, and the reflector's useCount is back to 1, with the
  // member's addresses untouched.
  EXPECT_EQ(entry->clients[0]->getId(), 2u);
  EXPECT_FALSE(entry->clients.contains(1));
  EXPECT_EQ(entry->rxAddress, "239.1.1.1");
  ASSERT_NE(routing.findReflector("SHARED"), nullptr);
  EXPECT_EQ(routing.findReflector("SHARED")->useCount, 1);
  EXPECT_TRUE(failing->getStreamTokens().empty());
  EXPECT_EQ(failing->referenceCount(), 2);

  // The member leaving now frees everything: nothing of the failed client is left over.
  registration.unregisterStream(2, 3, shared);
  EXPECT_EQ(routing.allocatedTokenCount(), 0u);
  EXPECT_EQ(routing.reflectorCount(), 0u);
  EXPECT_EQ(stops, 2);
}
