// The test client's own codec, checked against byte vectors written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testclient/WireCodec.h"

using namespace TestClient;

namespace {

// Copies a string's characters into Bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order into one buffer.
Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The header is laid out as version 1, flags 0, op in bytes 2 and 3, transaction in bytes 4 to 7,
// and payload length in bytes 8 and 9. Here the length is 0x21 = 33, and the JSON is written with
// no spaces.
TEST(WireCodec, HelloIsHeaderThenCompactJson) {
  const Bytes bytes = encodeJsonMessage(opHello, 0, nlohmann::json{{"capabilities", {"api", "peerRt"}}});
  const std::string body = R"({"capabilities":["api","peerRt"]})";
  // Pins the body length, so the hand-written length byte 0x21 stays right.
  ASSERT_EQ(body.size(), 33u);
  EXPECT_EQ(bytes, concat({{0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21}, text(body)}));
}

TEST(WireCodec, TransactionAndOpAreBigEndian) {
  const Bytes bytes = encodeJsonMessage(opUnregisterStream, 0x0A0B0C0D, nlohmann::json{{"serverToken", 258}});
  const std::string body = R"({"serverToken":258})";
  EXPECT_EQ(bytes, concat({{0x01, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, static_cast<uint8_t>(body.size())},
                           text(body)}));
}

TEST(WireCodec, EmptyBodyHasPayloadSizeZero) {
  const Bytes expected{0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // A null JSON value and an empty object both encode as a zero-length payload, not as the text
  // "null" or "{}".
  EXPECT_EQ(encodeJsonMessage(opUdpStreamingRxOk, 0, nlohmann::json()), expected);
  EXPECT_EQ(encodeJsonMessage(opUdpStreamingRxOk, 0, nlohmann::json::object()), expected);
}

TEST(WireCodec, StreamDataCarriesTokenThenPacket) {
  const uint8_t packet[] = {0xAA, 0xBB, 0xCC};
  // The payload is a 2-byte big-endian token and then the packet, so its length is 2 + 3 = 5.
  EXPECT_EQ(encodeStreamData(0x1234, packet, sizeof packet),
            (Bytes{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC}));
  // A null packet of length 0 is allowed and leaves just the token, length 2.
  EXPECT_EQ(encodeStreamData(0xFFFE, nullptr, 0),
            (Bytes{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFE}));
}

TEST(WireCodec, SoundSendersRefuseOversizePayloads) {
  // The token takes 2 bytes, so kMaxPayloadSize - 2 packet bytes fill the payload exactly. One
  // byte more is too many.
  const Bytes largest(kMaxPayloadSize - 2, 0x5A);
  const Bytes tooLarge(kMaxPayloadSize - 1, 0x5A);
  const Bytes ok = encodeStreamData(1, largest.data(), largest.size());
  ASSERT_EQ(ok.size(), kHeaderSize + kMaxPayloadSize);
  // The length bytes 0x7C00 are 31744, the same limit the LargestPayload case uses.
  EXPECT_EQ(ok[8], 0x7C);
  EXPECT_EQ(ok[9], 0x00);
  // An oversize payload gives an empty result; it is not cut short.
  EXPECT_TRUE(encodeStreamData(1, tooLarge.data(), tooLarge.size()).empty());
  // {"k":"..."} is 8 bytes plus the text.
  EXPECT_EQ(encodeJsonMessage(26, 0, nlohmann::json{{"k", std::string(kMaxPayloadSize - 8, 'x')}}).size(),
            kHeaderSize + kMaxPayloadSize);
  // Seven bytes short of the limit plus the 8 fixed bytes is one byte over, so nothing is encoded.
  EXPECT_TRUE(encodeJsonMessage(26, 0, nlohmann::json{{"k", std::string(kMaxPayloadSize - 7, 'x')}}).empty());
}

TEST(WireCodec, RawEncoderWritesWhatItIsGiven) {
  // Deliberately bad input for tests of the far end: version 2 and a non-zero flags byte.
  const uint8_t payload[] = {0x01};
  // The arguments are op 9, transaction 7, the payload and its length, flags 0x80 and version 2.
  // They are written into the header unchecked.
  EXPECT_EQ(encodeMessage(9, 7, payload, 1, 0x80, 2),
            (Bytes{0x02, 0x80, 0x00, 0x09, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x01}));
}

// One deframer scenario: each reads entry is fed separately, in order.
struct DeframeCase {
  const char* name;
  std::vector<Bytes> reads;
  size_t messages;      // expected complete messages
  const char* error;    // nullptr: no error expected
  size_t pendingAfter;  // bytes held of an incomplete message
};

class DeframerTable : public ::testing::TestWithParam<DeframeCase> {};

TEST_P(DeframerTable, Deframes) {
  const DeframeCase& c = GetParam();
  Deframer d;
  std::deque<Message> out;
  bool ok = true;
  // feed is called before the && so every read is still fed after a failure, and ok stays false
  // once any feed fails.
  for (const auto& r : c.reads) ok = d.feed(r.data(), r.size(), out) && ok;
  EXPECT_EQ(out.size(), c.messages);
  // Held bytes are only compared when no error is expected, because after an error the count is
  // not specified here.
  if (c.error == nullptr) {
    EXPECT_TRUE(ok) << d.error();
    EXPECT_EQ(d.pending(), c.pendingAfter);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(d.error(), c.error);
  }
}

namespace {

const Bytes kRxOk{0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Op 9 with transaction 5 and payload length 3. The payload is token 0x0007 followed by the single
// packet byte 0xEE.
const Bytes kData{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x07, 0xEE};

// Builds an op-26 header claiming size bytes. The payload is filled only when size is within the
// limit; otherwise the header alone is sent, so the deframer must refuse from the header.
Bytes sized(uint16_t size, uint8_t version = 1) {
  Bytes b{version, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  b.resize(10 + (size <= kMaxPayloadSize ? size : 0), 0x20);
  return b;
}

// Splits a buffer into one-byte reads.
std::vector<Bytes> bytewise(const Bytes& b) {
  std::vector<Bytes> out;
  for (uint8_t x : b) out.push_back({x});
  return out;
}

}  // namespace

// MessageAndAHalf holds 11 of the second 13-byte message. BadHeaderAfterGoodMessage still delivers
// the message before the bad header. NoRecoveryAfterError shows a valid message fed after an error
// yields nothing.
INSTANTIATE_TEST_SUITE_P(
    WireCodec, DeframerTable,
    ::testing::Values(
        DeframeCase{"SizeZero", {kRxOk}, 1, nullptr, 0},
        DeframeCase{"HeaderSplitFourThenSix",
                    {Bytes(kRxOk.begin(), kRxOk.begin() + 4), Bytes(kRxOk.begin() + 4, kRxOk.end())}, 1, nullptr, 0},
        DeframeCase{"TwoMessagesInOneRead", {concat({kData, kRxOk})}, 2, nullptr, 0},
        DeframeCase{"OneByteAtATime", bytewise(kData), 1, nullptr, 0},
        DeframeCase{"MessageAndAHalf", {concat({kData, Bytes(kData.begin(), kData.begin() + 11)})}, 1, nullptr, 11},
        DeframeCase{"FlagsNotZeroAccepted", {{0x01, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 1, nullptr, 0},
        DeframeCase{"LargestPayload", {sized(31744)}, 1, nullptr, 0},
        DeframeCase{"PayloadOneTooLarge", {sized(31745)}, 0, "invalid payload size", 0},
        DeframeCase{"VersionTwo", {sized(0, 2)}, 0, "invalid protocol version", 0},
        DeframeCase{"BadHeaderAfterGoodMessage", {concat({kRxOk, sized(0, 0)})}, 1, "invalid protocol version", 0},
        DeframeCase{"NoRecoveryAfterError", {sized(0, 2), kRxOk}, 0, "invalid protocol version", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireCodec, DecodedFieldsAndAccessors) {
  Deframer d;
  std::deque<Message> out;
  const Bytes reply = encodeJsonMessage(opRegisterStreamResponse, 0x01020304,
                                        nlohmann::json{{"result", "OK"}, {"serverToken", 77}});
  const Bytes both = concat({kData, reply});
  ASSERT_TRUE(d.feed(both.data(), both.size(), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].op, opForwardStreamMessage);
  EXPECT_EQ(out[0].transaction, 5u);
  // The token is read from the first two payload bytes, 0x0007, and the packet is the rest. A
  // non-JSON payload gives no json().
  EXPECT_EQ(out[0].streamToken(), 7);
  EXPECT_EQ(out[0].streamPacket(), Bytes{0xEE});
  EXPECT_FALSE(out[0].json().has_value());
  EXPECT_EQ(out[1].op, opRegisterStreamResponse);
  EXPECT_EQ(out[1].transaction, 0x01020304u);
  ASSERT_TRUE(out[1].json().has_value());
  EXPECT_EQ((*out[1].json())["serverToken"], 77);
  // describe keys are sorted. size is the payload length, 32 characters of compact JSON, and
  // 16909060 is 0x01020304 in decimal.
  EXPECT_EQ(out[1].describe(), R"({"op":2,"payload":{"result":"OK","serverToken":77},"size":32,"transaction":16909060})");

  Message shortData;
  shortData.op = opForwardStreamMessage;
  // One byte is too short for the 2-byte token, so there is no token and the packet is empty.
  shortData.payload = {0x01};
  EXPECT_FALSE(shortData.streamToken().has_value());
  EXPECT_TRUE(shortData.streamPacket().empty());
}

TEST(WireCodec, HexRoundTripAndRefusals) {
  // toHex writes lower case, and fromHex accepts either case. An empty string gives empty Bytes,
  // not nullopt. An odd length or a non-hex digit is refused.
  EXPECT_EQ(toHex(Bytes{0x00, 0x7F, 0xAB}), "007fab");
  EXPECT_EQ(fromHex("007FaB"), (Bytes{0x00, 0x7F, 0xAB}));
  EXPECT_EQ(fromHex(""), Bytes{});
  EXPECT_FALSE(fromHex("abc").has_value());
  EXPECT_FALSE(fromHex("zz").has_value());
}
