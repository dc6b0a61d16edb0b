// WebSocket framing of the test client: the RFC 6455 handshake sample and frames spelled out.
#include <gtest/gtest.h>

#include "testclient/WebSocketCodec.h"

using namespace TestClient;
using namespace TestClient::WebSocket;

// The accept value is base64 of SHA-1 over the key followed by the fixed GUID. Here it is checked
// against a known key and answer pair.
TEST(WebSocketCodec, AcceptValueOfTheRfc6455Sample) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// An empty key hashes the GUID alone, which shows the key is appended with no separator.
TEST(WebSocketCodec, AcceptValueOfAnEmptyKeyIsThatOfTheGuidAlone) {
  EXPECT_EQ(acceptValue(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

TEST(WebSocketCodec, KeysAreFreshBase64OfSixteenBytes) {
  const std::string a = makeKey();
  // 16 bytes make five full 3-byte groups and one leftover byte. That is 6 × 4 = 24 characters,
  // with the last group padded by "==".
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  // Each call returns a fresh random key.
  EXPECT_NE(a, makeKey());
}

TEST(WebSocketCodec, UpgradeRequestNamesTheKey) {
  EXPECT_EQ(upgradeRequest("127.0.0.1:4443", "abc="),
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:4443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: abc=\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketCodec, MaskedFrameOfATenByteMessage) {
  const Bytes message{0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Each byte inverted, then XORed with 11 22 33 44 in turn.
  EXPECT_EQ(encodeFrame(message, 0x11223344),
            (Bytes{0x82, 0x8A, 0x11, 0x22, 0x33, 0x44, 0xEF, 0xDD, 0xCC, 0xAA, 0xEE, 0xDD, 0xCC, 0xBB, 0xEE, 0xDD}));
}

TEST(WebSocketCodec, UnmaskedFrameCarriesTheComplement) {
  // With masking off, the length byte lacks the 0x80 bit and no key follows. The payload is still
  // complemented, so 0x00 becomes 0xFF.
  EXPECT_EQ(encodeFrame(Bytes{0x00, 0xF0, 0x0F}, 0, false), (Bytes{0x82, 0x03, 0xFF, 0x0F, 0xF0}));
}

TEST(WebSocketCodec, LengthForms) {
  struct Case {
    size_t size;
    Bytes head;  // bytes before the masking key
  };
  // 125 fits the 7-bit length. 126 to 65535 take marker 126 (0xFE with the mask bit) and a 16-bit
  // length. 65536 needs marker 127 (0xFF) and a 64-bit length.
  const Case cases[] = {
      {125, {0x82, 0xFD}},
      {126, {0x82, 0xFE, 0x00, 0x7E}},
      {31754, {0x82, 0xFE, 0x7C, 0x0A}},  // the largest message
      {65535, {0x82, 0xFE, 0xFF, 0xFF}},
      {65536, {0x82, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes frame = encodeFrame(Bytes(c.size, 0x42), 0xA1B2C3D4);
    // The frame is the head, then 4 masking-key bytes, then one byte per message byte.
    ASSERT_EQ(frame.size(), c.head.size() + 4 + c.size) << c.size;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.head.size())), c.head) << c.size;
    EXPECT_EQ(Bytes(frame.begin() + static_cast<long>(c.head.size()), frame.begin() + static_cast<long>(c.head.size()) + 4),
              (Bytes{0xA1, 0xB2, 0xC3, 0xD4}))
        << c.size;
  }
}

TEST(WebSocketCodec, ClientFramesUseFreshMaskingKeys) {
  const Bytes message(20, 0x00);
  const Bytes a = encodeClientFrame(message);
  const Bytes b = encodeClientFrame(message);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a[1], 0x80 | 20);
  EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6));
}

TEST(WebSocketCodec, FrameSplitAtEveryPointIsReadOnceComplete) {
  Bytes message(300);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  const Bytes frame = encodeFrame(message, 0x01020304);  // 16-bit length form: 8-byte header
  // Every split from 1 to size - 1 is tried. The first part alone must be accepted but yield
  // nothing, and the rest must yield the whole message.
  for (size_t split = 1; split < frame.size(); ++split) {
    FrameReader reader;
    Bytes out;
    ASSERT_TRUE(reader.feed(frame.data(), split, out));
    EXPECT_TRUE(out.empty()) << "split at " << split;
    ASSERT_TRUE(reader.feed(frame.data() + split, frame.size() - split, out));
    EXPECT_EQ(out, message) << "split at " << split;
    // Nothing is held back once the frame is complete.
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(WebSocketCodec, ReaderTakesUnmaskedAndLongFormsAndDropsControlFrames) {
  const Bytes a{0x01, 0x02, 0x03};
  const Bytes b(70000, 0x33);
  // An unmasked data frame comes first, then a masked ping (opcode 9) and an unmasked close
  // (opcode 8). Only the data reaches out, and both control frames are counted as dropped.
  Bytes stream = encodeFrame(a.data(), a.size(), 0, false);
  const Bytes ping = encodeFrame(Bytes{0x09}.data(), 1, 0x55667788, true, 9);
  const Bytes close = encodeFrame(nullptr, 0, 0, false, 8);
  stream.insert(stream.end(), ping.begin(), ping.end());
  stream.insert(stream.end(), close.begin(), close.end());
  FrameReader reader;
  Bytes out;
  ASSERT_TRUE(reader.feed(stream.data(), stream.size(), out));
  EXPECT_EQ(out, a);
  EXPECT_EQ(reader.droppedFrames(), 2u);

  // The 64-bit length form is read, but a frame longer than the largest message is refused.
  FrameReader strict;
  const Bytes big = encodeFrame(b, 0x01010101);
  out.clear();
  // 14 bytes are the full header of the 64-bit form: 2 bytes, an 8-byte length and a 4-byte key.
  // That is enough to see 70000 exceed the limit, and the error names the length.
  EXPECT_FALSE(strict.feed(big.data(), 14, out));
  EXPECT_NE(strict.error().find("70000"), std::string::npos) << strict.error();
  // Once failed, the reader refuses any further input.
  EXPECT_FALSE(strict.feed(big.data(), 1, out));

  // A payload of exactly kMaxFramePayload bytes is accepted.
  const Bytes largest(FrameReader::kMaxFramePayload, 0x00);
  const Bytes fits = encodeFrame(largest, 0x0A0B0C0D);
  FrameReader bounded;
  out.clear();
  ASSERT_TRUE(bounded.feed(fits.data(), fits.size(), out));
  EXPECT_EQ(out, largest);
}

TEST(WebSocketCodec, SixtyFourBitLengthFormIsReadForSmallFrames) {
  // A far end may use a wider length form than it needs.
  Bytes frame{0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 2, 0xFE, 0xFD};
  FrameReader reader;
  Bytes out;
  ASSERT_TRUE(reader.feed(frame.data(), frame.size(), out));
  EXPECT_EQ(out, (Bytes{0x01, 0x02}));
}
