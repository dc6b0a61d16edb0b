// The load tool's protocol adapters on byte streams made here: what they send to set a
// link up, and that every packet the server delivers comes out whole however the bytes are
// split across reads. The MQTT and NATS adapters meet no broker in the test suite, so these
// are their only automatic checks.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loadtool/Adapters.h"

namespace {

using LoadTool::Conn;
using LoadTool::Protocol;
using Bytes = std::vector<std::uint8_t>;

// Copies each packet's bytes at once rather than keeping the pointer, so the tests compare what
// was delivered, in order of delivery.
class RecordingSink final : public LoadTool::PacketSink {
 public:
  void onPacket(Conn&, const std::uint8_t* packet, std::size_t size) override { packets.emplace_back(packet, packet + size); }
  std::vector<Bytes> packets;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Byte i is i*7+3 cut to eight bits (3, 10, 17, …; byte 37 wraps from 262 to 6), so a shifted,
// dropped or repeated byte changes the packet.
Bytes packetOf(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// Feeds `wire` to the adapter in pieces of `chunk` bytes, as reads would deliver it.
bool feed(LoadTool::ProtocolAdapter& adapter, Conn& conn, const Bytes& wire, std::size_t chunk, RecordingSink& sink) {
  // Each piece is appended to conn.in before consume runs, so the adapter sees its input grow as
  // it would from reads; the last piece may be short (10 bytes in pieces of 7 gives 7 then 3).
  // Feeding stops at the first consume that fails.
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    const std::size_t n = std::min(chunk, wire.size() - at);
    conn.in.insert(conn.in.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                   wire.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!adapter.consume(conn, sink)) return false;
  }
  return true;
}

// What the server sends a receiver for one published packet. MQTT and the router forward
// the publisher's frame as it is; NATS turns PUB into MSG.
Bytes deliveryOf(Protocol protocol, const Bytes& packet) {
  // The frame comes from the adapter's own appendPublish on a fresh sender, so out holds only that
  // publish. For NATS the MSG is built here on subject load.7 with sid 1: a 3-byte packet becomes
  // "MSG load.7 1 3\r\n", the packet, then "\r\n".
  auto adapter = LoadTool::makeAdapter(protocol);
  Conn sender;
  sender.stream = 7;
  sender.token = 0x1234;
  adapter->appendPublish(sender, packet.data(), packet.size());
  if (protocol != Protocol::nats) return sender.out;
  Bytes msg = text("MSG load.7 1 " + std::to_string(packet.size()) + "\r\n");
  msg.insert(msg.end(), packet.begin(), packet.end());
  const Bytes end = text("\r\n");
  msg.insert(msg.end(), end.begin(), end.end());
  return msg;
}

struct SplitCase {
  Protocol protocol;
  std::size_t payload;  // 1,200 bytes makes MQTT's remaining length two bytes long
};

std::string splitCaseName(const ::testing::TestParamInfo<SplitCase>& info) {
  return std::string(LoadTool::protocolName(info.param.protocol)) + "_" + std::to_string(info.param.payload);
}

class LoadToolAdapterSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LoadToolAdapterSplitTest, PacketsSurviveAnySplitOfTheStream) {
  const SplitCase c = GetParam();
  // Sizes payload and payload+1 sit side by side so an off-by-one in a length shows; the 24-byte
  // packet puts a short frame right after two long ones.
  const Bytes packets[] = {packetOf(c.payload), packetOf(c.payload + 1), packetOf(24)};
  Bytes wire;
  for (const Bytes& p : packets) {
    const Bytes d = deliveryOf(c.protocol, p);
    wire.insert(wire.end(), d.begin(), d.end());
  }
  // One-byte pieces split every frame at every offset, header included; 7 cuts across frame
  // boundaries at uneven points; 300 splits each 1,200-byte frame several times; the whole wire
  // puts all three frames in one read.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{300}, wire.size()}) {
    auto adapter = LoadTool::makeAdapter(c.protocol);
    Conn conn;
    // The same stream as deliveryOf's sender, matching the load.7 subject of the NATS deliveries.
    conn.stream = 7;
    RecordingSink sink;
    ASSERT_TRUE(feed(*adapter, conn, wire, chunk, sink)) << "chunk " << chunk << ": " << conn.error;
    ASSERT_EQ(sink.packets.size(), 3u) << "chunk " << chunk;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sink.packets[i], packets[i]) << "chunk " << chunk << " packet " << i;
    // After the last frame no byte may be left unconsumed in the connection's input.
    EXPECT_EQ(conn.inputSize(), 0u) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LoadToolAdapterSplitTest,
                         ::testing::Values(SplitCase{Protocol::zt, 64}, SplitCase{Protocol::zt, 1200},
                                           SplitCase{Protocol::mqtt5, 64}, SplitCase{Protocol::mqtt5, 1200},
                                           SplitCase{Protocol::mqtt311, 200}, SplitCase{Protocol::nats, 64},
                                           SplitCase{Protocol::nats, 1200}),
                         splitCaseName);

// Checks the bytes begin writes: a CONNECT then a SUBSCRIBE for topic load/ followed by the stream
// number. In the CONNECT, byte 0 is the type, byte 1 the remaining length, bytes 2 to 7 the
// protocol name, byte 8 the level and byte 9 the flags.
TEST(LoadToolAdapterTest, Mqtt5SubscribesWithNoLocalAndMqtt311WithPlainQos0) {
  for (const bool v5 : {true, false}) {
    auto adapter = LoadTool::makeAdapter(v5 ? Protocol::mqtt5 : Protocol::mqtt311);
    Conn conn;
    conn.index = 3;
    conn.stream = 9;
    adapter->begin(conn);
    const Bytes& out = conn.out;
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(out[0], 0x10);                  // CONNECT
    EXPECT_EQ(out[8], v5 ? 5 : 4);            // protocol level after "\0\4MQTT"
    EXPECT_EQ(out[9], 0x02);                  // clean start
    // Holds only while the CONNECT's remaining length fits in its one length byte (under 128), so
    // the SUBSCRIBE starts right after those 2 + out[1] bytes.
    const std::size_t connectEnd = 2 + out[1];
    ASSERT_LT(connectEnd, out.size());
    EXPECT_EQ(out[connectEnd], 0x82);         // SUBSCRIBE
    const std::string topic = "load/9";
    EXPECT_EQ(out.back(), v5 ? 0x04 : 0x00);  // options: QoS 0, No Local only on version 5
    // The topic ends just before the final options byte: with "load/9" (6 bytes) it fills
    // out[size-7] to out[size-2].
    EXPECT_EQ(std::string(out.end() - 1 - static_cast<std::ptrdiff_t>(topic.size()), out.end() - 1), topic);
  }
}

// Each answer is fed in one piece to a connection already in the setup state; the return value,
// the ready state, an empty error and the token must all agree with the case.
TEST(LoadToolAdapterTest, SetUpAnswersMakeTheLinkReadyOrFailIt) {
  struct Case {
    const char* name;
    Protocol protocol;
    Bytes answer;
    bool ready;
    std::uint16_t token;
  };
  const Bytes okBody = text(R"({"result":"OK","clientToken":1,"serverToken":4660})");
  // Byte 9 carries the body length, cast to eight bits; both bodies here are under 256 bytes, so
  // byte 8 stays 0.
  Bytes zOk = {1, 0, 0, 2, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(okBody.size())};
  zOk.insert(zOk.end(), okBody.begin(), okBody.end());
  const Bytes refusedBody = text(R"({"result":"NotAllowed","clientToken":1})");
  Bytes zRefused = {1, 0, 0, 2, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(refusedBody.size())};
  zRefused.insert(zRefused.end(), refusedBody.begin(), refusedBody.end());
  const Case cases[] = {
      {"router registration OK", Protocol::zt, zOk, true, 4660},
      {"router registration refused", Protocol::zt, zRefused, false, 0},
      {"router stream of another version", Protocol::zt, {2, 0, 0, 9, 0, 0, 0, 0, 0, 2, 0, 1}, false, 0},
      {"mqtt CONNACK then SUBACK", Protocol::mqtt5, {0x20, 0x03, 0x00, 0x00, 0x00, 0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, true, 0},
      {"mqtt CONNACK refused", Protocol::mqtt5, {0x20, 0x03, 0x00, 0x87, 0x00}, false, 0},
      {"mqtt SUBACK refused", Protocol::mqtt5, {0x90, 0x04, 0x00, 0x01, 0x00, 0x87}, false, 0},
      {"nats PONG", Protocol::nats, text("INFO {}\r\n+OK\r\nPONG\r\n"), true, 0},
      {"nats error", Protocol::nats, text("-ERR 'Authorization Violation'\r\n"), false, 0},
  };
  for (const Case& c : cases) {
    auto adapter = LoadTool::makeAdapter(c.protocol);
    Conn conn;
    conn.state = Conn::State::setup;
    RecordingSink sink;
    const bool ok = feed(*adapter, conn, c.answer, c.answer.size(), sink);
    EXPECT_EQ(ok, c.ready) << c.name << ": " << conn.error;
    EXPECT_EQ(conn.state == Conn::State::ready, c.ready) << c.name;
    EXPECT_EQ(conn.error.empty(), c.ready) << c.name;
    // Only the accepted registration is expected to carry a token, the body's serverToken of 4660,
    // which is 0x1234.
    EXPECT_EQ(conn.token, c.token) << c.name;
  }
}

// Five-byte pieces split "PING\r\n" across two reads, and the MSG line has four fields because of
// its reply subject, so the payload size of 3 is the last field rather than the third.
TEST(LoadToolAdapterTest, NatsAnswersPingsAndReadsMessagesWithAReplySubject) {
  auto adapter = LoadTool::makeAdapter(Protocol::nats);
  Conn conn;
  RecordingSink sink;
  ASSERT_TRUE(feed(*adapter, conn, text("PING\r\nMSG load.1 1 _INBOX.x 3\r\nabc\r\n"), 5, sink)) << conn.error;
  EXPECT_EQ(std::string(conn.out.begin(), conn.out.end()), "PONG\r\n");
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0], text("abc"));
}

}  // namespace
