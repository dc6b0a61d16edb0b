// The send path on real TLS links: where the encryption runs, the network-order flag,
// stream messages re-addressed to a link's token, the output bound, write failures.

#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ConnectionTestHarness.h"
#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "shared/Platform.h"
#include "support/CapturingLogger.h"

using namespace std::chrono_literals;
using ProtocolUtils::Op;

namespace {

// Threads that wrote to a link's socket BIO, recorded by a BIO callback. Static,
// because the BIO outlives the test body (it is freed with the link's transport).
std::mutex gWritersMutex;
std::set<pid_t> gWriters;
size_t gWrites = 0;

long recordWriter(BIO*, int oper, const char*, size_t, int, long, int ret, size_t*) {
  if (oper == BIO_CB_WRITE) {
    std::lock_guard lock(gWritersMutex);
    gWriters.insert(static_cast<pid_t>(Platform::currentThreadId()));
    ++gWrites;
  }
  return ret;
}

class ConnectionSendTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  FakeConnectionHost host;
  IoLoop loop;
  LoopbackListener listener;
  Crypto::SslCtxPtr serverContext = LinkTestEnvironment::get().serverContext();

  ClientLink connect(uint64_t id, const ClientLinkOptions& options = {}) {
    return connectClient(loop, listener, serverContext.get(), host, id, options);
  }

  RefPtr<ReferencedBuffer> message(uint16_t op, uint32_t transaction, const std::vector<uint8_t>& payload) {
    return ProtocolUtils::makeMessage(host.primaryBufferPool(), op, transaction, payload.data(), payload.size());
  }

  RefPtr<ReferencedBuffer> jsonMessage(uint16_t op, uint32_t transaction, const std::string& text) {
    return message(op, transaction, std::vector<uint8_t>(text.begin(), text.end()));
  }
};

TEST_F(ConnectionSendTest, TlsWritesRunOnTheLinksIoThreadWhateverThreadEnqueues) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  {
    std::lock_guard lock(gWritersMutex);
    gWriters.clear();
    gWrites = 0;
  }
  ASSERT_TRUE(loop.run([&] { BIO_set_callback_ex(SSL_get_wbio(c.link->ssl()), recordWriter); }));

  constexpr int kPerThread = 40;
  auto sendSome = [&](uint32_t base) {
    for (int i = 0; i < kPerThread; ++i) {
      RefPtr<ReferencedBuffer> m = message(9, 0, std::vector<uint8_t>(600, static_cast<uint8_t>(i)));
      m->data()[10] = static_cast<uint8_t>(base >> 8);
      m->data()[11] = static_cast<uint8_t>(i);
      c.link->enqueue(m.get());
    }
  };
  sendSome(1);                       // the test thread
  std::thread other(sendSome, 2);    // and one more
  other.join();

  for (int i = 0; i < 2 * kPerThread; ++i) {
    std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
    ASSERT_TRUE(received) << "message " << i;
    EXPECT_EQ(received->op, 9);
    EXPECT_EQ(received->payload.size(), 600u);
  }
  std::lock_guard lock(gWritersMutex);
  EXPECT_GT(gWrites, 0u);
  EXPECT_EQ(gWriters, std::set<pid_t>{loop.threadId()}) << "every socket write on the link's i/o thread";
}

// Enqueue converted a host-order header in place without marking the buffer, so the
// second link a buffer went to turned it back to host order.
TEST_F(ConnectionSendTest, HostOrderBufferGivenToTwoLinksIsConvertedOnce) {
  ClientLink a = connect(1);
  ClientLink b = connect(2);
  ASSERT_TRUE(a.link && b.link);
  RefPtr<ReferencedBuffer> m = jsonMessage(16, 0x01020304, R"({"port":7444})");
  ASSERT_FALSE(m->isNetworkOrder());
  a.link->enqueue(m.get());
  b.link->enqueue(m.get());
  EXPECT_TRUE(m->isNetworkOrder());
  for (ClientLink* c : {&a, &b}) {
    std::optional<TestClient::Message> received = c->client->receive(kArrivalLimit);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->op, 16);
    EXPECT_EQ(received->transaction, 0x01020304u);
    EXPECT_EQ(received->json(), nlohmann::json({{"port", 7444}}));
  }
}

TEST_F(ConnectionSendTest, NetworkOrderBufferGoesOutUnchanged) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  RefPtr<ReferencedBuffer> m = jsonMessage(4, 77, R"({"result":"OK"})");
  ASSERT_TRUE(ProtocolUtils::ensureNetworkOrder(m.get()));
  const std::vector<uint8_t> before(m->data(), m->data() + m->length());
  c.link->enqueue(m.get());
  std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->op, 4);
  EXPECT_EQ(received->transaction, 77u);
  EXPECT_EQ(std::vector<uint8_t>(m->data(), m->data() + m->length()), before);
}

TEST_F(ConnectionSendTest, SendStreamMessageCarriesTheLinksToken) {
  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  for (bool networkOrder : {true, false}) {
    SCOPED_TRACE(networkOrder);
    RefPtr<ReferencedBuffer> m = message(9, 0, {0xAA, 0xAA, 'x', 'y'});
    if (networkOrder) ProtocolUtils::ensureNetworkOrder(m.get());
    c.link->sendStreamMessage(m.get(), 0x1234);
    std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->op, 9);
    EXPECT_EQ(received->streamToken(), 0x1234);
    EXPECT_EQ(received->streamPacket(), (TestClient::Bytes{'x', 'y'}));
    EXPECT_EQ(m->data()[10], 0xAA) << "the given message keeps its own token";
  }
  // Too short to carry a token: not sent. The message after it comes first.
  RefPtr<ReferencedBuffer> shortMessage = message(9, 0, {0x01});
  c.link->sendStreamMessage(shortMessage.get(), 0x1234);
  EXPECT_TRUE(log.contains("carries no stream token - not sent"));
  RefPtr<ReferencedBuffer> after = jsonMessage(4, 5, R"({"result":"OK"})");
  c.link->enqueue(after.get());
  std::optional<TestClient::Message> received = c.client->receive(kArrivalLimit);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->op, 4);
  EXPECT_EQ(received->transaction, 5u);
}

TEST_F(ConnectionSendTest, MessagesBeforeStartAndAfterStopAreDroppedSilently) {
  RefPtr<Connection> idle = makeRef<Connection>(serverContext.get(), 9, -1, &host, loop.base());
  RefPtr<ReferencedBuffer> m = jsonMessage(4, 1, R"({"result":"OK"})");
  idle->enqueue(m.get());
  idle->sendStreamMessage(m.get(), 1);

  ClientLink c = connect(1);
  ASSERT_TRUE(c.link);
  c.link->stop();
  log.clear();
  c.link->enqueue(m.get());
  EXPECT_TRUE(c.client->waitForClose(kArrivalLimit));
  EXPECT_EQ(c.client->queued(), 0u);
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

// Over TLS and in WebSocket frames: the socket fills, the bytes it did not take wait in
// the link (a TLS record may be half sent), and nothing is lost, reordered or cut when
// the far end reads again.
TEST_F(ConnectionSendTest, OutputBoundHoldsAgainstAClientThatStopsReading) {
  for (const TestClient::Transport transport : {TestClient::Transport::tls, TestClient::Transport::webSocket}) {
    SCOPED_TRACE(transport == TestClient::Transport::tls ? "tls" : "websocket");
    log.clear();
    constexpr size_t kBound = 256 * 1024;
    ClientLinkOptions options;
    options.transport = transport;
    options.maxOutputBytes = kBound;
    options.serverSendBuffer = 16 * 1024;
    options.clientReceiveBuffer = 16 * 1024;
    const uint64_t id = transport == TestClient::Transport::tls ? 1 : 2;
    ClientLink c = connect(id, options);
    ASSERT_TRUE(c.link);

    // The client reads nothing while the router keeps sending stream data; each packet
    // says which it is, in its first and last bytes.
    std::vector<uint8_t> packet(2 + 16 * 1024, 0x5A);
    std::vector<uint32_t> takenIndexes;
    size_t peak = 0;
    uint32_t offered = 0;
    for (uint32_t i = 0; i < 4000 && c.link->getDroppedStreamMessages() < 50; ++i) {
      packet.front() = static_cast<uint8_t>(i);
      packet.back() = static_cast<uint8_t>(i >> 8);
      RefPtr<ReferencedBuffer> m = message(9, 0, packet);
      if (c.link->enqueue(m.get())) takenIndexes.push_back(i);
      ++offered;
      peak = std::max(peak, c.link->getOutputBytes());
    }
    const uint64_t dropped = c.link->getDroppedStreamMessages();
    ASSERT_GE(dropped, 50u) << "the far end never filled the bound";
    // The sender learns of each drop: the fan-out counts only what was taken.
    EXPECT_EQ(takenIndexes.size(), offered - dropped);
    EXPECT_LE(peak, kBound);
    EXPECT_TRUE(log.contains("dropping stream data for ci=" + std::to_string(id)));

    // Answers still go past the bound.
    RefPtr<ReferencedBuffer> answer = jsonMessage(2, 7, R"({"result":"OK"})");
    c.link->enqueue(answer.get());
    EXPECT_EQ(c.link->getDroppedStreamMessages(), dropped);

    // The client reads again: every message that was not dropped arrives whole, in
    // order, and the answer after them.
    std::optional<TestClient::Message> received = c.client->receiveOp(2, kArrivalLimit);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->transaction, 7u);
    ASSERT_EQ(c.client->queued(), takenIndexes.size());
    for (const uint32_t index : takenIndexes) {
      std::optional<TestClient::Message> next = c.client->receive(kArrivalLimit);
      ASSERT_TRUE(next);
      ASSERT_EQ(next->payload.size(), packet.size());
      ASSERT_EQ(next->payload.front(), static_cast<uint8_t>(index)) << "message " << index;
      ASSERT_EQ(next->payload.back(), static_cast<uint8_t>(index >> 8)) << "message " << index;
      ASSERT_EQ(std::count(next->payload.begin() + 1, next->payload.end() - 1, 0x5A),
                static_cast<std::ptrdiff_t>(packet.size() - 2));
    }
    c.link->stop();
  }
}

// A refused bufferevent_write used to abort the whole process. Output reaches the
// buffered event only once the socket is full, so the far end reads nothing here.
TEST_F(ConnectionSendTest, FailedBuffereventWriteClosesOnlyThatLink) {
  ClientLinkOptions small;
  small.serverSendBuffer = 16 * 1024;
  small.clientReceiveBuffer = 16 * 1024;
  ClientLink broken = connect(1, small);
  ClientLink fine = connect(2);
  ASSERT_TRUE(broken.link && fine.link);
  // A frozen output buffer refuses every write.
  ASSERT_TRUE(loop.run([&] { evbuffer_freeze(bufferevent_get_output(broken.link->bufferEvent()), 0); }));
  const std::vector<uint8_t> packet(16 * 1024, 0x5A);
  for (int i = 0; i < 200 && host.lossReports(1) == 0; ++i) {
    RefPtr<ReferencedBuffer> m = message(4, static_cast<uint32_t>(i), packet);
    broken.link->enqueue(m.get());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(host.waitForLoss(1));
  EXPECT_TRUE(log.contains("bufferevent_write failed - closing the link"));

  RefPtr<ReferencedBuffer> n = jsonMessage(4, 2, R"({"result":"OK"})");
  fine.link->enqueue(n.get());
  std::optional<TestClient::Message> received = fine.client->receive(kArrivalLimit);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->transaction, 2u);
  EXPECT_EQ(host.lossReports(2), 0u);
}

// Output written straight to the TLS session: a session that refuses it ends that link,
// once, as the buffered event does when it meets the error.
TEST_F(ConnectionSendTest, SessionThatRefusesAWriteClosesOnlyThatLink) {
  ClientLink broken = connect(1);
  ClientLink fine = connect(2);
  ASSERT_TRUE(broken.link && fine.link);
  RefPtr<ReferencedBuffer> m = jsonMessage(4, 1, R"({"result":"OK"})");
  // After its close_notify the session refuses application data.
  ASSERT_TRUE(loop.run([&] {
    SSL_shutdown(broken.link->ssl());
    broken.link->enqueue(m.get());
  }));
  ASSERT_TRUE(host.waitForLoss(1));

  RefPtr<ReferencedBuffer> n = jsonMessage(4, 2, R"({"result":"OK"})");
  fine.link->enqueue(n.get());
  std::optional<TestClient::Message> received = fine.client->receive(kArrivalLimit);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->transaction, 2u);
  // The broken link has ended and the loop has run past whatever its end queued.
  EXPECT_TRUE(broken.client->waitForClose(kArrivalLimit));
  ASSERT_TRUE(loop.run([] {}));
  ASSERT_TRUE(loop.run([] {}));
  EXPECT_EQ(host.lossReports(1), 1u);
  EXPECT_EQ(host.lossReports(2), 0u);
}

}  // namespace
