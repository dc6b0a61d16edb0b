/*
 * Tests the wire-message helpers and the stream deframer. Each test checks them against bytes
 * built by the test's own big-endian encoder, so neither side relies on the code under test. The
 * header tests cover encoding, decoding and in-place byte-order swaps, and check the header size
 * and 31744-byte payload limit. Other tests cover message building from a BufferPool, the two-byte
 * stream token of op 9, the op table and capability names. The deframer part feeds byte streams in
 * various splits into a Deframer, while a recording sink keeps what it hands out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/Deframer.h"
#include "net/WireMessage.h"
#include "shared/BufferPool.h"

using namespace ProtocolUtils;

namespace {

using Bytes = std::vector<uint8_t>;

// The test's own encoder: each field shifted out by hand, big-endian.
Bytes wire(uint8_t version, uint8_t flags, uint16_t op, uint32_t transaction, uint16_t payloadSize,
           const Bytes& payload = {}) {
  // Writes a 10-byte header (version, flags, 16-bit op, 32-bit transaction, 16-bit size) and then
  // the payload. The size is taken as given, so tests can build headers whose size disagrees with
  // the payload or breaks the limit.
  Bytes out = {version,
               flags,
               static_cast<uint8_t>(op >> 8),
               static_cast<uint8_t>(op),
               static_cast<uint8_t>(transaction >> 24),
               static_cast<uint8_t>(transaction >> 16),
               static_cast<uint8_t>(transaction >> 8),
               static_cast<uint8_t>(transaction),
               static_cast<uint8_t>(payloadSize >> 8),
               static_cast<uint8_t>(payloadSize)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives a non-constant byte pattern, so a payload that is shifted, cut or reordered fails the
// comparison. For example, byte 1 is 38 and byte 2 is 69.
Bytes filled(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// ---- header vectors ----

struct HeaderVector {
  MessageHeader header;
  Bytes bytes;
};

// Each row pairs field values with their exact wire bytes. In the first row op 9 becomes 00 09,
// transaction 0x01020304 becomes 01 02 03 04, and size 0x7C00 (31744) becomes 7C 00.
const HeaderVector kHeaderVectors[] = {
    {{1, 0, 9, 0x01020304, 0x7C00}, {0x01, 0x00, 0x00, 0x09, 0x01, 0x02, 0x03, 0x04, 0x7C, 0x00}},
    {{1, 0, 19, 0, 5}, {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
    {{1, 0xA5, 0x1234, 0xFFFFFFFE, 0x0102},
     {0x01, 0xA5, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02}},
    {{2, 0, 0, 0, 0}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

TEST(WireMessage, HeaderEncodeAndDecodeVectors) {
  for (const auto& v : kHeaderVectors) {
    // Zeroed first, so a field that encodeHeader leaves unwritten shows up as a mismatch in the
    // first row with a nonzero value there.
    uint8_t out[kHeaderSize] = {};
    encodeHeader(v.header, out);
    EXPECT_EQ(Bytes(out, out + kHeaderSize), v.bytes);
    const MessageHeader back = decodeHeader(v.bytes.data());
    EXPECT_EQ(back.version, v.header.version);
    EXPECT_EQ(back.flags, v.header.flags);
    EXPECT_EQ(back.op, v.header.op);
    EXPECT_EQ(back.transaction, v.header.transaction);
    EXPECT_EQ(back.payloadSize, v.header.payloadSize);
  }
}

TEST(WireMessage, HostOrderHeaderRoundTripsThroughNetworkOrder) {
  for (const auto& v : kHeaderVectors) {
    uint8_t buf[kHeaderSize];
    // writeHostHeader lays the fields out in host byte order, so the buffer only matches the wire
    // vector after headerToNetworkOrder swaps it in place. headerToHostOrder must undo that swap
    // before readHostHeader can read it.
    writeHostHeader(v.header, buf);
    headerToNetworkOrder(buf);
    EXPECT_EQ(Bytes(buf, buf + kHeaderSize), v.bytes);
    headerToHostOrder(buf);
    const MessageHeader h = readHostHeader(buf);
    EXPECT_EQ(h.op, v.header.op);
    EXPECT_EQ(h.transaction, v.header.transaction);
    EXPECT_EQ(h.payloadSize, v.header.payloadSize);
  }
}

TEST(WireMessage, HeaderChecks) {
  // 31744 is the largest size checkHeader accepts and 31745 the smallest it rejects. Version 2 is
  // rejected, while the flags byte is not checked at all.
  EXPECT_EQ(checkHeader(decodeHeader(wire(1, 0, 3, 0, 31744).data())), WireError::none);
  EXPECT_EQ(checkHeader(decodeHeader(wire(1, 0, 3, 0, 31745).data())),
            WireError::invalidPayloadSize);
  EXPECT_EQ(checkHeader(decodeHeader(wire(2, 0, 3, 0, 0).data())), WireError::invalidVersion);
  EXPECT_EQ(checkHeader(decodeHeader(wire(1, 0xFF, 3, 0, 0).data())), WireError::none);
  EXPECT_STREQ(wireErrorText(WireError::invalidVersion), "invalid protocol version");
  EXPECT_STREQ(wireErrorText(WireError::invalidPayloadSize), "invalid payload size");
}

// A header whose payload did not fit the 16-bit size field used to be written with
// the length cut to 16 bits.
TEST(WireMessage, HeaderWriterRefusesPayloadOverMaximum) {
  uint8_t buf[kHeaderSize];
  // The 0xEE fill shows whether a refused call wrote any byte.
  std::memset(buf, 0xEE, sizeof(buf));
  // Both sizes are over the limit. 65546 also does not fit 16 bits, and cut to 16 bits it would
  // read as 10.
  EXPECT_FALSE(writeHostHeader(buf, 1, 7, 31745));
  EXPECT_FALSE(writeHostHeader(buf, 1, 7, 65536 + 10));
  EXPECT_EQ(Bytes(buf, buf + kHeaderSize), Bytes(kHeaderSize, 0xEE));  // nothing written
  // Arguments are op, transaction and size; version 1 and flags 0 are filled in, as the expected
  // bytes show.
  ASSERT_TRUE(writeHostHeader(buf, 1, 7, 31744));
  headerToNetworkOrder(buf);
  EXPECT_EQ(Bytes(buf, buf + kHeaderSize),
            (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x7C, 0x00}));

  BufferPool pool;
  const Bytes big(31745, 'x');
  // A payload over the limit is refused before any buffer is taken from the pool, which the zero
  // allocation count proves.
  EXPECT_FALSE(makeMessage(pool, 2, 1, big.data(), big.size()));
  EXPECT_EQ(pool.getStatistics().allocations, 0u);
  RefPtr<ReferencedBuffer> max = makeMessage(pool, 2, 1, big.data(), 31744);
  ASSERT_TRUE(max);
  // 31744 payload bytes plus the 10-byte header.
  EXPECT_EQ(max->length(), 31754u);
  EXPECT_EQ(headerOf(*max)->payloadSize, 31744);
}

TEST(WireMessage, MakeMessageWritesHostOrderHeaderAndPayload) {
  BufferPool pool;
  const Bytes payload = text("{\"result\":\"OK\"}");
  RefPtr<ReferencedBuffer> m = makeMessage(pool, 4, 0x0A0B0C0D, payload.data(), payload.size());
  ASSERT_TRUE(m);
  // makeMessage leaves the header in host order, and ensureNetworkOrder converts it only when the
  // buffer is about to be sent.
  EXPECT_FALSE(m->isNetworkOrder());
  const MessageHeader h = readHostHeader(m->data());
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.op, 4);
  EXPECT_EQ(h.transaction, 0x0A0B0C0Du);
  EXPECT_EQ(h.payloadSize, payload.size());
  EXPECT_EQ(Bytes(m->data() + kHeaderSize, m->data() + m->length()), payload);
  ASSERT_TRUE(ensureNetworkOrder(m.get()));
  EXPECT_EQ(Bytes(m->data(), m->data() + m->length()),
            wire(1, 0, 4, 0x0A0B0C0D, static_cast<uint16_t>(payload.size()), payload));
}

// Converting in place without setting the flag let a buffer handed to a second link
// be swapped back to host order, so that link sent a corrupt header.
TEST(WireMessage, NetworkOrderConversionHappensOnceForBufferSentToTwoLinks) {
  BufferPool pool;
  const Bytes payload = {0x12, 0x34, 0xAA, 0xBB};
  RefPtr<ReferencedBuffer> m = makeMessage(pool, 9, 0x00010002, payload.data(), payload.size());
  const Bytes expected = wire(1, 0, 9, 0x00010002, 4, payload);

  // ensureNetworkOrder swaps only while isNetworkOrder is false and then sets it, so the second
  // call must leave the bytes untouched.
  ASSERT_TRUE(ensureNetworkOrder(m.get()));  // first link
  EXPECT_TRUE(m->isNetworkOrder());
  EXPECT_EQ(Bytes(m->data(), m->data() + m->length()), expected);
  ASSERT_TRUE(ensureNetworkOrder(m.get()));  // second link
  EXPECT_EQ(Bytes(m->data(), m->data() + m->length()), expected);

  // The header reads the same whichever order it is held in.
  const auto h = headerOf(*m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->op, 9);
  EXPECT_EQ(h->transaction, 0x00010002u);
  EXPECT_EQ(h->payloadSize, 4);

  // At 9 bytes the buffer is one short of a header. Conversion fails without setting the flag, and
  // headerOf gives an empty result.
  ReferencedBuffer shortBuffer;
  shortBuffer.assign(expected.data(), 9);
  EXPECT_FALSE(ensureNetworkOrder(&shortBuffer));
  EXPECT_FALSE(shortBuffer.isNetworkOrder());
  EXPECT_FALSE(headerOf(shortBuffer));
}

TEST(WireMessage, StreamTokenNeedsItsTwoBytes) {
  BufferPool pool;
  const Bytes payload = {0xAB, 0xCD, 0x01};
  RefPtr<ReferencedBuffer> m = makeMessage(pool, 9, 0, payload.data(), payload.size());
  // The token is the first two payload bytes read big-endian: AB CD gives 0xABCD.
  EXPECT_EQ(streamTokenOf(*m), 0xABCD);
  ASSERT_TRUE(writeStreamToken(m.get(), 0x1234));
  EXPECT_EQ(m->data()[10], 0x12);
  EXPECT_EQ(m->data()[11], 0x34);
  // writeStreamToken changes only payload bytes 0 and 1 (buffer offsets 10 and 11), so the third
  // payload byte is unchanged.
  EXPECT_EQ(m->data()[12], 0x01);

  RefPtr<ReferencedBuffer> tokenOnly = makeMessage(pool, 9, 0, payload.data(), 2);
  EXPECT_EQ(streamTokenOf(*tokenOnly), 0xABCD);
  EXPECT_TRUE(writeStreamToken(tokenOnly.get(), 7));

  // With one payload byte there is no room for a token: both calls fail, and the buffer stays 11
  // bytes long.
  RefPtr<ReferencedBuffer> oneByte = makeMessage(pool, 9, 0, payload.data(), 1);
  EXPECT_FALSE(streamTokenOf(*oneByte));
  EXPECT_FALSE(writeStreamToken(oneByte.get(), 0x1234));
  EXPECT_EQ(oneByte->length(), 11u);

  // checkPayload requires at least two payload bytes only for op 9. Op 17 with an empty payload
  // passes.
  MessageHeader h;
  h.op = 9;
  h.payloadSize = 1;
  EXPECT_EQ(checkPayload(h), WireError::streamMessageWithoutToken);
  h.payloadSize = 2;
  EXPECT_EQ(checkPayload(h), WireError::none);
  h.op = 17;
  h.payloadSize = 0;
  EXPECT_EQ(checkPayload(h), WireError::none);
}

TEST(WireMessage, OpTable) {
  struct Row {
    uint16_t op;
    const char* name;
    PayloadKind payload;
    uint16_t answer;
  };
  // answerOp is the op expected in reply, or 0 when there is none. These rows are a subset of the
  // table; the scan below counts all assigned ops.
  const Row rows[] = {
      {1, "registerStream", PayloadKind::json, 2},
      {2, "registerStream_Response", PayloadKind::json, 0},
      {3, "unregisterStream", PayloadKind::json, 4},
      {5, "blockStream", PayloadKind::json, 0},
      {7, "unblockStream", PayloadKind::json, 0},
      {9, "forwardStreamMessage", PayloadKind::streamData, 0},
      {10, "roundtrip", PayloadKind::json, 11},
      {12, "peerHello", PayloadKind::json, 13},
      {17, "udpStreamingRxOk", PayloadKind::none, 0},
      {18, "udpStreamingUnavailable", PayloadKind::none, 0},
      {19, "hello", PayloadKind::json, 0},
      {22, "udpStreamingProbe_Request", PayloadKind::unread, 0},
      {24, "peerAuth", PayloadKind::json, 25},
      {26, "apiMessage", PayloadKind::json, 0},
  };
  for (const auto& r : rows) {
    const OpInfo* info = findOp(r.op);
    ASSERT_NE(info, nullptr) << r.op;
    EXPECT_STREQ(info->name, r.name);
    EXPECT_EQ(info->payload, r.payload) << r.name;
    EXPECT_EQ(info->answerOp, r.answer) << r.name;
  }
  int assigned = 0;
  // The counter is unsigned rather than uint16_t, because a 16-bit value is always <= 0xFFFF and
  // the loop would never end.
  for (unsigned op = 0; op <= 0xFFFF; ++op) {
    if (findOp(static_cast<uint16_t>(op)) != nullptr) ++assigned;
  }
  // The table has 24 assigned ops, so ten more exist beyond the rows checked above.
  EXPECT_EQ(assigned, 24);
  // Gaps between assigned ops, 0 and the top value have no entry, and opName falls back to
  // "unknown" for each.
  for (uint16_t op : {0, 6, 8, 27, 0xFFFF}) {
    EXPECT_EQ(findOp(op), nullptr) << op;
    EXPECT_STREQ(opName(op), "unknown");
  }
}

TEST(WireMessage, CapabilityNamesMatchInAnyCase) {
  for (const char* spelled : {"udpStreaming", "UDPSTREAMING", "udpstreaming", "UdPsTrEaMiNg"}) {
    const CapabilityInfo* info = findCapability(spelled);
    ASSERT_NE(info, nullptr) << spelled;
    EXPECT_EQ(info->capability, Capability::udpStreaming);
  }
  EXPECT_EQ(findCapability("TOKENBLOCKING")->capability, Capability::tokenBlocking);
  EXPECT_EQ(findCapability("sharedkeychacha20idxiv")->cryptoType, etSharedKeyChaCha20IdxIv);
  // Names match in any letter case but must match in full: a prefix, a longer string or the empty
  // string finds nothing.
  EXPECT_EQ(findCapability("udpStreamin"), nullptr);
  EXPECT_EQ(findCapability("udpStreamingX"), nullptr);
  EXPECT_EQ(findCapability(""), nullptr);
  // Crypto types 1 to 4 have capability names; values outside that range return null.
  EXPECT_STREQ(cryptoTypeCapabilityName(1), "sharedKeyAes256FullIv");
  EXPECT_STREQ(cryptoTypeCapabilityName(2), "sharedKeyAes256IdxIv");
  EXPECT_STREQ(cryptoTypeCapabilityName(3), "sharedKeyChaCha20FullIv");
  EXPECT_STREQ(cryptoTypeCapabilityName(4), "sharedKeyChaCha20IdxIv");
  EXPECT_EQ(cryptoTypeCapabilityName(0), nullptr);
  EXPECT_EQ(cryptoTypeCapabilityName(5), nullptr);
  EXPECT_STREQ(capabilityName(Capability::noMessageSigning), "noMessageSigning");
  EXPECT_STREQ(kKeyingMaterialLabel, "EXTRACTOR-corvale-zttls");
  // The label's length without its terminating null is pinned here as well as its text.
  EXPECT_EQ(sizeof(kKeyingMaterialLabel) - 1, 23u);
}

// ---- deframer ----

struct Delivered {
  MessageHeader header;
  Bytes payload;
  uint32_t flags;
};

// Records each delivered message and each malformed report for later checks. Through keep it also
// holds the buffers, so the pool still counts them as in use.
class RecordingSink : public IDeframerSink {
 public:
  bool onDeframedMessage(RefPtr<ReferencedBuffer> message) override {
    Delivered d;
    d.header = readHostHeader(message->data());
    d.payload.assign(message->data() + kHeaderSize, message->data() + message->length());
    d.flags = message->flags();
    // The deframer must hand out exactly one header plus its payload, never extra bytes from the
    // next message.
    EXPECT_EQ(message->length(), kHeaderSize + d.header.payloadSize);
    delivered.push_back(d);
    if (keep) kept.push_back(message);
    // A refuseOp of 0 refuses nothing; otherwise only messages with that op are refused.
    return refuseOp == 0 || d.header.op != refuseOp;
  }
  void onMalformedMessage(const MessageHeader& header, WireError error) override {
    malformed.push_back({header.op, error});
  }

  std::vector<Delivered> delivered;
  std::vector<std::pair<uint16_t, WireError>> malformed;
  std::vector<RefPtr<ReferencedBuffer>> kept;
  uint16_t refuseOp = 0;
  bool keep = false;
};

struct Expected {
  uint16_t op;
  uint32_t transaction;
  Bytes payload;
};

// One table row for runCase: the stream, how it is cut into reads, the expected result and error
// text, the messages that must arrive in order, and how many malformed reports are expected.
struct DeframeCase {
  const char* name;
  Bytes stream;
  std::vector<size_t> reads;  // sizes of the reads; the rest goes in a last read
  Deframer::Result result;
  const char* error;
  std::vector<Expected> messages;
  size_t malformed = 0;
};

std::vector<DeframeCase> deframeCases() {
  // 17 bytes, so a message carrying it is 27 bytes long.
  const Bytes json = text("{\"serverToken\":5}");
  const Bytes big = filled(31744);
  // Worked splits: 26 one-byte reads of the 27-byte message leave a last read of 1 byte. The cut
  // at 17 is 5 bytes into the second header, after a first message of 12 bytes. The reads 5 +
  // 3*8192 leave 7173 of the 31754 bytes for the last read. Nine bytes stop one short of the size
  // field, so the size check has to wait for the tenth.
  return {
      {"header split over two reads (4 then 6)", wire(1, 0, 17, 0, 0), {4}, Deframer::Result::ok,
       "", {{17, 0, {}}}},
      {"header split, payload in a third read",
       wire(1, 0, 3, 9, static_cast<uint16_t>(json.size()), json), {4, 6}, Deframer::Result::ok,
       "", {{3, 9, json}}},
      {"one message one byte per read", wire(1, 0, 3, 9, static_cast<uint16_t>(json.size()), json),
       std::vector<size_t>(26, 1), Deframer::Result::ok, "", {{3, 9, json}}},
      {"two messages in one read",
       concat({wire(1, 0, 19, 0, 2, text("{}")), wire(1, 0, 10, 77, 0)}), {},
       Deframer::Result::ok, "", {{19, 0, text("{}")}, {10, 77, {}}}},
      {"second message split across reads",
       concat({wire(1, 0, 19, 0, 2, text("{}")), wire(1, 0, 3, 1, static_cast<uint16_t>(json.size()), json)}),
       {17}, Deframer::Result::ok, "", {{19, 0, text("{}")}, {3, 1, json}}},
      {"size 0 is a complete message", wire(1, 0, 18, 4, 0), {}, Deframer::Result::ok, "",
       {{18, 4, {}}}},
      {"flags byte is not checked", wire(1, 0x80, 17, 0, 0), {}, Deframer::Result::ok, "",
       {{17, 0, {}}}},
      {"version 2 is a bad stream", wire(2, 0, 3, 0, 2, text("{}")), {}, Deframer::Result::badStream,
       "invalid protocol version", {}},
      {"version 2 after a good message",
       concat({wire(1, 0, 17, 0, 0), wire(2, 0, 17, 0, 0), wire(1, 0, 18, 0, 0)}), {},
       Deframer::Result::badStream, "invalid protocol version", {{17, 0, {}}}},
      {"version 2 in a split header", wire(2, 0, 3, 0, 0), {3}, Deframer::Result::badStream,
       "invalid protocol version", {}},
      {"size 31744 is accepted", wire(1, 0, 26, 0, 31744, big), {}, Deframer::Result::ok, "",
       {{26, 0, big}}},
      {"size 31744 split over reads", wire(1, 0, 26, 0, 31744, big), {5, 8192, 8192, 8192},
       Deframer::Result::ok, "", {{26, 0, big}}},
      {"size 31745 is a bad stream", wire(1, 0, 26, 0, 31745), {}, Deframer::Result::badStream,
       "invalid payload size", {}},
      {"size 31745 in a split header", wire(1, 0, 26, 0, 31745), {9},
       Deframer::Result::badStream, "invalid payload size", {}},
      {"op 9 with the token and an empty packet", wire(1, 0, 9, 0, 2, {0x00, 0x2A}), {},
       Deframer::Result::ok, "", {{9, 0, {0x00, 0x2A}}}},
      {"op 9 without its token is dropped, the next message goes",
       concat({wire(1, 0, 9, 0, 1, {0x01}), wire(1, 0, 9, 0, 0), wire(1, 0, 17, 0, 0)}), {},
       Deframer::Result::ok, "", {{17, 0, {}}}, 2},
      {"op 9 without its token, split", concat({wire(1, 0, 9, 0, 1, {0x01}), wire(1, 0, 17, 0, 0)}),
       {10}, Deframer::Result::ok, "", {{17, 0, {}}}, 1},
  };
}

// Each case runs twice: once in the listed reads and once as a single read. This shows that the
// split does not change the outcome.
void runCase(const DeframeCase& c, bool wholeFirst) {
  SCOPED_TRACE(c.name);
  BufferPool pool;
  Deframer deframer(&pool);
  RecordingSink sink;
  Deframer::Result result = Deframer::Result::ok;
  size_t offset = 0;
  std::vector<size_t> reads = wholeFirst ? std::vector<size_t>{} : c.reads;
  for (size_t n : reads) {
    result = deframer.feed(c.stream.data() + offset, n, sink);
    offset += n;
    // After badStream the rest of the stream is not fed, as a caller would stop reading the link.
    if (result == Deframer::Result::badStream) break;
  }
  if (result != Deframer::Result::badStream && offset < c.stream.size()) {
    result = deframer.feed(c.stream.data() + offset, c.stream.size() - offset, sink);
  }
  EXPECT_EQ(result, c.result);
  EXPECT_STREQ(deframer.errorText(), c.error);
  ASSERT_EQ(sink.delivered.size(), c.messages.size());
  for (size_t i = 0; i < c.messages.size(); ++i) {
    EXPECT_EQ(sink.delivered[i].header.version, 1);
    EXPECT_EQ(sink.delivered[i].header.op, c.messages[i].op);
    EXPECT_EQ(sink.delivered[i].header.transaction, c.messages[i].transaction);
    EXPECT_EQ(sink.delivered[i].header.payloadSize, c.messages[i].payload.size());
    EXPECT_TRUE(sink.delivered[i].payload == c.messages[i].payload) << "message " << i;
    EXPECT_EQ(sink.delivered[i].flags, 0u);
  }
  EXPECT_EQ(sink.malformed.size(), c.malformed);
  for (const auto& m : sink.malformed) EXPECT_EQ(m.second, WireError::streamMessageWithoutToken);
  // A bad stream may keep a partial message, so pendingBytes is only checked when the run ended
  // cleanly.
  if (c.result != Deframer::Result::badStream) {
    EXPECT_EQ(deframer.pendingBytes(), 0u);
  }
}

TEST(WireMessageDeframer, Table) {
  for (const auto& c : deframeCases()) {
    runCase(c, false);
    runCase(c, true);
  }
}

// The stream is 15 + 10 + 14 = 39 bytes, so cuts 0 to 39 are tried. Cut 0 checks that an empty
// feed returns ok, and the third message checks that a nonzero flags byte is passed through.
TEST(WireMessageDeframer, EveryTwoWaySplitOfThreeMessagesGivesTheSameMessages) {
  const Bytes stream = concat({wire(1, 0, 3, 1, 5, text("{\"a\"}")), wire(1, 0, 17, 2, 0),
                               wire(1, 3, 9, 3, 4, {0, 7, 1, 2})});
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    BufferPool pool;
    Deframer deframer(&pool);
    RecordingSink sink;
    EXPECT_EQ(deframer.feed(stream.data(), cut, sink), Deframer::Result::ok);
    EXPECT_EQ(deframer.feed(stream.data() + cut, stream.size() - cut, sink), Deframer::Result::ok);
    ASSERT_EQ(sink.delivered.size(), 3u) << "cut " << cut;
    EXPECT_EQ(sink.delivered[0].payload, text("{\"a\"}"));
    EXPECT_EQ(sink.delivered[1].header.transaction, 2u);
    EXPECT_EQ(sink.delivered[2].header.flags, 3);
    EXPECT_EQ(sink.delivered[2].payload, (Bytes{0, 7, 1, 2}));
  }
}

TEST(WireMessageDeframer, RefusedMessageDoesNotStopTheRun) {
  BufferPool pool;
  Deframer deframer(&pool);
  RecordingSink sink;
  sink.refuseOp = 3;
  const Bytes stream = concat({wire(1, 0, 3, 0, 0), wire(1, 0, 17, 0, 0)});
  // Refusal is reported in the result, but the deframer still hands the next message to the sink
  // in the same call.
  EXPECT_EQ(deframer.feed(stream.data(), stream.size(), sink), Deframer::Result::messageRefused);
  ASSERT_EQ(sink.delivered.size(), 2u);
  EXPECT_EQ(sink.delivered[1].header.op, 17);
}

TEST(WireMessageDeframer, MessageWithoutPoolBufferIsDroppedAndTheStreamGoesOn) {
  BufferPool pool;
  pool.setMaxActiveObjects(1);
  Deframer deframer(&pool);
  RecordingSink sink;
  // With one active buffer allowed, the second message cannot get one. It is dropped and counted
  // as a denial, while the feed still returns ok.
  sink.keep = true;  // holds the first buffer, so the pool refuses the second
  const Bytes stream = concat({wire(1, 0, 17, 1, 0), wire(1, 0, 17, 2, 0)});
  EXPECT_EQ(deframer.feed(stream.data(), stream.size(), sink), Deframer::Result::ok);
  ASSERT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(pool.getStatistics().allocationDenials, 1u);
  // Releasing the held buffer frees the pool, which shows the drop left no stuck state in the
  // deframer.
  sink.kept.clear();
  const Bytes next = wire(1, 0, 18, 3, 0);
  EXPECT_EQ(deframer.feed(next.data(), next.size(), sink), Deframer::Result::ok);
  ASSERT_EQ(sink.delivered.size(), 2u);
  EXPECT_EQ(sink.delivered[1].header.transaction, 3u);
}

TEST(WireMessageDeframer, BadStreamStaysBadUntilReset) {
  BufferPool pool;
  Deframer deframer(&pool);
  RecordingSink sink;
  const Bytes bad = wire(2, 0, 17, 0, 0);
  const Bytes good = wire(1, 0, 17, 0, 0);
  EXPECT_EQ(deframer.feed(bad.data(), bad.size(), sink), Deframer::Result::badStream);
  // After badStream the deframer ignores even a valid message until reset is called.
  EXPECT_EQ(deframer.feed(good.data(), good.size(), sink), Deframer::Result::badStream);
  EXPECT_TRUE(sink.delivered.empty());
  deframer.reset();
  EXPECT_EQ(deframer.feed(good.data(), good.size(), sink), Deframer::Result::ok);
  EXPECT_EQ(sink.delivered.size(), 1u);
}

TEST(WireMessageDeframer, ResetDropsAPartialMessage) {
  BufferPool pool;
  Deframer deframer(&pool);
  RecordingSink sink;
  const Bytes m = wire(1, 0, 19, 0, 2, text("{}"));
  // Seven bytes cover only part of the header, and they stay pending until reset discards them.
  // Feeding the whole message again then delivers it once.
  EXPECT_EQ(deframer.feed(m.data(), 7, sink), Deframer::Result::ok);
  EXPECT_EQ(deframer.pendingBytes(), 7u);
  deframer.reset();
  EXPECT_EQ(deframer.pendingBytes(), 0u);
  EXPECT_EQ(deframer.feed(m.data(), m.size(), sink), Deframer::Result::ok);
  ASSERT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(sink.delivered[0].payload, text("{}"));
}

}  // namespace
