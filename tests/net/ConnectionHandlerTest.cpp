// The op table over payload variants: a test client sends each case's bytes over a
// real TLS link, the fake host records what the link handed on, and a sentinel
// message after the case shows whether the link stayed up.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ConnectionTestHarness.h"
#include "support/CapturingLogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"
#include "testclient/WireCodec.h"

using namespace std::chrono_literals;
using TestClient::Bytes;
using TestClient::encodeJsonMessage;
using TestClient::encodeMessage;
using Call = FakeConnectionHost::Call;

namespace {

// Runs the table of cases from handlerCases through one parameterized test. Each case may adjust
// the fake host, then connects a client as link 1 and sends its writes, followed by an
// unregisterStream message with kSentinelToken and transaction 999. A case that expects a close
// waits for the loss report and demands exactly one. Any other case waits until the host records
// the sentinel's call and demands no loss report. The test then gathers the host calls for the
// case's entry (or every call when it names none), looks for the expected log text and hands the
// calls and the link to the case's own check.
constexpr uint16_t kSentinelToken = 4242;

// Joins several encoded messages into one buffer, so they go out in a single write and the link
// must deframe more than one message from one read; an empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes json(uint16_t op, uint32_t transaction, const nlohmann::json& body) {
  return encodeJsonMessage(op, transaction, body);
}

// Sends the text's bytes unchanged as the payload, so a case can send text that is not JSON, such
// as "{leafId", or a payload of an exact length.
Bytes raw(uint16_t op, uint32_t transaction, const std::string& payload) {
  return encodeMessage(op, transaction, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

uint64_t nowMs() { return static_cast<uint64_t>(Utils::steadyNowMs()); }

// The rating of a round trip, written out here from the table of steps.
uint32_t expectedRating(uint32_t ms) {
  // Returns the rating of the first upper bound that ms does not exceed. 0 or 1 ms gives 100. 30
  // ms passes 29 and stops at 39, giving 30. Anything above 99 falls through every bound to 1.
  // Both arrays hold 11 entries, matching the loop bound.
  const uint32_t limits[] = {1, 4, 9, 14, 19, 24, 29, 39, 49, 74, 99};
  const uint32_t ratings[] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 5};
  for (size_t i = 0; i < 11; ++i) {
    if (ms <= limits[i]) return ratings[i];
  }
  return 1;
}

// Built by brace initialization in field order: name, sends, entry, closes, logLine, check, setup.
// The name is a plain pointer and also becomes the gtest test name, so its text must outlive the
// test run.
struct HandlerCase {
  const char* name;
  // The bytes the client sends, built when the case runs (some hold the time).
  std::function<std::vector<Bytes>()> sends;
  // The host entry the case expects (empty: none besides the sentinel's).
  std::string entry;
  // True when the case expects the link to close. False requires the sentinel to get through and
  // no loss report for link 1.
  bool closes = false;
  // A text the log must hold.
  std::string logLine;
  // Further checks of the entry's call (when there is one) and of the link.
  std::function<void(const std::vector<Call>&, Connection&)> check;
  // Host settings before the link starts.
  std::function<void(FakeConnectionHost&)> setup;
};

// gtest prints a parameter through this overload, so a failure shows the case's name.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

std::vector<HandlerCase> handlerCases() {
  std::vector<HandlerCase> cases;
  // Wraps one fixed buffer into a sends function that returns it as a lone write. The inner lambda
  // holds its own copy, so every call sends the same bytes.
  auto single = [](Bytes b) { return [b] { return std::vector<Bytes>{b}; }; };

  cases.push_back({"registerStreamReadsEveryKey",
                   single(json(1, 11,
                               {{"leafId", "L"},
                                {"deviceId", "D"},
                                {"nodeId", "N"},
                                {"streamId", "S"},
                                {"missionId", "M"},
                                {"clientToken", 77},
                                {"securityLevel", 3},
                                {"forwardToUnicastMesh", true},
                                {"multicastReflectRxAddress", "239.1.1.1"},
                                {"multicastReflectRxPort", 5000},
                                {"multicastReflectTxAddress", "239.1.1.2"},
                                {"multicastReflectTxPort", 5001}})),
                   "onRegisterStream", false, "",
                   [](const std::vector<Call>& calls, Connection&) {
                     // The three multicastReflect key pairs reach the host as rxAddress/rxPort and
                     // txAddress/txPort.
                     const nlohmann::json& a = calls.front().args;
                     EXPECT_EQ(a["transaction"], 11);
                     EXPECT_EQ(a["leafId"], "L");
                     EXPECT_EQ(a["deviceId"], "D");
                     EXPECT_EQ(a["nodeId"], "N");
                     EXPECT_EQ(a["streamId"], "S");
                     EXPECT_EQ(a["clientToken"], 77);
                     EXPECT_EQ(a["securityLevel"], 3);
                     EXPECT_EQ(a["forwardToUnicastMesh"], true);
                     EXPECT_EQ(a["rxAddress"], "239.1.1.1");
                     EXPECT_EQ(a["rxPort"], 5000);
                     EXPECT_EQ(a["txAddress"], "239.1.1.2");
                     EXPECT_EQ(a["txPort"], 5001);
                   },
                   nullptr});
  cases.push_back({"registerStreamDefaultsForMissingAndMistypedKeys",
                   single(json(1, 12, {{"streamId", "S"}, {"forwardToUnicastMesh", "yes"}, {"clientToken", "9"}})),
                   "onRegisterStream", false, "",
                   [](const std::vector<Call>& calls, Connection&) {
                     // Keys that are missing or have the wrong JSON type fall back to defaults.
                     // The text "yes" for a bool gives false, the text "9" for a number gives 0, a
                     // missing securityLevel gives 0 and a missing leafId gives an empty text.
                     const nlohmann::json& a = calls.front().args;
                     EXPECT_EQ(a["securityLevel"], 0);
                     EXPECT_EQ(a["forwardToUnicastMesh"], false);
                     EXPECT_EQ(a["clientToken"], 0);
                     EXPECT_EQ(a["leafId"], "");
                   },
                   nullptr});
  cases.push_back({"unregisterStream", single(json(3, 13, {{"serverToken", 7}})), "onUnregisterStream", false, "",
                   [](const std::vector<Call>& calls, Connection&) {
                     EXPECT_EQ(calls.front().args["serverToken"], 7);
                     EXPECT_EQ(calls.front().args["transaction"], 13);
                   },
                   nullptr});
  // A token sent as text reads as 0 instead of being converted.
  cases.push_back({"unregisterStreamTokenAsTextIsZero", single(json(3, 14, {{"serverToken", "7"}})),
                   "onUnregisterStream", false, "",
                   [](const std::vector<Call>& calls, Connection&) { EXPECT_EQ(calls.front().args["serverToken"], 0); },
                   nullptr});
  // An op that expects JSON but gets an empty payload closes the link, and the log names the op's
  // handler.
  cases.push_back({"unregisterStreamEmptyPayloadCloses", single(encodeMessage(3, 15, Bytes{})), "", true,
                   "handleIncoming_unregisterStream - cannot parse payload", nullptr, nullptr});
  cases.push_back({"registerStreamNotJsonCloses", single(raw(1, 16, "{leafId")), "", true,
                   "handleIncoming_registerStream - cannot parse payload", nullptr, nullptr});

  struct Forwarded {
    uint16_t op;
    const char* entry;
    const char* handler;
  };
  // Each op's JSON payload is passed whole to the named host entry. The handler name is what the
  // log shows when the payload fails to parse.
  const Forwarded forwarded[] = {
      {5, "onPeerBlockStreamsRequest", "handleIncoming_blockStream"},
      {7, "onPeerUnblockStreamsRequest", "handleIncoming_unblockStream"},
      {14, "onPeerSubscriptionRequest", "handleIncoming_peerStreamSubscribe"},
      {15, "onPeerUnsubscriptionRequest", "handleIncoming_peerStreamUnsubscribe"},
      {23, "onPeerLoopDetectionCheck", "handleIncoming_loopDetectionCheck"},
      {26, "onApiMessage", "handleIncoming_apiMessage"},
  };
  // Two cases per op. The first sends a valid body with transaction 30 + op (35 for op 5), which
  // must reach the entry unchanged. The second sends an empty payload with transaction 0, which
  // must close the link with the handler's parse-failure line. The cases are named after the entry
  // and the handler.
  for (const Forwarded& f : forwarded) {
    const nlohmann::json body = {{"tokens", {1, 2}}, {"groups", {{{"key", "k"}, {"token", 3}}}}};
    cases.push_back({f.entry, single(json(f.op, 30 + f.op, body)), f.entry, false, "",
                     [body, f](const std::vector<Call>& calls, Connection&) {
                       EXPECT_EQ(calls.front().args["payload"], body);
                       EXPECT_EQ(calls.front().args["op"], f.op);
                       EXPECT_EQ(calls.front().args["hasBuffer"], false) << "the task carries the payload only";
                     },
                     nullptr});
    cases.push_back({f.handler, single(encodeMessage(f.op, 0, Bytes{})), "", true,
                     std::string(f.handler) + " - cannot parse payload", nullptr, nullptr});
  }

  // With skuUdpRxOk true, the link stamps its last UDP receive time and passes a nonzero server
  // receive time in nanoseconds to the host.
  cases.push_back({"roundtripConfirmsUdpReception", single(json(10, 21, {{"clientTs", 123}, {"skuUdpRxOk", true}})),
                   "onRoundtrip", false, "",
                   [](const std::vector<Call>& calls, Connection& link) {
                     EXPECT_EQ(calls.front().args["clientTs"], 123);
                     EXPECT_EQ(calls.front().args["transaction"], 21);
                     EXPECT_GT(calls.front().args["serverIoRxTsNs"].get<uint64_t>(), 0u);
                     EXPECT_GT(link.getLastUdpRxOkTime(), 0);
                   },
                   nullptr});
  // Without the flag, the link's UDP receive stamp stays 0.
  cases.push_back({"roundtripWithoutUdpConfirmation", single(json(10, 22, {{"clientTs", 5}})), "onRoundtrip", false,
                   "",
                   [](const std::vector<Call>&, Connection& link) { EXPECT_EQ(link.getLastUdpRxOkTime(), 0); },
                   nullptr});
  cases.push_back({"roundtripResponseRatesTheTrip",
                   [] {
                     // clientTs is read when the case runs, 30 ms before now, so the measured trip
                     // is at least 30 ms. The server stamps differ by 3,500,000 - 1,000,000 =
                     // 2,500,000 ns, which the link keeps as 2.5 ms of processing. The rating is
                     // checked against expectedRating of whatever trip time was measured, since
                     // that time varies from run to run.
                     return std::vector<Bytes>{json(11, 0,
                                                    {{"clientTs", nowMs() - 30},
                                                     {"serverIoRxTsNs", 1000000},
                                                     {"serverIoTxTsNs", 3500000}})};
                   },
                   "onRoundtripResponse", false, "",
                   [](const std::vector<Call>& calls, Connection& link) {
                     const uint32_t rtMs = calls.front().args["rtMs"];
                     EXPECT_GE(rtMs, 30u);
                     EXPECT_EQ(calls.front().args["rtRating"], expectedRating(rtMs));
                     EXPECT_EQ(link.getRtMs(), rtMs);
                     EXPECT_FLOAT_EQ(link.getProcMs(), 2.5f);
                   },
                   nullptr});
  // serverIoRxTsNs is absent, so no processing time can be derived and it stays -1, even though
  // serverIoTxTsNs is given.
  cases.push_back({"roundtripResponseWithoutServerTimesKeepsProcMsUnknown",
                   [] { return std::vector<Bytes>{json(11, 0, {{"clientTs", nowMs()}, {"serverIoTxTsNs", 7}})}; },
                   "onRoundtripResponse", false, "",
                   [](const std::vector<Call>&, Connection& link) { EXPECT_FLOAT_EQ(link.getProcMs(), -1.0f); },
                   nullptr});
  // A clientTs 600,000 ms (ten minutes) ahead of now closes the link.
  cases.push_back({"roundtripResponseFromTheFutureCloses",
                   [] { return std::vector<Bytes>{json(11, 0, {{"clientTs", nowMs() + 600000}})}; }, "", true,
                   "handleIncoming_roundtrip_Response - now", nullptr, nullptr});

  cases.push_back({"udpStreamingRxOkMarksTheFarEnd", single(encodeMessage(17, 0, Bytes{})), "updateStreamFanOut",
                   false, "",
                   [](const std::vector<Call>&, Connection& link) { EXPECT_TRUE(link.isFarEndUdpRxOk()); }, nullptr});
  // Two separate writes: the first sets the far-end mark, the second clears it. Each write calls
  // updateStreamFanOut.
  cases.push_back({"udpStreamingUnavailableClearsTheMark",
                   [] { return std::vector<Bytes>{encodeMessage(17, 0, Bytes{}), encodeMessage(18, 0, Bytes{})}; },
                   "updateStreamFanOut", false, "",
                   [](const std::vector<Call>&, Connection& link) { EXPECT_FALSE(link.isFarEndUdpRxOk()); }, nullptr});
  // These three ops are only logged. The link stays up and the host gets no call besides the
  // sentinel's.
  cases.push_back({"senderReportIsLoggedAndDropped", single(json(20, 0, {{"x", 1}})), "", false,
                   "todo: handleIncoming_udpStreamingSenderReport", nullptr, nullptr});
  cases.push_back({"receiverReportIsLoggedAndDropped", single(json(21, 0, {{"x", 1}})), "", false,
                   "todo: handleIncoming_udpStreamingReceiverReport", nullptr, nullptr});
  cases.push_back({"probeRequestIsLoggedAndDropped", single(json(22, 0, {{"x", 1}})), "", false,
                   "todo: handleIncoming_udpStreamingProbe_Request", nullptr, nullptr});
  // Each op here gets a case that expects the link to stay up and a log line with version 1, flags
  // 0, the op and transaction 77; for example, op 300 yields unsupportedOp300StaysOpen.
  for (uint16_t op : {0, 2, 4, 6, 8, 16, 24, 27, 300}) {
    static std::vector<std::string> names;
    names.push_back("unsupportedOp" + std::to_string(op) + "StaysOpen");
    cases.push_back({names.back().c_str(), single(json(op, 77, {{"result", "OK"}})), "", false,
                     "unsupported op v=1, f=0, o=" + std::to_string(op) + ", t=77", nullptr, nullptr});
  }

  // The host receives the whole message, header included. Ten header bytes plus four payload bytes
  // make 14. The op is at bytes 2 and 3 in host byte order, and the payload starts at byte 10.
  cases.push_back({"streamDataGoesToTheRouterUnparsed", single(encodeMessage(9, 0, Bytes{0x12, 0x34, 'a', 'b'})),
                   "onForwardStreamMessage", false, "",
                   [](const std::vector<Call>& calls, Connection&) {
                     const Call& call = calls.front();
                     EXPECT_EQ(call.args["sourceKind"], 1);
                     EXPECT_EQ(call.args["fromPeer"], false);
                     EXPECT_EQ(call.args["networkOrder"], false);
                     ASSERT_EQ(call.bytes.size(), 14u);
                     uint16_t op = 0;
                     std::memcpy(&op, call.bytes.data() + 2, 2);
                     EXPECT_EQ(op, 9) << "header in host byte order";
                     EXPECT_EQ(call.bytes[10], 0x12);
                     EXPECT_EQ(call.bytes[11], 0x34);
                     EXPECT_EQ(call.bytes[13], 'b');
                   },
                   nullptr});
  // A payload of exactly two bytes is still forwarded.
  cases.push_back({"streamDataWithTokenOnly", single(encodeMessage(9, 0, Bytes{0, 1})), "onForwardStreamMessage",
                   false, "", nullptr, nullptr});
  // A stream message too short for its token used to be forwarded, and the token
  // written at bytes 10 and 11 of its copies ran past the buffer.
  cases.push_back({"streamDataShorterThanItsTokenIsDroppedAndTheLinkStays",
                   [] { return std::vector<Bytes>{encodeMessage(9, 0, Bytes{7}), encodeMessage(9, 0, Bytes{})}; }, "",
                   false, "stream message without a stream token",
                   [](const std::vector<Call>& calls, Connection&) {
                     // The case names no entry, so this scans every recorded call. Neither short
                     // message may reach the router, while the sentinel behind them still arrives.
                     for (const Call& c : calls) {
                       EXPECT_NE(c.entry, "onForwardStreamMessage");
                     }
                   },
                   nullptr});

  cases.push_back({"peerHelloFromThisRouterCloses", single(json(12, 1, {{"id", "router-a"}})), "", true,
                   "far-end is this zt - ignoring", nullptr, nullptr});
  // The domain is blocked by the setup step, which runs before the link starts, so the hello is
  // judged against it.
  cases.push_back({"peerHelloFromABlockedDomainCloses", single(json(12, 1, {{"id", "r2"}, {"domainName", "Red"}})),
                   "", true, "far-end is not allowed to connect to domain 'Red' - ignoring", nullptr,
                   [](FakeConnectionHost& h) { h.blockedDomains = {"Red"}; }});
  // Capabilities must all be texts. A number in the list closes the link, with no particular log
  // line checked.
  cases.push_back({"peerHelloCapabilitiesNotTextsCloses",
                   single(json(12, 1, {{"id", "r2"}, {"capabilities", {"peerRt", 5}}})), "", true, "", nullptr,
                   nullptr});
  cases.push_back({"peerHelloTurnsTheLinkIntoAnInboundPeer",
                   single(json(12, 3,
                               {{"id", "r2"},
                                {"name", "Two"},
                                {"domainName", "Blue"},
                                {"isMeshLeaf", true},
                                {"groupRestrictions", {{"type", 2}, {"elements", {"A"}}}}})),
                   "onPeerHello", false, "",
                   [](const std::vector<Call>& calls, Connection& link) {
                     // The lower-case id "r2" comes back upper-cased. Group restrictions of type 2
                     // listing A leave A refused and B allowed.
                     EXPECT_EQ(calls.front().args["peerId"], "R2");
                     EXPECT_EQ(calls.front().args["transaction"], 3);
                     EXPECT_EQ(link.getType(), ctPeerInbound);
                     EXPECT_EQ(link.getPeerId(), "R2");
                     EXPECT_EQ(link.getName(), "Two");
                     EXPECT_EQ(link.getDomainName(), "Blue");
                     EXPECT_NE(link.getDomainId(), 0u);
                     EXPECT_TRUE(link.isMeshLeaf());
                     EXPECT_TRUE(link.isGroupAllowed("B"));
                     EXPECT_FALSE(link.isGroupAllowed("A"));
                   },
                   nullptr});
  // A second hello used to rename the link and tie it to a second tracker as well.
  cases.push_back({"peerHelloASecondOneOnTheSameLinkCloses",
                   [] { return std::vector<Bytes>{json(12, 1, {{"id", "r2"}}), json(12, 2, {{"id", "r3"}})}; },
                   "onPeerHello", true, "handleIncoming_peerHello - the link already belongs to peer 'R2' - closing",
                   [](const std::vector<Call>& calls, Connection& link) {
                     // Only the first hello reaches the host. The link keeps R2 as its peer id and
                     // closes on the second hello.
                     ASSERT_EQ(calls.size(), 1u);
                     EXPECT_EQ(calls.front().args["peerId"], "R2");
                     EXPECT_EQ(link.getPeerId(), "R2");
                   },
                   nullptr});
  // Texts of the far end are cut in log lines: a hello must not write 30 KB of log.
  const std::string longText(30000, 'q');
  // The logged form of long far-end text is its first kMaxLoggedTextLength characters followed by
  // "...". cutUpper is the same for the id, which the link upper-cases before logging.
  const std::string cut = std::string(Utils::kMaxLoggedTextLength, 'q') + "...";
  const std::string cutUpper = std::string(Utils::kMaxLoggedTextLength, 'Q') + "...";
  cases.push_back({"peerHelloFromABlockedDomainOf30KBIsLoggedCut",
                   single(json(12, 1, {{"id", "r2"}, {"domainName", longText}})), "", true,
                   "far-end is not allowed to connect to domain '" + cut + "' - ignoring", nullptr,
                   [longText](FakeConnectionHost& h) { h.blockedDomains = {longText}; }});
  // The expected line holds the 1000-character domain in cut form as well. The match stops at " ("
  // so that whatever follows is not checked.
  cases.push_back({"peerHelloWithAnIdAndDomainOf30KBIsLoggedCut",
                   single(json(12, 1, {{"id", longText}, {"domainName", std::string(1000, 'q')}})), "onPeerHello",
                   false, "handleIncoming_peerHello(id=" + cutUpper + ", dn=" + cut + " (", nullptr, nullptr});
  cases.push_back({"peerHelloWithAnUnknownCapabilityOf30KBIsLoggedCut",
                   single(json(12, 1, {{"id", "r2"}, {"capabilities", {longText}}})), "onPeerHello", false,
                   "far-end supports unknown capability '" + cut + "'", nullptr, nullptr});
  // A hello response whose result is not OK closes the link.
  cases.push_back({"peerHelloResponseNotOkCloses", single(json(13, 0, {{"result", "busy"}})), "", true, "", nullptr,
                   nullptr});

  // The host records the call, then refuses it, and the refusal closes the link.
  cases.push_back({"refusedEntryPointClosesTheLink", single(json(3, 1, {{"serverToken", 1}})), "onUnregisterStream",
                   true, "", nullptr, [](FakeConnectionHost& h) { h.refuse("onUnregisterStream"); }});
  // Both messages arrive in one read. The register call is refused, but the roundtrip queued
  // behind it is still dispatched before the close takes effect.
  cases.push_back({"refusedMessageThenValidOneInOneReadAreBothDispatched",
                   single(concat({json(1, 1, {{"streamId", "S"}}), json(10, 2, {{"clientTs", 1}})})), "", true, "",
                   [](const std::vector<Call>& calls, Connection&) {
                     size_t registers = 0, roundtrips = 0;
                     for (const Call& c : calls) {
                       registers += c.entry == "onRegisterStream";
                       roundtrips += c.entry == "onRoundtrip";
                     }
                     EXPECT_EQ(registers, 1u);
                     EXPECT_EQ(roundtrips, 1u) << "the message after the refused one is still dispatched";
                   },
                   [](FakeConnectionHost& h) { h.refuse("onRegisterStream"); }});

  // Hand-built 10-byte headers with no payload behind them; the link rejects each one at the
  // header and closes.
  cases.push_back({"versionTwoHeaderCloses", single(Bytes{2, 0, 0, 19, 0, 0, 0, 0, 0, 0}), "", true,
                   "invalid protocol version", nullptr, nullptr});
  cases.push_back({"payloadSizeAboveTheLimitCloses", single(Bytes{1, 0, 0, 26, 0, 0, 0, 0, 0x7C, 0x01}), "", true,
                   "invalid payload size", nullptr, nullptr});
  // Six bytes of {"x":" plus 31,736 a's plus two bytes of "} make 31,744. raw keeps that length
  // exact.
  cases.push_back({"payloadOfTheLargestSizeIsAccepted",
                   [] {
                     // {"x":"aaa..."} of exactly 31,744 bytes.
                     const std::string text = "{\"x\":\"" + std::string(31744 - 8, 'a') + "\"}";
                     return std::vector<Bytes>{raw(26, 0, text)};
                   },
                   "onApiMessage", false, "", nullptr, nullptr});
  cases.push_back({"flagsByteIsIgnored",
                   [] {
                     const std::string text = R"({"serverToken":5})";
                     // The extra last argument gives the header a nonzero flags byte; dispatch
                     // must not depend on it.
                     return std::vector<Bytes>{encodeMessage(3, 0, reinterpret_cast<const uint8_t*>(text.data()),
                                                             text.size(), 0x5A)};
                   },
                   "onUnregisterStream", false, "", nullptr, nullptr});
  cases.push_back({"messageSplitInsideItsHeaderIsDeframedOnce",
                   [] {
                     const Bytes whole = json(3, 8, {{"serverToken", 8}});
                     // The writes split at byte 4 and byte 10, so the header comes in two pieces
                     // and the payload in a third. The link must wait for the whole message and
                     // dispatch it once.
                     return std::vector<Bytes>{Bytes(whole.begin(), whole.begin() + 4),
                                               Bytes(whole.begin() + 4, whole.begin() + 10),
                                               Bytes(whole.begin() + 10, whole.end())};
                   },
                   "onUnregisterStream", false, "",
                   [](const std::vector<Call>& calls, Connection&) { EXPECT_EQ(calls.front().args["serverToken"], 8); },
                   nullptr});
  return cases;
}

// Members are built in declaration order and destroyed in reverse, so the listener and loop go
// before the host and log they report to.
class ConnectionHandlerTest : public ::testing::TestWithParam<HandlerCase> {
 protected:
  CapturingLogger log;
  FakeConnectionHost host;
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();
};

TEST_P(ConnectionHandlerTest, HandlesThePayload) {
  const HandlerCase& testCase = GetParam();
  // Setup runs before connecting, so host settings such as blocked domains and refusals apply from
  // the first message.
  if (testCase.setup) testCase.setup(host);
  ClientLink c = connectClient(loop, listener, serverContext.get(), host, 1);
  ASSERT_TRUE(c.link);

  for (const Bytes& bytes : testCase.sends()) ASSERT_TRUE(c.client->sendRaw(bytes));
  // The sentinel is sent after the case's bytes on the same link. If it arrives, everything before
  // it was handled without closing the link.
  c.client->sendMessage(3, 999, {{"serverToken", kSentinelToken}});

  if (testCase.closes) {
    ASSERT_TRUE(host.waitForLoss(1)) << "the link should close";
    // One more loop pass lets any late event add a second report before the count.
    ASSERT_TRUE(loop.run([] {}));
    EXPECT_EQ(host.lossReports(1), 1u);
  } else {
    // The sentinel is matched by its token because a case's own unregisterStream calls carry other
    // tokens.
    ASSERT_TRUE(host.waitUntil([](const std::vector<Call>& calls) {
      for (const Call& call : calls) {
        if (call.entry == "onUnregisterStream" && call.args["serverToken"] == kSentinelToken) return true;
      }
      return false;
    })) << "the link should stay up";
    EXPECT_EQ(host.lossReports(1), 0u);
  }
  std::vector<Call> calls;
  if (!testCase.entry.empty()) {
    ASSERT_TRUE(host.waitFor(testCase.entry));
    // For onUnregisterStream this list also holds the sentinel's call. The sentinel's call comes
    // after the case's, so checks read front().
    calls = host.callsOf(testCase.entry);
    for (const Call& call : calls) {
      // updateStreamFanOut calls are left out of the link-id check.
      if (call.entry != "updateStreamFanOut") {
        EXPECT_EQ(call.connectionId, 1u);
      }
    }
  } else {
    calls = host.calls();
  }
  if (!testCase.logLine.empty()) {
    EXPECT_TRUE(log.contains(testCase.logLine)) << testCase.logLine;
  }
  if (testCase.check) testCase.check(calls, *c.link);
}

// Each case's name becomes its test name, so names must be unique and valid as gtest names.
INSTANTIATE_TEST_SUITE_P(Ops, ConnectionHandlerTest, ::testing::ValuesIn(handlerCases()),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) { return std::string(info.param.name); });

// Three messages go in one write: an unregisterStream, a stream message and an unsupported op. The
// sentinel follows, so four messages in all.
TEST(ConnectionDispatchTest, EveryReceivedMessageIsCounted) {
  CapturingLogger log;
  FakeConnectionHost host;
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();
  ClientLink c = connectClient(loop, listener, serverContext.get(), host, 1);
  ASSERT_TRUE(c.link);
  const Bytes a = json(3, 1, {{"serverToken", 1}});
  const Bytes b = encodeMessage(9, 0, Bytes{0, 1, 2, 3, 4});
  const Bytes unsupported = json(2, 0, {{"result", "OK"}});
  ASSERT_TRUE(c.client->sendRaw(concat({a, b, unsupported})));
  c.client->sendMessage(3, 999, {{"serverToken", kSentinelToken}});
  // Waits for two onUnregisterStream calls, a's and the sentinel's. By then all four messages have
  // been read.
  ASSERT_TRUE(host.waitFor("onUnregisterStream", 2));
  // Encodes the same op, transaction and body the client sent, only to learn the sentinel's size
  // on the wire.
  const Bytes sentinel = json(3, 999, {{"serverToken", kSentinelToken}});
  // The unsupported op is counted too, so four messages, and bytesIn is the sum of all four sizes.
  EXPECT_EQ(host.trafficCounters().messagesIn.load(), 4u);
  EXPECT_EQ(host.trafficCounters().bytesIn.load(), a.size() + b.size() + unsupported.size() + sentinel.size());
}

}  // namespace
