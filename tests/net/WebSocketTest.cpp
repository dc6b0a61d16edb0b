/*
 * Tests a WebSocket session layer in three parts: the HTTP upgrade handshake, decoding of client
 * frames into runs of message bytes handed to a sink, and building outbound frames. The helpers at
 * the top build requests and frames byte by byte without using the session, so each test checks
 * the session against a separate reference. Payloads are bitwise complemented as well as masked,
 * in both directions. Every test that calls processFrames first upgrades the session.
 * CollectingSink records raw runs, while DeframingSink passes them to a real Deframer to check
 * that whole protocol messages come out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/Deframer.h"
#include "net/WebSocket.h"
#include "net/WireMessage.h"
#include "shared/BufferPool.h"
#include "support/CapturingLogger.h"
#include "testclient/WebSocketCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// kLinkTag exists only so that its address gives a stable, distinct pointer to pass as the
// session's link id; that pointer appears in log lines through %p.
const int kLinkTag = 0;
const void* const kLinkId = &kLinkTag;

// Known-answer pair for acceptValueFor: upgradeRequest embeds the key, and expectedResponse embeds
// the matching accept value.
constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// base64(SHA-1 of the GUID alone), from `openssl sha1 -binary | base64`.
constexpr char kEmptyKeyAccept[] = "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=";

// Copies the characters as raw bytes, with no terminating zero, so sizes match the wire text
// exactly.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Ends with the blank line "\r\n\r\n", so the whole request fits in one read and the session can
// decide it at once.
std::string upgradeRequest(const std::string& key) {
  return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The session's answer must equal this text byte for byte, including the closing blank line.
std::string expectedResponse(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// A message of `length` bytes with a recognisable pattern.
Bytes patterned(size_t length, uint8_t seed = 0) {
  // Each byte is (i*7 + seed + (i >> 8)) truncated to 8 bits. The i >> 8 term shifts the pattern
  // every 256 bytes, so blocks 256 bytes apart differ. For example, with seed 0, i=0 gives 0 but
  // i=256 gives 1793 mod 256 = 1.
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return out;
}

// Client frame built here byte by byte: FIN + opcode, shortest length form, optional
// key, payload complemented then masked.
Bytes clientFrame(const Bytes& message, uint32_t key, bool masked = true, uint8_t opcode = 2) {
  // First byte is FIN (0x80) plus the opcode; the default 2 is a binary frame, the only kind the
  // session delivers.
  Bytes out = {static_cast<uint8_t>(0x80 | opcode)};
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  const size_t n = message.size();
  // Lengths up to 125 fit in the 7 length bits. 126 and 127 are markers for the longer forms
  // below.
  if (n <= 125) {
    out.push_back(static_cast<uint8_t>(maskBit | n));
  } else if (n <= 0xFFFF) {
    // 16-bit big-endian form. For example, n=300 gives 0xFE (mask bit | 126), then 0x01, 0x2C.
    out.insert(out.end(), {static_cast<uint8_t>(maskBit | 126), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    // 64-bit big-endian form, used only above 0xFFFF, so this helper always emits the shortest
    // form.
    out.push_back(static_cast<uint8_t>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t{n} >> shift));
  }
  // The key is split big-endian, so 0x37FA213D puts 37 FA 21 3D on the wire in that order.
  const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                        static_cast<uint8_t>(key)};
  if (masked) out.insert(out.end(), k, k + 4);
  // Each byte is complemented first and then XORed with key[i % 4]. For example, byte 0x10 with
  // key byte 9 gives 0xEF ^ 0x09 = 0xE6. Unmasked frames are only complemented.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t complemented = static_cast<uint8_t>(~message[i]);
    out.push_back(masked ? static_cast<uint8_t>(complemented ^ k[i % 4]) : complemented);
  }
  return out;
}

// A frame header that only declares a length (payload not included).
Bytes declaredHeader(uint64_t length) {
  // 0x82 is FIN plus binary, and 0xFF is the mask bit plus the 127 marker. Eight length bytes and
  // the four key bytes 1,2,3,4 follow, making a 14-byte header with no payload.
  Bytes out = {0x82, 0xFF};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  out.insert(out.end(), {1, 2, 3, 4});
  return out;
}

// Joins byte vectors in order, to build reads that span several frames or a request followed by a
// frame.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps every run of message bytes; refuses from the `refuseFrom`-th run on.
class CollectingSink : public IWebSocketMessageSink {
 public:
  // Records a copy of every run, including the one it refuses. It returns false once runs.size()
  // reaches refuseFrom. With refuseFrom 1, the very first run is recorded and refused.
  bool onWebSocketMessage(const uint8_t* bytes, size_t length) override {
    runs.emplace_back(bytes, bytes + length);
    return runs.size() < refuseFrom;
  }
  // Concatenates all runs, for tests where frame boundaries do not matter but the byte stream
  // does.
  Bytes joined() const {
    Bytes out;
    for (const auto& r : runs) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  std::vector<Bytes> runs;
  // SIZE_MAX means the sink never refuses.
  size_t refuseFrom = SIZE_MAX;
};

// Feeds the unframed runs to a real Deframer, as the link does.
class DeframingSink : public IWebSocketMessageSink, public IDeframerSink {
 public:
  // The deframer is given the address of pool. Members are built in declaration order, so pool is
  // built before deframer; swapping the two declarations would hand over an unbuilt pool.
  DeframingSink() : deframer(&pool) {}
  bool onWebSocketMessage(const uint8_t* bytes, size_t length) override {
    // Any Deframer result other than ok becomes a refusal, which the session reports as
    // messageFailed.
    return deframer.feed(bytes, length, *this) == Deframer::Result::ok;
  }
  // Copies each message out of its pooled buffer, so the buffer's lifetime does not matter to
  // later checks.
  bool onDeframedMessage(RefPtr<ReferencedBuffer> message) override {
    messages.emplace_back(message->data(), message->data() + message->length());
    return true;
  }
  // Does nothing; failures are observed through feed's result instead.
  void onMalformedMessage(const ProtocolUtils::MessageHeader&, ProtocolUtils::WireError) override {}
  BufferPool pool;
  Deframer deframer;
  std::vector<Bytes> messages;  // header in host byte order
};

// A fatal assertion inside a void helper returns only from the helper, so the calling test keeps
// running after a failed upgrade and reports later failures too.
void upgrade(WebSocketSession& session) {
  const Bytes request = text(upgradeRequest(kRfcKey));
  ASSERT_EQ(session.offerUpgrade(request.data(), request.size()).outcome, WebSocketSession::UpgradeOutcome::upgraded);
}

// ---- Upgrade ------------------------------------------------------------------------

TEST(WebSocketUpgrade, AcceptValueOfTheRfcSampleKey) {
  // The empty key is also a valid input: it is hashed with the GUID alone.
  EXPECT_EQ(WebSocketSession::acceptValueFor(kRfcKey), kRfcAccept);
  EXPECT_EQ(WebSocketSession::acceptValueFor(""), kEmptyKeyAccept);
}

TEST(WebSocketUpgrade, ValidRequestGetsTheExact101Answer) {
  CapturingLogger log;
  WebSocketSession session(kLinkId);
  const Bytes request = text(upgradeRequest(kRfcKey));
  // A fresh session starts with its upgrade window open, and a read beginning with "GET /" is
  // wanted.
  ASSERT_TRUE(session.isUpgradeWindowOpen());
  ASSERT_TRUE(session.wantsUpgradeBytes(request.data(), request.size()));

  const auto result = session.offerUpgrade(request.data(), request.size());
  EXPECT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::upgraded);
  EXPECT_EQ(result.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(session.isUpgraded());
  // After the upgrade, the window closes and the same bytes are no longer wanted, so later reads
  // go to processFrames.
  EXPECT_FALSE(session.isUpgradeWindowOpen());
  EXPECT_FALSE(session.wantsUpgradeBytes(request.data(), request.size()));
  char line[96];
  // The log line is compared whole, so its wording and the %p rendering of kLinkId must match
  // exactly.
  std::snprintf(line, sizeof(line), "D/Connection: {%p} : upgrading websocket connection", kLinkId);
  EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.lines());
}

TEST(WebSocketUpgrade, EmptyKeyIsAnsweredFromTheGuidAlone) {
  WebSocketSession session(kLinkId);
  // "Sec-WebSocket-Key:" with nothing after the colon counts as present with an empty key, unlike
  // a missing header, which is refused. The request has no Host header either.
  const Bytes request = text("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:\r\n\r\n");
  const auto result = session.offerUpgrade(request.data(), request.size());
  EXPECT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::upgraded);
  EXPECT_EQ(result.response, expectedResponse(kEmptyKeyAccept));
}

// Only the Upgrade, Connection and key headers decide; the request line's method (past
// the "GET /" that selects the upgrade), path and version, and the WebSocket version
// header are not looked at.
TEST(WebSocketUpgrade, RequestLineAndVersionHeaderAreNotChecked) {
  // The second request has Connection as a list that contains the Upgrade token. The third uses
  // bare "\n" line ends and mixed-case header names, so both the line ending and the case are
  // tolerated.
  const char* const requests[] = {
      "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
      "GET /any/path?x=1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 8\r\n\r\n",
      "GET / HTTP/1.1\nupgrade: websocket\nCONNECTION: UPGRADE\nsec-websocket-key: abc\n\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    WebSocketSession session(kLinkId);
    const Bytes bytes = text(request);
    const auto result = session.offerUpgrade(bytes.data(), bytes.size());
    EXPECT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::upgraded);
    EXPECT_EQ(result.response, expectedResponse(WebSocketSession::acceptValueFor("abc")));
  }
}

TEST(WebSocketUpgrade, InvalidRequestsAreRefusedWithTheirReason) {
  struct Case {
    const char* request;
    const char* reason;
  };
  // Each case breaks one header and keeps the others valid, so the logged reason shows which check
  // failed. In the last case a blank line right after the request line ends the headers, so the
  // later Upgrade header is never read.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "Missing sec-websocket-key header"},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n", "Missing or invalid Upgrade header"},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
       "Missing or invalid Upgrade header"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n", "Missing Connection header"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: abc\r\n\r\n",
       "Connection header does not contain Upgrade"},
      {"GET / HTTP/1.1\r\n\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
       "Missing or invalid Upgrade header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    CapturingLogger log;
    WebSocketSession session(kLinkId);
    const Bytes bytes = text(c.request);
    // Even invalid requests are wanted, because the decision to offer depends only on the leading
    // "GET /".
    ASSERT_TRUE(session.wantsUpgradeBytes(bytes.data(), bytes.size()));
    const auto result = session.offerUpgrade(bytes.data(), bytes.size());
    EXPECT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::refused);
    // A refusal carries no response text; the session answers nothing over HTTP.
    EXPECT_TRUE(result.response.empty());
    EXPECT_FALSE(session.isUpgraded());
    char line[160];
    std::snprintf(line, sizeof(line), "E/Connection: {%p} not a valid WebSocket upgrade request: %s", kLinkId,
                  c.reason);
    EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.lines());

    // What the link hands its deframer is refused there, so the link closes.
    ASSERT_GE(result.refusedBytes.size(), 5u);
    EXPECT_EQ(result.refusedBytes.substr(0, 5), "GET /");
    DeframingSink deframing;
    EXPECT_EQ(deframing.deframer.feed(reinterpret_cast<const uint8_t*>(result.refusedBytes.data()),
                                      result.refusedBytes.size(), deframing),
              Deframer::Result::badStream);
    EXPECT_STREQ(deframing.deframer.errorText(), "invalid protocol version");
  }
}

TEST(WebSocketUpgrade, OnlyReadsStartingWithGetSlashAreOffered) {
  // The match is exact and case-sensitive on the first five bytes: POST, lowercase get, an
  // absolute URI, a leading space, and the four-byte "GET " are all refused.
  const char* const notRequests[] = {
      "POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
      "get / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
      "GET http://host/ HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n\r\n",
      " GET / HTTP/1.1\r\n\r\n",
      "GET ",
  };
  WebSocketSession session(kLinkId);
  for (const char* request : notRequests) {
    const Bytes bytes = text(request);
    EXPECT_FALSE(session.wantsUpgradeBytes(bytes.data(), bytes.size())) << request;
  }
  // A binary hello starts with byte 1, not 'G', so it goes straight to the deframer.
  const Bytes hello = {1, 0, 0, 19, 0, 0, 0, 0, 0, 2, '{', '}'};
  EXPECT_FALSE(session.wantsUpgradeBytes(hello.data(), hello.size()));
}

TEST(WebSocketUpgrade, AfterHelloAGetGoesToTheDeframer) {
  WebSocketSession session(kLinkId);
  // Once the window is closed, even a well-formed request is not wanted. Only reset reopens it.
  session.closeUpgradeWindow();
  const Bytes request = text(upgradeRequest(kRfcKey));
  EXPECT_FALSE(session.wantsUpgradeBytes(request.data(), request.size()));
  session.reset();
  EXPECT_TRUE(session.wantsUpgradeBytes(request.data(), request.size()));
}

TEST(WebSocketUpgrade, RequestSplitAtEveryPositionIsAnsweredOnceComplete) {
  const Bytes request = text(upgradeRequest(kRfcKey));
  // Splits start at 5, so the first piece always holds "GET /" and is wanted. Every later split
  // leaves the blank line in the second piece, so the first offer must answer needMore.
  for (size_t split = 5; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    WebSocketSession session(kLinkId);
    ASSERT_TRUE(session.wantsUpgradeBytes(request.data(), split));
    const auto first = session.offerUpgrade(request.data(), split);
    ASSERT_EQ(first.outcome, WebSocketSession::UpgradeOutcome::needMore);
    EXPECT_FALSE(session.isUpgraded());
    // The rest need not start with "GET /": it is still part of the request.
    ASSERT_TRUE(session.wantsUpgradeBytes(request.data() + split, request.size() - split));
    const auto second = session.offerUpgrade(request.data() + split, request.size() - split);
    ASSERT_EQ(second.outcome, WebSocketSession::UpgradeOutcome::upgraded);
    EXPECT_EQ(second.response, expectedResponse(kRfcAccept));
  }
}

TEST(WebSocketUpgrade, BytesAfterTheRequestAreDroppedNotTakenAsFrames) {
  CapturingLogger log;
  WebSocketSession session(kLinkId);
  // The early frame is 2 + 4 + 12 = 18 bytes, so the warning must report 18 dropped bytes, and
  // nothing is kept as pending frame data.
  const Bytes early = clientFrame(patterned(12), 0x01020304);
  const Bytes read = concat({text(upgradeRequest(kRfcKey)), early});
  const auto result = session.offerUpgrade(read.data(), read.size());
  ASSERT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::upgraded);
  EXPECT_EQ(session.pendingBytes(), 0u);
  char line[128];
  std::snprintf(line, sizeof(line), "W/Connection: {%p} %zu bytes sent before the WebSocket upgrade answer were dropped",
                kLinkId, early.size());
  EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.lines());

  // The next read starts cleanly with a frame.
  CollectingSink sink;
  const Bytes frame = clientFrame(patterned(20), 0x0A0B0C0D);
  EXPECT_EQ(session.processFrames(frame.data(), frame.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], patterned(20));
}

// A request is decided at the size bound, and a refusal hands on every byte offered,
// also those of the deciding read past the bound: they used to be dropped.
TEST(WebSocketUpgrade, RequestWithoutBlankLineIsDecidedAtTheSizeBoundKeepingEveryByte) {
  // start is 26 bytes and has no blank line. The first tail never ends the headers. In the second
  // tail the blank line ends at 26 + (kMaxUpgradeRequest - 10) + 4, which is 20 bytes past the
  // bound, so both reads are decided by the bound. In both, everything including the 100 trailing
  // 'c' bytes is handed back.
  const Bytes start = text("GET / HTTP/1.1\r\nX-Filler: ");
  const Bytes tails[] = {
      Bytes(WebSocketSession::kMaxUpgradeRequest, 'a'),
      concat({Bytes(WebSocketSession::kMaxUpgradeRequest - 10, 'b'), text("\r\n\r\n"), Bytes(100, 'c')}),
  };
  for (const Bytes& tail : tails) {
    CapturingLogger log;
    WebSocketSession session(kLinkId);
    auto result = session.offerUpgrade(start.data(), start.size());
    ASSERT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::needMore);
    ASSERT_TRUE(session.wantsUpgradeBytes(tail.data(), tail.size()));
    result = session.offerUpgrade(tail.data(), tail.size());
    EXPECT_EQ(result.outcome, WebSocketSession::UpgradeOutcome::refused);
    const Bytes everything = concat({start, tail});
    ASSERT_EQ(result.refusedBytes.size(), everything.size());
    EXPECT_TRUE(std::equal(everything.begin(), everything.end(), result.refusedBytes.begin()));
    // With no Upgrade header in either case, the refusal reason is the Upgrade check.
    EXPECT_EQ(log.count("not a valid WebSocket upgrade request: Missing or invalid Upgrade header"), 1u);
  }
}

TEST(WebSocketUpgrade, ResetStartsAFreshLink) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  CollectingSink sink;
  const Bytes frame = clientFrame(patterned(40), 0x11223344);
  // Seven bytes of the 46-byte frame (2 + 4 + 40) are buffered as pending; reset must discard them
  // along with the upgrade state.
  ASSERT_EQ(session.processFrames(frame.data(), 7, sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(session.pendingBytes(), 7u);
  session.reset();
  EXPECT_FALSE(session.isUpgraded());
  EXPECT_TRUE(session.isUpgradeWindowOpen());
  EXPECT_EQ(session.pendingBytes(), 0u);
}

// ---- Frames in ----------------------------------------------------------------------

TEST(WebSocketFramesIn, MaskedFrameSpelledOut) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  // hello (op 19, transaction 7) with payload "{}", masked with the RFC 6455 sample
  // key 37 FA 21 3D; each payload byte is ~message ^ key.
  const Bytes frame = {0x82, 0x8C, 0x37, 0xFA, 0x21, 0x3D, 0xC9, 0x05, 0xDE,
                       0xD1, 0xC8, 0x05, 0xDE, 0xC5, 0xC8, 0x07, 0xA5, 0xBF};
  const Bytes message = {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x7B, 0x7D};
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(frame.data(), frame.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], message);
  EXPECT_EQ(session.pendingBytes(), 0u);

  // Through the real deframer: one hello with its header in host order.
  DeframingSink deframing;
  // The same frame is fed again to a second sink. This works because a fully consumed frame leaves
  // no state behind in the session.
  EXPECT_EQ(session.processFrames(frame.data(), frame.size(), deframing), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(deframing.messages.size(), 1u);
  const auto header = ProtocolUtils::readHostHeader(deframing.messages[0].data());
  EXPECT_EQ(header.op, 19);
  EXPECT_EQ(header.transaction, 7u);
  EXPECT_EQ(header.payloadSize, 2);
}

TEST(WebSocketFramesIn, UnmaskedFrameIsComplementedOnly) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  // Length byte 0x03 has no mask bit, so the bytes are only complemented: ~0xFE = 0x01, ~0x00 =
  // 0xFF, ~0x84 = 0x7B.
  const Bytes frame = {0x82, 0x03, 0xFE, 0x00, 0x84};
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(frame.data(), frame.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], (Bytes{0x01, 0xFF, 0x7B}));
}

TEST(WebSocketFramesIn, EveryLengthFormIsRead) {
  // These lengths sit on each side of the 125/126 boundary. kMaxFramePayload also takes the 16-bit
  // form, as LargestMessageFrameIsAccepted checks through its 8-byte header.
  for (size_t length : {size_t{1}, size_t{125}, size_t{126}, size_t{1000}, WebSocketSession::kMaxFramePayload}) {
    SCOPED_TRACE(length);
    const Bytes message = patterned(length, 3);
    WebSocketSession session(kLinkId);
    upgrade(session);
    CollectingSink sink;
    const Bytes frame = clientFrame(message, 0xDEADBEEF);
    EXPECT_EQ(session.processFrames(frame.data(), frame.size(), sink), WebSocketSession::ReadResult::ok);
    ASSERT_EQ(sink.runs.size(), 1u);
    EXPECT_EQ(sink.runs[0], message);
  }
  // The 64-bit form, even for a length that fits 7 bits, is read.
  WebSocketSession session(kLinkId);
  upgrade(session);
  // 0xFF is the mask bit plus 127, followed by an 8-byte length of 3 and key 9 8 7 6. The session
  // must accept this longer-than-needed form.
  Bytes longForm = {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 3, 9, 8, 7, 6};
  // For example, ~0x10 ^ 9 = 0xEF ^ 0x09 = 0xE6, which the session must turn back into 0x10.
  const Bytes payload = {static_cast<uint8_t>(~0x10 ^ 9), static_cast<uint8_t>(~0x20 ^ 8),
                         static_cast<uint8_t>(~0x30 ^ 7)};
  longForm.insert(longForm.end(), payload.begin(), payload.end());
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(longForm.data(), longForm.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], (Bytes{0x10, 0x20, 0x30}));
}

TEST(WebSocketFramesIn, FrameSplitAtEveryBytePositionGivesTheSameMessage) {
  // 16-bit length form, so the header itself is 8 bytes long and can split anywhere.
  const Bytes message = patterned(300, 11);
  const Bytes frame = concat({clientFrame(message, 0xA1B2C3D4), clientFrame(patterned(5), 0x01010101)});
  // The first frame is 8 + 300 = 308 bytes, and the second is 2 + 4 + 5 = 11 bytes whatever its
  // key, so the whole read is 319 bytes.
  const size_t firstFrame = frame.size() - clientFrame(patterned(5), 0).size();
  for (size_t split = 0; split <= frame.size(); ++split) {
    SCOPED_TRACE(split);
    WebSocketSession session(kLinkId);
    upgrade(session);
    CollectingSink sink;
    ASSERT_EQ(session.processFrames(frame.data(), split, sink), WebSocketSession::ReadResult::ok);
    // Runs appear only when a frame is complete: none below 308 bytes, one from 308, and two at
    // 319. Split 0 also checks that an empty read is accepted.
    EXPECT_EQ(sink.runs.size(), split >= frame.size() ? 2u : split >= firstFrame ? 1u : 0u);
    ASSERT_EQ(session.processFrames(frame.data() + split, frame.size() - split, sink),
              WebSocketSession::ReadResult::ok);
    ASSERT_EQ(sink.runs.size(), 2u);
    EXPECT_EQ(sink.runs[0], message);
    EXPECT_EQ(sink.runs[1], patterned(5));
    EXPECT_EQ(session.pendingBytes(), 0u);
  }
}

TEST(WebSocketFramesIn, FrameFedOneByteAtATime) {
  const Bytes message = patterned(WebSocketSession::kMaxFramePayload);
  const Bytes frame = clientFrame(message, 0x5A5AA5A5);
  WebSocketSession session(kLinkId);
  upgrade(session);
  CollectingSink sink;
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(session.processFrames(frame.data() + i, 1, sink), WebSocketSession::ReadResult::ok);
    // Even when bytes arrive one at a time, the pending buffer never grows past kMaxReassembly.
    ASSERT_LE(session.pendingBytes(), WebSocketSession::kMaxReassembly);
  }
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], message);
}

TEST(WebSocketFramesIn, TwoFramesInOneReadAndAPartialThird) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  const Bytes third = clientFrame(patterned(40, 9), 0x99887766);
  const Bytes read = concat({clientFrame(patterned(10, 1), 0x10203040), clientFrame(patterned(200, 2), 0x50607080),
                             Bytes(third.begin(), third.begin() + 3)});
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(read.data(), read.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 2u);
  EXPECT_EQ(sink.runs[0], patterned(10, 1));
  EXPECT_EQ(sink.runs[1], patterned(200, 2));
  EXPECT_EQ(session.pendingBytes(), 3u);
  EXPECT_EQ(session.processFrames(third.data() + 3, third.size() - 3, sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 3u);
  EXPECT_EQ(sink.runs[2], patterned(40, 9));
}

TEST(WebSocketFramesIn, MessagesSplitAcrossFramesReachTheDeframerWhole) {
  // Frames carry runs of the message stream: a message may straddle two frames and
  // one frame may carry two messages.
  const Bytes hello = {1, 0, 0, 19, 0, 0, 0, 1, 0, 2, '{', '}'};
  const Bytes rtt = {1, 0, 0, 17, 0, 0, 0, 2, 0, 0};
  // hello is 12 bytes and rtt is 10, giving a 34-byte stream. Cutting at 5 and 25 gives frames of
  // 5 bytes (part of hello), 20 bytes (rest of hello, all of rtt, 3 bytes of the second hello) and
  // 9 bytes.
  const Bytes stream = concat({hello, rtt, hello});
  WebSocketSession session(kLinkId);
  upgrade(session);
  DeframingSink deframing;
  const Bytes frames = concat({clientFrame(Bytes(stream.begin(), stream.begin() + 5), 1),
                               clientFrame(Bytes(stream.begin() + 5, stream.begin() + 25), 2),
                               clientFrame(Bytes(stream.begin() + 25, stream.end()), 3)});
  EXPECT_EQ(session.processFrames(frames.data(), frames.size(), deframing), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(deframing.messages.size(), 3u);
  EXPECT_EQ(ProtocolUtils::readHostHeader(deframing.messages[1].data()).op, 17);
}

TEST(WebSocketFramesIn, ControlAndTextFramesAreDropped) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  // Ping (0x9), text (0x1), close (0x8), pong (0xA) and continuation (0x0) frames are skipped,
  // payload included. Reading goes on after the close frame, and only the two opcode-2 payloads
  // arrive.
  const Bytes read = concat({clientFrame(text("ping"), 1, true, 0x9), clientFrame(patterned(8, 4), 2),
                             clientFrame(text("hi"), 3, true, 0x1), clientFrame({0x03, 0xE8}, 4, true, 0x8),
                             clientFrame(text("pong"), 5, true, 0xA), clientFrame(patterned(4), 6, true, 0x0),
                             clientFrame(patterned(9, 5), 7)});
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(read.data(), read.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 2u);
  EXPECT_EQ(sink.runs[0], patterned(8, 4));
  EXPECT_EQ(sink.runs[1], patterned(9, 5));
}

TEST(WebSocketFramesIn, EmptyBinaryFrameDeliversNothing) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  // A zero-length binary frame, masked or not, produces no sink call at all, rather than an empty
  // run.
  const Bytes read = concat({clientFrame({}, 1), clientFrame({}, 2, false), clientFrame(patterned(3), 3)});
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(read.data(), read.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], patterned(3));
}

TEST(WebSocketFramesIn, RefusedPayloadStopsTheReadAndEmptiesTheBuffer) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  const Bytes partial = clientFrame(patterned(30), 3);
  const Bytes read = concat({clientFrame(patterned(10), 1), clientFrame(patterned(20), 2),
                             Bytes(partial.begin(), partial.begin() + 10)});
  CollectingSink sink;
  // The first run is refused. The second full frame and the 10-byte partial third are then
  // discarded: nothing more reaches the sink and nothing stays pending.
  sink.refuseFrom = 1;
  EXPECT_EQ(session.processFrames(read.data(), read.size(), sink), WebSocketSession::ReadResult::messageFailed);
  EXPECT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(session.pendingBytes(), 0u);

  // A bad message inside a frame fails in the real deframer the same way.
  WebSocketSession other(kLinkId);
  upgrade(other);
  DeframingSink deframing;
  // A 10-byte message whose first byte is 2, where the valid messages here start with 1; the
  // deframer refuses it, so the read fails.
  const Bytes bad = clientFrame({2, 0, 0, 19, 0, 0, 0, 0, 0, 0}, 9);
  EXPECT_EQ(other.processFrames(bad.data(), bad.size(), deframing), WebSocketSession::ReadResult::messageFailed);
}

// Regression: the reassembly buffer grew to whatever length a frame declared, so one
// header could make the link hold gigabytes while waiting for its payload.
TEST(WebSocketFramesIn, UnboundedReassemblyBufferOversizeFrameIsRefused) {
  struct Case {
    uint64_t declared;
    size_t splitAt;  // the header arrives in two reads split here
  };
  // The first case brings the whole 14-byte header in one read. The others split it mid-length at
  // 5 or 3, so the size is only known after the second read. 2^40 and UINT64_MAX check that huge
  // or overflowing values are also refused.
  const Case cases[] = {
      {WebSocketSession::kMaxFramePayload + 1, 14},
      {WebSocketSession::kMaxFramePayload + 1, 5},
      {uint64_t{1} << 40, 3},
      {UINT64_MAX, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    CapturingLogger log;
    WebSocketSession session(kLinkId);
    upgrade(session);
    CollectingSink sink;
    const Bytes first = clientFrame(patterned(6), 1);
    const Bytes header = declaredHeader(c.declared);
    const Bytes read = concat({first, Bytes(header.begin(), header.begin() + c.splitAt)});
    auto result = session.processFrames(read.data(), read.size(), sink);
    // While the header is incomplete, the read succeeds and fewer than 14 bytes are pending, so
    // nothing is sized from a length that is not yet known.
    if (c.splitAt < header.size()) {
      ASSERT_EQ(result, WebSocketSession::ReadResult::ok);
      EXPECT_LT(session.pendingBytes(), header.size());
      result = session.processFrames(header.data() + c.splitAt, header.size() - c.splitAt, sink);
    }
    // The refusal empties the buffer, but the 6-byte frame earlier in the same read has already
    // been delivered.
    EXPECT_EQ(result, WebSocketSession::ReadResult::frameTooLarge);
    EXPECT_EQ(session.pendingBytes(), 0u);
    EXPECT_EQ(sink.runs.size(), 1u);
    char line[200];
    std::snprintf(line, sizeof(line),
                  "E/Connection: {%p} WebSocket frame of %llu bytes is larger than the largest message (%zu bytes)",
                  kLinkId, static_cast<unsigned long long>(c.declared), WebSocketSession::kMaxFramePayload);
    EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.lines());
  }
}

TEST(WebSocketFramesIn, LargestMessageFrameIsAccepted) {
  const Bytes message = patterned(WebSocketSession::kMaxFramePayload, 8);
  const Bytes frame = clientFrame(message, 0x31415926);
  // 8 = 2 header bytes + 2 length bytes + 4 key bytes, the 16-bit form.
  ASSERT_EQ(frame.size(), 8 + WebSocketSession::kMaxFramePayload);
  WebSocketSession session(kLinkId);
  upgrade(session);
  CollectingSink sink;
  ASSERT_EQ(session.processFrames(frame.data(), frame.size() - 1, sink), WebSocketSession::ReadResult::ok);
  // All but the last byte are held, so the buffer must be able to keep a complete largest frame.
  EXPECT_EQ(session.pendingBytes(), frame.size() - 1);
  ASSERT_EQ(session.processFrames(frame.data() + frame.size() - 1, 1, sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0], message);
}

TEST(WebSocketFramesIn, TestClientFramesAreRead) {
  WebSocketSession session(kLinkId);
  upgrade(session);
  const Bytes message = patterned(500, 6);
  // The frames come from the test client's own encoder, a separate implementation, and both must
  // decode to the same 500-byte message.
  const Bytes read = concat({TestClient::WebSocket::encodeFrame(message, 0x12345678, true),
                             TestClient::WebSocket::encodeFrame(message, 0, false)});
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(read.data(), read.size(), sink), WebSocketSession::ReadResult::ok);
  ASSERT_EQ(sink.runs.size(), 2u);
  EXPECT_EQ(sink.runs[0], message);
  EXPECT_EQ(sink.runs[1], message);
}

// ---- Frames out ---------------------------------------------------------------------

// Undoes a frame the test's own way: checks the fixed fields and returns the message.
Bytes unframe(const Bytes& frame, uint32_t expectedKey) {
  // Besides returning the message, this checks the FIN/binary byte, the mask bit, the shortest
  // length form and the key, using gtest expectations so that one test reports every mismatch.
  EXPECT_GE(frame.size(), 6u);
  EXPECT_EQ(frame[0], 0x82);
  EXPECT_EQ(frame[1] & 0x80, 0x80) << "our frames are masked";
  size_t at = 2;
  uint64_t length = frame[1] & 0x7F;
  if (length == 126) {
    length = (uint64_t{frame[2]} << 8) | frame[3];
    EXPECT_GT(length, 125u) << "shortest form";
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (size_t i = 0; i < 8; ++i) length = (length << 8) | frame[2 + i];
    EXPECT_GT(length, 0xFFFFu) << "shortest form";
    at = 10;
  }
  const uint8_t key[4] = {frame[at], frame[at + 1], frame[at + 2], frame[at + 3]};
  EXPECT_EQ((uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3], expectedKey);
  at += 4;
  EXPECT_EQ(frame.size(), at + length);
  Bytes message;
  // Masking is undone before complementing: ~(b ^ k). The loop stops at the end of the frame, so a
  // short frame gives a short message instead of reading past the end, while the size check above
  // reports the mismatch.
  for (size_t i = 0; at + i < frame.size(); ++i) message.push_back(static_cast<uint8_t>(~(frame[at + i] ^ key[i % 4])));
  return message;
}

// Uses the buildFrame overload that takes an explicit key and a growable SmartBuffer.
Bytes built(const Bytes& message, uint32_t key) {
  SmartBuffer<unsigned char> out;
  WebSocketSession::buildFrame(message.data(), message.size(), key, out);
  return Bytes(out.data(), out.data() + out.length());
}

TEST(WebSocketFramesOut, TenByteMessageSpelledOut) {
  const Bytes message = {0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes frame = built(message, 0x37FA213D);
  // For example, the first byte is ~0x01 ^ 0x37 = 0xFE ^ 0x37 = 0xC9, and the fifth byte reuses
  // key byte 0x37: ~0x00 ^ 0x37 = 0xC8.
  const Bytes expected = {0x82, 0x8A, 0x37, 0xFA, 0x21, 0x3D, 0xC9, 0x05, 0xDE, 0xD3, 0xC8, 0x05, 0xDE, 0xC2, 0xC8, 0x05};
  EXPECT_EQ(frame, expected);
}

TEST(WebSocketFramesOut, EachLengthFormUndoesToTheMessage) {
  struct Case {
    size_t length;
    size_t headerSize;
  };
  // The headers are 6 bytes (2 + 4), 8 bytes (2 + 2 + 4) or 14 bytes (2 + 8 + 4), switching at
  // 125/126 and 65535/65536. frameSize must predict each size exactly.
  const Case cases[] = {{0, 6},      {1, 6},          {125, 6},         {126, 8},
                        {1000, 8},   {ProtocolUtils::kMaxMessageSize, 8}, {65535, 8},
                        {65536, 14}, {100000, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes message = patterned(c.length, 2);
    // Each case gets a different key, all with the high bit set, so key bytes are checked in every
    // position.
    const uint32_t key = 0x80000001u + static_cast<uint32_t>(c.length);
    const Bytes frame = built(message, key);
    EXPECT_EQ(frame.size(), c.headerSize + c.length);
    EXPECT_EQ(WebSocketSession::frameSize(c.length), frame.size());
    EXPECT_EQ(unframe(frame, key), message);
  }
}

TEST(WebSocketFramesOut, TestClientReadsOurFramesAndSoDoWe) {
  const Bytes message = patterned(ProtocolUtils::kMaxMessageSize, 1);
  const Bytes frames = concat({built(message, 0x0BADF00D), built(patterned(3), 0xFFFFFFFF)});
  TestClient::WebSocket::FrameReader reader;
  Bytes out;
  // The test client's reader handles the session's outbound frames. Then the session reads the
  // same frames back, since complementing and masking apply the same way in both directions.
  ASSERT_TRUE(reader.feed(frames.data(), frames.size(), out)) << reader.error();
  EXPECT_EQ(out, concat({message, patterned(3)}));

  WebSocketSession session(kLinkId);
  upgrade(session);
  CollectingSink sink;
  EXPECT_EQ(session.processFrames(frames.data(), frames.size(), sink), WebSocketSession::ReadResult::ok);
  EXPECT_EQ(sink.joined(), concat({message, patterned(3)}));
}

TEST(WebSocketFramesOut, CapacityTooSmallWritesNothing) {
  const Bytes message = patterned(126);
  // A 126-byte message needs an 8 + 126 = 134-byte frame, and this buffer is one byte short.
  Bytes out(WebSocketSession::frameSize(message.size()) - 1, 0xEE);
  EXPECT_EQ(WebSocketSession::buildFrame(message.data(), message.size(), 1, out.data(), out.size()), 0u);
  // On too little capacity, buildFrame returns 0 and writes nothing: the 0xEE fill is untouched.
  // With exact capacity it returns the number of bytes written.
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  out.push_back(0xEE);
  EXPECT_EQ(WebSocketSession::buildFrame(message.data(), message.size(), 1, out.data(), out.size()), out.size());
}

TEST(WebSocketFramesOut, SourceBufferUnchangedAfterTwoFrames) {
  BufferPool pool;
  const Bytes message = patterned(300, 5);
  RefPtr<ReferencedBuffer> buffer = pool.acquire(message.data(), message.size());
  ASSERT_TRUE(buffer);
  buffer->setFlags(ReferencedBuffer::kFlagNetworkOrder);

  SmartBuffer<unsigned char> first;
  SmartBuffer<unsigned char> second;
  // This buildFrame overload takes no key and picks one itself; the source buffer's bytes and its
  // network-order flag must stay unchanged.
  WebSocketSession::buildFrame(buffer->data(), buffer->length(), first);
  WebSocketSession::buildFrame(buffer->data(), buffer->length(), second);

  EXPECT_EQ(Bytes(buffer->data(), buffer->data() + buffer->length()), message);
  EXPECT_EQ(buffer->flags(), ReferencedBuffer::kFlagNetworkOrder);
  const Bytes a(first.data(), first.data() + first.length());
  const Bytes b(second.data(), second.data() + second.length());
  // A 300-byte message uses the 16-bit form, so the key sits at bytes 4 to 7.
  auto keyOf = [](const Bytes& f) {
    return (uint32_t{f[4]} << 24) | (uint32_t{f[5]} << 16) | (uint32_t{f[6]} << 8) | f[7];
  };
  EXPECT_EQ(unframe(a, keyOf(a)), message);
  EXPECT_EQ(unframe(b, keyOf(b)), message);
  // Fresh random keys: two frames of the same message differ (a 2^-32 chance aside).
  EXPECT_NE(keyOf(a), keyOf(b));
}

}  // namespace
