/*
 * Checks the message layer between the deframer and the links. InboundMessage takes a received
 * buffer whose header is in host or network order; parse() turns its payload into JSON and the
 * typed getters read keys from it. OutboundMessage collects keys, and at each send() writes
 * compact, key-sorted JSON behind a 10-byte header into a pool buffer and hands that buffer to a
 * queue. Every message is built into a local BufferPool, so the pool's counters show when buffers
 * are taken and given back. Getters answer false until parse() has succeeded on an object payload,
 * and the last test pins the round-trip rating table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/IReferencedBufferQueue.h"
#include "net/ProtocolMessages.h"
#include "net/RoundTripRating.h"
#include "net/WireMessage.h"
#include "shared/BufferPool.h"
#include "support/CapturingLogger.h"

using namespace ProtocolUtils;

namespace {

using Bytes = std::vector<uint8_t>;

// Byte form of a text, so expected payloads can be compared with captured wire bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins an expected header with its payload bytes; a copy of a is extended, and neither argument
// changes.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A received message as the deframer hands it on: host-order header, then the bytes.
RefPtr<ReferencedBuffer> received(BufferPool& pool, const std::string& payload, uint16_t op = 1,
                                  uint32_t transaction = 77) {
  // The expectation reports a pool refusal where it happens; the possibly null buffer is still
  // returned.
  RefPtr<ReferencedBuffer> message =
      makeMessage(pool, op, transaction, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  EXPECT_TRUE(message);
  return message;
}

// ---- InboundMessage: parsing ----

struct ParseCase {
  const char* name;
  std::string payload;
  // The answer parse() must give for this payload.
  bool parses;
};

// Depth d gives 2d characters of properly closed arrays; for example, 3 gives [[[]]].
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The 64 and 65 rows fix the nesting limit at exactly 64 levels. The last row shows that only
// structural brackets count: 200 brackets and an escaped quote inside a string value leave the
// depth at one.
const ParseCase kParseCases[] = {
    {"empty payload", "", false},
    {"empty object", "{}", true},
    {"object", R"({"a":1,"b":[true,null]})", true},
    {"array is parsed too", "[1,2]", true},
    {"line comment", R"({"a":1} // note)", false},
    {"block comment", R"(/* note */{"a":1})", false},
    {"truncated", R"({"a":)", false},
    {"trailing garbage", R"({"a":1}x)", false},
    {"raw byte that is not UTF-8", "{\"a\":\"\xff\"}", false},
    {"number overflow", R"({"a":1e400})", false},
    {"64 levels deep", nested(64), true},
    {"65 levels deep", nested(65), false},
    {"brackets inside a string do not count", "{\"a\":\"" + std::string(200, '[') + "\\\"[\"}", true},
};

TEST(InboundMessageTest, ParseTable) {
  BufferPool pool;
  for (const ParseCase& c : kParseCases) {
    InboundMessage message(received(pool, c.payload));
    EXPECT_EQ(message.parse(), c.parses) << c.name;
    // Every refused payload must leave payload() null, so the getters can never read a partial
    // value from a failed parse.
    if (!c.parses) {
      EXPECT_TRUE(message.payload().is_null()) << c.name;
    }
  }
}

// Copying or writing a JSON value recurses per level: a payload of brackets nested
// thousands deep would overflow the stack of whichever thread copies it later.
TEST(InboundMessageTest, PayloadNestedBeyondStackRefusedAsUnparsable) {
  BufferPool pool;
  // The deepest nesting that still fits in a payload. Depth d takes 2d bytes, so (kMaxPayloadSize
  // - 2) / 2 levels pass the size limit, and the refusal can only come from nesting, not from
  // size.
  const size_t depth = (kMaxPayloadSize - 2) / 2;
  const std::string payload = nested(depth);
  ASSERT_LE(payload.size(), kMaxPayloadSize);
  InboundMessage message(received(pool, payload));
  EXPECT_FALSE(message.parse());
  EXPECT_TRUE(message.payload().is_null());
}

TEST(InboundMessageTest, BufferShorterThanItsHeaderSaysIsUnparsable) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> message = received(pool, "{}");
  // Claim 10 payload bytes while holding 2.
  MessageHeader header = readHostHeader(message->data());
  header.payloadSize = 10;
  writeHostHeader(header, message->data());
  InboundMessage inbound(message);
  // parse() must weigh the claimed size against what the buffer holds instead of reading past the
  // two real bytes.
  EXPECT_FALSE(inbound.parse());
}

TEST(InboundMessageTest, ReadsHeaderInTheOrderTheBufferSays) {
  BufferPool pool;
  RefPtr<ReferencedBuffer> message = received(pool, R"({"a":5})", 10, 0x01020304);
  // ensureNetworkOrder swaps the header in place. The transaction has four different bytes, so a
  // header read in the wrong order would give a different number.
  ASSERT_TRUE(ensureNetworkOrder(message.get()));
  InboundMessage inbound(message);
  EXPECT_EQ(inbound.op(), 10);
  EXPECT_EQ(inbound.transaction(), 0x01020304u);
  ASSERT_TRUE(inbound.parse());
  uint16_t a = 0;
  EXPECT_TRUE(inbound.getUint16("a", a));
  EXPECT_EQ(a, 5);
}

TEST(InboundMessageTest, DroppedBufferReturnsToPoolAndPayloadStays) {
  BufferPool pool;
  InboundMessage message(received(pool, R"({"k":"v"})"));
  ASSERT_TRUE(message.parse());
  // While the message holds the buffer nothing is pooled; dropBuffer() must give back exactly that
  // one buffer.
  EXPECT_EQ(pool.pooledCount(), 0u);
  message.dropBuffer();
  EXPECT_EQ(message.buffer(), nullptr);
  EXPECT_EQ(pool.pooledCount(), 1u);
  std::string v;
  // The parsed payload and the transaction stay in the message, so getters keep answering after
  // the buffer is gone.
  EXPECT_TRUE(message.getString("k", v));
  EXPECT_EQ(v, "v");
  EXPECT_EQ(message.transaction(), 77u);
}

// ---- InboundMessage: getters ----

constexpr const char* kGetterPayload = R"({
  "u": 7, "neg": -1, "big": 70000, "wide": 4294967297, "frac": 3.9, "negfrac": -1.5,
  "huge": 1e30, "u64max": 18446744073709551615, "i64min": -9223372036854775808,
  "t": true, "f": false, "s": "12", "empty": "", "n": null, "arr": [1], "obj": {"a": 1}
})";

// What each getter makes of one key; nullopt: the getter answers false.
struct GetterCase {
  const char* key;
  std::optional<uint16_t> u16;
  std::optional<int32_t> i32;
  std::optional<uint64_t> u64;
  std::optional<std::string> str;
  std::optional<bool> boolean;
};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Integer getters wrap instead of refusing. For example, 70000 to uint16 is 70000 - 65536 = 4464,
// 4294967297 is 2^32 + 1 and narrows to 1, and -1 becomes 65535 or the uint64 maximum. Fractions
// truncate toward zero, so 3.9 gives 3 and -1.5 acts like -1. Booleans count as 1 and 0 for the
// 16- and 32-bit getters but not for getUint64. Strings are never read as numbers, and null,
// arrays, objects and absent keys are refused by every typed getter.
const GetterCase kGetterCases[] = {
    {"u", 7, 7, 7, {}, {}},
    {"neg", 65535, -1, kU64Max, {}, {}},
    {"big", 4464, 70000, 70000, {}, {}},
    {"wide", 1, 1, 4294967297ull, {}, {}},
    {"frac", 3, 3, 3, {}, {}},
    {"negfrac", 65535, -1, kU64Max, {}, {}},
    {"huge", 0, 0, 5076964154930102272ull, {}, {}},
    {"u64max", 65535, -1, kU64Max, {}, {}},
    {"i64min", 0, 0, 0x8000000000000000ull, {}, {}},
    {"t", 1, 1, {}, {}, true},
    {"f", 0, 0, {}, {}, false},
    {"s", {}, {}, {}, "12", {}},
    {"empty", {}, {}, {}, "", {}},
    {"n", {}, {}, {}, {}, {}},
    {"arr", {}, {}, {}, {}, {}},
    {"obj", {}, {}, {}, {}, {}},
    {"absent", {}, {}, {}, {}, {}},
};

// Runs one getter with an output primed to `sentinel` and checks the answer and the
// output: the expected value, or the sentinel untouched.
template <class T, class Getter>
void expectGetter(const char* getterName, const char* key, Getter get, const std::optional<T>& expected,
                  const T& sentinel) {
  // The output starts at the sentinel, so a getter that answers false yet writes is caught:
  // value_or(sentinel) then demands the untouched value.
  T out = sentinel;
  const bool ok = get(key, out);
  EXPECT_EQ(ok, expected.has_value()) << getterName << "(\"" << key << "\")";
  EXPECT_EQ(out, expected.value_or(sentinel)) << getterName << "(\"" << key << "\")";
}

TEST(InboundMessageTest, GetterTable) {
  BufferPool pool;
  InboundMessage message(received(pool, kGetterPayload));
  ASSERT_TRUE(message.parse());
  for (const GetterCase& c : kGetterCases) {
    expectGetter<uint16_t>("getUint16", c.key, [&](const char* k, uint16_t& o) { return message.getUint16(k, o); },
                           c.u16, 4321);
    expectGetter<int32_t>("getInt", c.key, [&](const char* k, int32_t& o) { return message.getInt(k, o); }, c.i32,
                          -4321);
    expectGetter<uint64_t>("getUint64", c.key, [&](const char* k, uint64_t& o) { return message.getUint64(k, o); },
                           c.u64, 987654321);
    expectGetter<std::string>("getString", c.key,
                              [&](const char* k, std::string& o) { return message.getString(k, o); }, c.str,
                              "unchanged");
    // Both sentinels, so a getter that writes false (or true) over it is caught.
    for (bool sentinel : {false, true}) {
      expectGetter<bool>("getBool", c.key, [&](const char* k, bool& o) { return message.getBool(k, o); },
                         c.boolean, sentinel);
    }
    // getJson answers for any present key, null, array and object included, and copies that
    // member; for the absent key the primed value must stay.
    nlohmann::json json = "unchanged";
    const bool present = std::string(c.key) != "absent";
    EXPECT_EQ(message.getJson(c.key, json), present) << c.key;
    EXPECT_EQ(json, present ? message.payload()[c.key] : nlohmann::json("unchanged")) << c.key;
  }
}

TEST(InboundMessageTest, GettersAnswerFalseWithoutAnObjectPayload) {
  BufferPool pool;
  // Never parsed, so there is no payload yet.
  InboundMessage unparsed(received(pool, R"({"u":1})"));
  // An array parses, but keys cannot be looked up in it.
  InboundMessage array(received(pool, R"([{"u":1}])"));
  ASSERT_TRUE(array.parse());
  // A default-constructed message, with no buffer at all.
  InboundMessage empty;
  for (InboundMessage* message : {&unparsed, &array, &empty}) {
    uint16_t u16 = 9;
    int32_t i32 = 9;
    uint64_t u64 = 9;
    std::string s = "x";
    bool b = true;
    nlohmann::json j = 9;
    EXPECT_FALSE(message->getUint16("u", u16));
    EXPECT_FALSE(message->getInt("u", i32));
    EXPECT_FALSE(message->getUint64("u", u64));
    EXPECT_FALSE(message->getString("u", s));
    EXPECT_FALSE(message->getBool("u", b));
    EXPECT_FALSE(message->getJson("u", j));
    // A null key is refused too, and the output is left alone.
    EXPECT_FALSE(message->getUint16(nullptr, u16));
    EXPECT_EQ(u16, 9);
    EXPECT_EQ(i32, 9);
    EXPECT_EQ(u64, 9u);
    EXPECT_EQ(s, "x");
    EXPECT_TRUE(b);
    EXPECT_EQ(j, 9);
  }
}

// ---- OutboundMessage ----

// Records what a link would be handed: the buffer's state on arrival and the bytes
// after the conversion to network order every link makes.
class RecordingQueue : public IReferencedBufferQueue {
 public:
  // One enqueue: the buffer's state as the sender left it, then its bytes after conversion.
  struct Record {
    uint32_t flagsOnArrival;
    int32_t referencesOnArrival;
    MessageHeader hostHeader;
    Bytes wire;
  };

  bool enqueue(ReferencedBuffer* buffer) override {
    Record record;
    record.flagsOnArrival = buffer->flags();
    record.referencesOnArrival = buffer->referenceCount();
    // The host header must be read before ensureNetworkOrder rewrites the same bytes in place.
    record.hostHeader = readHostHeader(buffer->data());
    ensureNetworkOrder(buffer);
    record.wire.assign(buffer->data(), buffer->data() + buffer->length());
    records.push_back(record);
    // Answers success every time, so the queue never refuses a send in these tests.
    return true;
  }
  bool isAccepting() const override { return true; }

  std::vector<Record> records;
};

TEST(OutboundMessageTest, WritesHeaderAndCompactJsonWithSortedKeys) {
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::registerStream_Response, queue);
  message.setString("sig", "AB12");
  message.setUint16("serverToken", 513);
  message.setUint16("clientToken", 7);
  message.setString("result", "OK");
  EXPECT_TRUE(message.hasBody());

  const size_t sent = message.send(0x01020304);

  // The 10-byte header: two leading bytes 0x01 0x00; the op as two bytes (2 here); the transaction
  // 0x01020304, most significant byte first; and the payload length as two bytes, 0x003E = 62, the
  // length of the JSON that follows. Keys come out sorted, not in the order they were set.
  const Bytes expected = concat({0x01, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 62},
                                text(R"({"clientToken":7,"result":"OK","serverToken":513,"sig":"AB12"})"));
  ASSERT_EQ(queue.records.size(), 1u);
  EXPECT_EQ(queue.records[0].wire, expected);
  // send() answers the total handed over, header included: 10 + 62 = 72.
  EXPECT_EQ(sent, expected.size());
  // Handed over in host order with the flag clear, the sender's reference the only one.
  EXPECT_EQ(queue.records[0].flagsOnArrival, 0u);
  EXPECT_EQ(queue.records[0].referencesOnArrival, 1);
  EXPECT_EQ(queue.records[0].hostHeader.op, 2);
  EXPECT_EQ(queue.records[0].hostHeader.transaction, 0x01020304u);
  EXPECT_EQ(queue.records[0].hostHeader.payloadSize, 62);
  // Released after the enqueue: back in the pool.
  EXPECT_EQ(pool.pooledCount(), 1u);
}

TEST(OutboundMessageTest, ArraysAndObjectsAreWrittenWithSortedKeys) {
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::hello, queue);
  // Sorting reaches into nested objects too (elements before type), while arrays keep their
  // element order.
  message.setJson("groupRestrictions", nlohmann::json{{"type", 1}, {"elements", {"A"}}});
  message.setJson("capabilities", nlohmann::json::array({"udpStreaming", "peerRt"}));
  message.setBool("isMeshLeaf", false);
  // 10 header bytes plus 109 of JSON; 109 is also the last byte of the header.
  EXPECT_EQ(message.send(0), 10u + 109u);
  ASSERT_EQ(queue.records.size(), 1u);
  EXPECT_EQ(queue.records[0].wire,
            concat({0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 109},
                   text(R"({"capabilities":["udpStreaming","peerRt"],"groupRestrictions":{"elements":["A"],"type":1},)"
                        R"("isMeshLeaf":false})")));
}

TEST(OutboundMessageTest, WithoutBodySendsTheHeaderOnly) {
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::udpStreamingRxOk, queue);
  // With no set call there is no body: the length field is zero and nothing follows the header.
  EXPECT_FALSE(message.hasBody());
  EXPECT_EQ(message.send(0), 10u);
  ASSERT_EQ(queue.records.size(), 1u);
  EXPECT_EQ(queue.records[0].wire, (Bytes{0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(OutboundMessageTest, EachSendTakesAFreshBuffer) {
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::roundtrip, queue);
  message.setJson("clientTs", uint64_t{1234567890123});
  // The body stays with the message after a send, so the second send carries the same 26-byte
  // payload: 10 + 26 = 36 each time.
  const size_t first = message.send(1);
  const size_t second = message.send(2);
  EXPECT_EQ(first, 36u);
  EXPECT_EQ(second, 36u);
  ASSERT_EQ(queue.records.size(), 2u);
  // The first buffer was converted by its queue; the second arrives in host order again.
  EXPECT_EQ(queue.records[1].flagsOnArrival, 0u);
  // Byte 7 is the low byte of the transaction in network order, which shows each send used its own
  // transaction.
  EXPECT_EQ(queue.records[0].wire[7], 1);
  EXPECT_EQ(queue.records[1].wire[7], 2);
  EXPECT_EQ(Bytes(queue.records[0].wire.begin() + 10, queue.records[0].wire.end()),
            text(R"({"clientTs":1234567890123})"));
}

// `{"blob":"` + n characters + `"}` is n + 11 bytes of payload.
TEST(OutboundMessageTest, LargestPayloadIsSent) {
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::apiMessage, queue);
  message.setString("blob", std::string(kMaxPayloadSize - 11, 'x'));
  // kMaxPayloadSize - 11 characters plus 11 bytes of JSON framing fill the payload exactly, so
  // send() answers the whole message size.
  EXPECT_EQ(message.send(0), kMaxMessageSize);
  ASSERT_EQ(queue.records.size(), 1u);
  // The length field reads 0x7C00 = 31744, the largest payload that is sent.
  EXPECT_EQ(queue.records[0].wire[8], 0x7C);
  EXPECT_EQ(queue.records[0].wire[9], 0x00);
}

TEST(OutboundMessageTest, OversizePayloadRefusedInsteadOfWrongLength) {
  CapturingLogger log;
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::apiMessage, queue);
  message.setString("blob", std::string(kMaxPayloadSize - 10, 'x'));
  // One character more than the previous test gives 31745 bytes, one over the limit. send()
  // answers 0 and logs before any buffer is taken, as the zero allocation count shows.
  EXPECT_EQ(message.send(0), 0u);
  EXPECT_TRUE(queue.records.empty());
  EXPECT_EQ(log.count("E/Connection: OutboundMessage::send - op 26 (apiMessage) payload of 31745 bytes"), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(pool.getStatistics().allocations, 0u);
}

TEST(OutboundMessageTest, BodyThatIsNotUtf8IsRefused) {
  CapturingLogger log;
  BufferPool pool;
  RecordingQueue queue;
  OutboundMessage message(pool, Op::registerStream_Response, queue);
  // 0xFF alone is not valid UTF-8, so the serializer cannot write the value and the message is
  // refused.
  message.setString("result", "\xff");
  EXPECT_EQ(message.send(0), 0u);
  EXPECT_TRUE(queue.records.empty());
  EXPECT_EQ(log.count("cannot be written as JSON"), 1u) << testing::PrintToString(log.lines());
}

TEST(OutboundMessageTest, PoolRefusingSendsNothing) {
  BufferPool pool;
  pool.setMaxActiveObjects(1);
  // The only buffer the pool allows is held here, so send() cannot get one.
  RefPtr<ReferencedBuffer> held = pool.acquire(nullptr, 1);
  ASSERT_TRUE(held);
  RecordingQueue queue;
  OutboundMessage message(pool, Op::registerStream_Response, queue);
  message.setString("result", "OK");
  EXPECT_EQ(message.send(5), 0u);
  EXPECT_TRUE(queue.records.empty());
  EXPECT_EQ(pool.getStatistics().allocationDenials, 1u);
  held.reset();
  // A refused send keeps the body: once the held buffer is released, the same message goes out.
  EXPECT_GT(message.send(5), 0u);
}

// ---- Round-trip rating ----

TEST(RoundTripRatingTest, RatingTableEdges) {
  const struct {
    uint32_t rtMs;
    uint32_t rating;
  } kCases[] = {
      {0, 100},  {1, 100},  {2, 90},  {4, 90},  {5, 80},  {9, 80},   {10, 70},
      {14, 70},  {15, 60},  {19, 60}, {20, 50}, {24, 50}, {25, 40},  {29, 40},
      {30, 30},  {39, 30},  {40, 20}, {49, 20}, {50, 10}, {74, 10},  {75, 5},
      {99, 5},   {100, 1},  {1000, 1}, {std::numeric_limits<uint32_t>::max(), 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(roundTripRating(c.rtMs), c.rating) << "rtMs " << c.rtMs;
}

}  // namespace
