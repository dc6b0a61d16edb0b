// WebSocket links: the upgrade on a real TLS link, frames in (masked, unmasked, split
// anywhere), frames out, and what closes the link.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConnectionTestHarness.h"
#include "net/WireMessage.h"
#include "support/CapturingLogger.h"
#include "testclient/WebSocketCodec.h"
#include "testclient/WireCodec.h"

using namespace std::chrono_literals;
using TestClient::Bytes;
namespace WebSocket = TestClient::WebSocket;

namespace {

// Each test gets a fresh loop, listener and host. The `ClientLink`s are locals in the test bodies,
// so they are destroyed while the loop is still running.
class ConnectionWebSocketTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  FakeConnectionHost host;
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();

  // The default transport makes the test client upgrade to WebSocket during `connectClient`.
  // Passing tls leaves a plain TLS link.
  ClientLink connect(uint64_t id, TestClient::Transport transport = TestClient::Transport::webSocket) {
    ClientLinkOptions options;
    options.transport = transport;
    return connectClient(loop, listener, serverContext.get(), host, id, options);
  }

  // Each call gives a distinct token, and the host records it, so arrival of a specific frame can
  // be told apart from the others.
  static Bytes unregister(uint16_t token) {
    return TestClient::encodeJsonMessage(3, 0, {{"serverToken", token}});
  }

  // True once the host has recorded an `onUnregisterStream` call carrying `token`.
  bool unregistered(uint16_t token) {
    return host.waitUntil([&](const std::vector<FakeConnectionHost::Call>& calls) {
      for (const auto& call : calls) {
        if (call.entry == "onUnregisterStream" && call.args["serverToken"] == token) return true;
      }
      return false;
    });
  }
};

TEST_F(ConnectionWebSocketTest, UpgradedLinkCarriesMessagesInFramesBothWays) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  // The upgrade already happened inside `connectClient`.
  EXPECT_TRUE(c.link->isWebSocketUpgraded());
  EXPECT_TRUE(log.contains(": upgrading websocket connection"));

  TestClient::RegisterStreamRequest request;
  request.streamId = "ws-stream";
  request.clientToken = 3;
  c.client->sendRegisterStream(request);
  ASSERT_TRUE(host.waitFor("onRegisterStream"));
  EXPECT_EQ(host.callsOf("onRegisterStream").front().args["streamId"], "ws-stream");

  const std::string body = R"({"result":"OK","serverToken":9})";
  // Built in host order; the link converts it and puts it in a frame, and the client decodes the
  // frame.
  RefPtr<ReferencedBuffer> answer = ProtocolUtils::makeMessage(
      host.primaryBufferPool(), 2, 1, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  c.link->enqueue(answer.get());
  std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->op, 2);
  EXPECT_EQ(received->transaction, 1u);
  EXPECT_EQ(received->json(), nlohmann::json::parse(body));
}

TEST_F(ConnectionWebSocketTest, MaskedUnmaskedAndSplitFramesAreAllRead) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  // A masked frame, then an unmasked one (mask 0, flag false); both must be read.
  ASSERT_TRUE(c.client->sendRaw(WebSocket::encodeFrame(unregister(1), 0x11223344, true)));
  ASSERT_TRUE(unregistered(1));
  ASSERT_TRUE(c.client->sendRaw(WebSocket::encodeFrame(unregister(2), 0, false)));
  ASSERT_TRUE(unregistered(2));

  // One frame cut inside its header, then inside its payload; then two frames in one
  // write.
  const Bytes frame = WebSocket::encodeFrame(unregister(3), 0xA5A5A5A5, true);
  // A masked frame has at least 2 header bytes plus a 4-byte key, so the cuts after bytes 1 and 4
  // both fall inside its header. Each empty `run` gives the loop a chance to read the piece before
  // the next one arrives.
  ASSERT_TRUE(c.client->sendRaw(Bytes(frame.begin(), frame.begin() + 1)));
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(c.client->sendRaw(Bytes(frame.begin() + 1, frame.begin() + 4)));
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(c.client->sendRaw(Bytes(frame.begin() + 4, frame.begin() + 12)));
  ASSERT_TRUE(c.client->sendRaw(Bytes(frame.begin() + 12, frame.end())));
  ASSERT_TRUE(unregistered(3));
  Bytes two = WebSocket::encodeFrame(unregister(4), 1, true);
  const Bytes second = WebSocket::encodeFrame(unregister(5), 2, true);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(c.client->sendRaw(two));
  // Frames are read in order, so seeing token 5 means token 4 has already arrived, and the count
  // of 5 below confirms it.
  ASSERT_TRUE(unregistered(5));
  EXPECT_EQ(host.count("onUnregisterStream"), 5u);
  EXPECT_EQ(host.lossReports(1), 0u);
}

TEST_F(ConnectionWebSocketTest, PingAndCloseFramesAreDroppedAndTheLinkStays) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  const Bytes payload{1, 2, 3};
  // Frames with opcode 9 (ping) and 8 (close) in RFC 6455 terms; neither may end the link.
  ASSERT_TRUE(c.client->sendRaw(WebSocket::encodeFrame(payload.data(), payload.size(), 7, true, 9)));
  ASSERT_TRUE(c.client->sendRaw(WebSocket::encodeFrame(payload.data(), payload.size(), 7, true, 8)));
  // A data frame after them must still be read, which proves the link kept reading.
  ASSERT_TRUE(c.client->sendRaw(WebSocket::encodeFrame(unregister(6), 9, true)));
  ASSERT_TRUE(unregistered(6));
  EXPECT_EQ(host.lossReports(1), 0u);
  // No answer to the ping: what the link sends after reading it comes first.
  const std::string body = R"({"result":"OK"})";
  RefPtr<ReferencedBuffer> after = ProtocolUtils::makeMessage(
      host.primaryBufferPool(), 2, 11, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  c.link->enqueue(after.get());
  std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
  ASSERT_TRUE(received) << "the link did not stay";
  // A reply to the ping would arrive before this message and fail the check.
  EXPECT_EQ(received->op, 2) << "an answer to a ping";
  EXPECT_EQ(received->transaction, 11u);
}

TEST_F(ConnectionWebSocketTest, OneBufferReachesTwoWebSocketLinksAndATlsLinkIntact) {
  ClientLink ws1 = connect(1);
  ClientLink ws2 = connect(2);
  ClientLink tls = connect(3, TestClient::Transport::tls);
  ASSERT_TRUE(ws1.link && ws2.link && tls.link);
  const std::vector<uint8_t> payload{0x00, 0x2A, 'p', 'k', 't'};
  RefPtr<ReferencedBuffer> m =
      ProtocolUtils::makeMessage(host.primaryBufferPool(), 9, 0, payload.data(), payload.size());
  // The buffer is in network order before any link sees it, so no link converts it, and any change
  // to its bytes could only come from framing.
  ASSERT_TRUE(ProtocolUtils::ensureNetworkOrder(m.get()));
  const std::vector<uint8_t> before(m->data(), m->data() + m->length());
  for (ClientLink* c : {&ws1, &ws2, &tls}) c->link->enqueue(m.get());
  EXPECT_EQ(std::vector<uint8_t>(m->data(), m->data() + m->length()), before) << "framing must not touch the buffer";
  for (ClientLink* c : {&ws1, &ws2, &tls}) {
    std::optional<TestClient::Message> received = c->client->receive(kArrivalLimit);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->op, 9);
    // The first two payload bytes, 0x00 0x2A, are the stream token.
    EXPECT_EQ(received->streamToken(), 0x002A);
    EXPECT_EQ(received->streamPacket(), (Bytes{'p', 'k', 't'}));
  }
}

TEST_F(ConnectionWebSocketTest, FrameLargerThanTheLargestMessageClosesTheLink) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  // A binary frame that declares 100,000 payload bytes (64-bit length form), unmasked.
  Bytes header{0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x86, 0xA0};
  // Only 512 of the declared bytes are sent, so the link must close on the header alone.
  header.resize(header.size() + 512, 0xFF);
  ASSERT_TRUE(c.client->sendRaw(header));
  ASSERT_TRUE(host.waitForLoss(1));
  EXPECT_TRUE(log.contains("is larger than the largest message"));
}

TEST_F(ConnectionWebSocketTest, InvalidUpgradeRequestClosesTheLink) {
  ClientLink c = connect(1, TestClient::Transport::tls);
  ASSERT_TRUE(c.link);
  // Plain HTTP with no upgrade headers, sent at the start of the stream where an upgrade is
  // offered. The link must end and log both lines.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.client->sendRaw(Bytes(request.begin(), request.end())));
  ASSERT_TRUE(host.waitForLoss(1));
  EXPECT_TRUE(log.contains("not a valid WebSocket upgrade request"));
  EXPECT_TRUE(log.contains("invalid protocol version"));
  EXPECT_FALSE(c.link->isWebSocketUpgraded());
}

// Bytes inside a message that happen to start a read with "GET /" are message bytes:
// the upgrade is offered only between messages. They used to be gathered as an
// upgrade request, so the registration was never answered; and once 8,192 bytes were
// gathered over several reads, the rest of the deciding read was dropped.
TEST_F(ConnectionWebSocketTest, GetInsideAMessageIsNotTakenAsAnUpgrade) {
  struct Case {
    const char* name;
    std::string deviceId;  // carries the "GET /" where the second write starts
    std::string streamId;
    size_t shortWrite;  // > 0: the second write is this short, the rest follows
  };
  // The first case places "GET /abc" in the stream id and sends the rest in one write. The second
  // puts a device id longer than the upgrade request bound behind "GET /" and sends only 100 bytes
  // of it in the second write.
  const Case cases[] = {
      {"stream id", "", "GET /abc", 0},
      {"past the request bound", "GET /" + std::string(WebSocketSession::kMaxUpgradeRequest + 1000, 'x'), "big", 100},
  };
  // A new link and id for each case. The host keeps calls across cases, so after case n it holds n
  // registrations.
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientLink link = connect(id, TestClient::Transport::tls);
    ASSERT_TRUE(link.link);
    TestClient::RegisterStreamRequest request;
    request.streamId = c.streamId;
    request.deviceId = c.deviceId;
    request.clientToken = 4;
    Bytes bytes = TestClient::encodeJsonMessage(1, 1, request.toJson());
    const std::string get = "GET /";
    // `search` returns the end when the text is absent, which gives `at == bytes.size()` and fails
    // the assert below.
    const size_t at = static_cast<size_t>(std::search(bytes.begin(), bytes.end(), get.begin(), get.end()) - bytes.begin());
    ASSERT_LT(at, bytes.size());
    // The unregister message follows the registration; its arrival at the host proves every byte
    // before it was read as message bytes.
    const Bytes after = unregister(static_cast<uint16_t>(id));
    bytes.insert(bytes.end(), after.begin(), after.end());
    // The writes are [0, at) and [at, end) in the first case, and [0, at), [at, at+100), [at+100,
    // end) in the second.
    std::vector<size_t> cuts = {at};
    if (c.shortWrite > 0) cuts.push_back(at + c.shortWrite);
    cuts.push_back(bytes.size());

    size_t sent = 0;
    for (size_t cut : cuts) {
      ASSERT_TRUE(link.client->sendRaw(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
      sent = cut;
      if (cut == bytes.size()) break;
      // Let the link read this write before the next one arrives: the start of the
      // registration is then held as a partial message.
      const bool held = waitUntil(
          [&] {
            size_t partial = 0;
            loop.run([&] { partial = link.link->partialMessageBytes(); });
            return partial == cut;
          });
      // Only the wait at `at` must succeed, because it ensures the next write begins with "GET /".
      // At the later cut the wait only paces the writes.
      if (cut == at) {
        ASSERT_TRUE(held);
      }
    }
    ASSERT_TRUE(unregistered(static_cast<uint16_t>(id)));
    const auto registrations = host.callsOf("onRegisterStream");
    ASSERT_EQ(registrations.size(), id);
    EXPECT_EQ(registrations.back().args["streamId"], c.streamId);
    EXPECT_EQ(registrations.back().args["deviceId"], c.deviceId);
    EXPECT_EQ(host.lossReports(id), 0u);
    // The link stays a plain TLS link, and no upgrade-rejection line is logged.
    EXPECT_FALSE(link.link->isWebSocketUpgraded());
    EXPECT_FALSE(log.contains("not a valid WebSocket upgrade request"));
    ++id;
  }
}

}  // namespace
