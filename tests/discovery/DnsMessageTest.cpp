// The mDNS responder's DNS writer and reader: name compression, class and TTL rules,
// TXT items, and a reader that ends quietly on loops, overruns and other faults.

#include "discovery/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian 16-bit field at offset i, high byte first, so the bytes C0 00 give 0xC000.
// Nothing checks bounds, so i + 1 must lie inside b.
uint16_t at16(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }
// Joins two 16-bit reads, the first as the high half, to get the 32-bit TTL field of a record.
uint32_t at32(const Bytes& b, size_t i) { return static_cast<uint32_t>(at16(b, i)) << 16 | at16(b, i + 2); }

// Builds the 12-byte header with id, flags and the question count, all big-endian, and zero
// answer, authority and additional counts. This lets the reader tests hand-craft questions only.
Bytes header(uint16_t id, uint16_t flags, uint16_t questions) {
  return Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags), static_cast<uint8_t>(questions >> 8), static_cast<uint8_t>(questions),
               0, 0, 0, 0, 0, 0};
}

void append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }

// Writes a name with no compression: each label from Dns::splitLabels gets a length byte, and a
// zero root byte ends the name. For example, "x.local." becomes 01 'x' 05 'local' 00, which is 9
// bytes.
void appendName(Bytes& b, const std::string& name) {
  for (const std::string& label : Dns::splitLabels(name)) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
}

// A question is its uncompressed name followed by type and class as two big-endian 16-bit fields,
// so each question adds the name's length plus 4 bytes.
void appendQuestion(Bytes& b, const std::string& name, uint16_t type, uint16_t cls) {
  appendName(b, name);
  append(b, {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(cls >> 8),
             static_cast<uint8_t>(cls)});
}

// The first write takes 27 bytes: host 5, _zentrail 10, _tcp 5, local 6, root 1. The second name
// differs only by the missing trailing dot and still matches. It becomes the 2-byte pointer
// 0xC000, where the top two bits mark a pointer and the low 14 bits give offset 0.
TEST(DnsWriter, NameWrittenTwiceIsAPointerTheSecondTime) {
  Dns::DnsWriter writer(512);
  ASSERT_TRUE(writer.writeName("host._zentrail._tcp.local."));
  const size_t first = writer.bytes().size();
  ASSERT_TRUE(writer.writeName("host._zentrail._tcp.local"));
  ASSERT_EQ(writer.bytes().size(), first + 2);
  EXPECT_EQ(at16(writer.bytes(), first), 0xC000);

  // A name sharing only its tail: its own first label, then a pointer to the tail.
  const size_t before = writer.bytes().size();
  ASSERT_TRUE(writer.writeName("other._tcp.local."));
  // The 8 bytes are the length byte, the five letters of "other", and a 2-byte pointer.
  ASSERT_EQ(writer.bytes().size(), before + 1 + 5 + 2);
  // The pointer comes after the 1 + 5 bytes of the "other" label.
  const uint16_t pointer = at16(writer.bytes(), before + 6);
  std::string decoded;
  size_t next = 0;
  // Masking with 0x3FFF drops the two pointer bits and leaves offset 15, where the "_tcp" label of
  // the first name begins (host 0..4, _zentrail 5..14).
  ASSERT_TRUE(Dns::readName(writer.bytes().data(), writer.bytes().size(), pointer & 0x3FFF, decoded, next));
  EXPECT_EQ(decoded, "_tcp.local.");
  // Read from its own start, the name follows its label and then the pointer, and comes out whole.
  ASSERT_TRUE(Dns::readName(writer.bytes().data(), writer.bytes().size(), before, decoded, next));
  EXPECT_EQ(decoded, "other._tcp.local.");
}

// Matching is byte for byte and so case-sensitive. "A" does not match "a", so it is written as 2
// bytes, and only "local" becomes a 2-byte pointer.
TEST(DnsWriter, CompressionComparesBytesExactly) {
  Dns::DnsWriter writer(512);
  ASSERT_TRUE(writer.writeName("a.local."));
  const size_t first = writer.bytes().size();
  ASSERT_TRUE(writer.writeName("A.local."));
  // "A" is written out; only "local" is shared.
  EXPECT_EQ(writer.bytes().size(), first + 2 + 2);
}

// Each case passes a record's own class and TTL, plus a message-wide class and TTL, to
// writeRecord. A record TTL of 0 takes the message's, and a message TTL of 0 wins over the
// record's. A non-zero record class is kept. PTR loses the 0x8000 cache-flush bit, and 0xFFFF is
// reduced to 0x8001.
TEST(DnsWriter, ClassAndTtlRules) {
  struct Case {
    const char* what;
    uint16_t type;
    uint16_t recordClass;
    uint32_t recordTtl;
    uint16_t messageClass;
    uint32_t messageTtl;
    uint16_t wantClass;
    uint32_t wantTtl;
  };
  const Case cases[] = {
      {"own ttl kept", Dns::kTypeA, 0, 120, 0x8001, 60, 0x8001, 120},
      {"no own ttl takes the message's", Dns::kTypeA, 0, 0, 1, 60, 1, 60},
      {"message ttl 0 wins", Dns::kTypeSrv, 0, 120, 1, 0, 1, 0},
      {"ptr never cache-flush", Dns::kTypePtr, 0, 120, 0x8001, 120, 1, 120},
      {"class reduced to 0x8001", Dns::kTypeTxt, 0, 5, 0xFFFF, 10, 0x8001, 5},
      {"own class kept", Dns::kTypeA, 0x8001, 5, 1, 10, 0x8001, 5},
  };
  for (const Case& c : cases) {
    Dns::Record record;
    record.name = "x.local.";
    record.type = c.type;
    record.recordClass = c.recordClass;
    record.ttl = c.recordTtl;
    record.target = "y.local.";
    Dns::DnsWriter writer(512);
    ASSERT_TRUE(writer.writeRecord(record, c.messageClass, c.messageTtl)) << c.what;
    const Bytes& b = writer.bytes();
    // "x.local." is written uncompressed in 9 bytes. So the type is at 9, class at 11, TTL at 13,
    // data length at 17, and the data starts at 19.
    const size_t fixed = 1 + 1 + 1 + 5 + 1;  // "x" "local" root
    EXPECT_EQ(at16(b, fixed), c.type) << c.what;
    EXPECT_EQ(at16(b, fixed + 2), c.wantClass) << c.what;
    EXPECT_EQ(at32(b, fixed + 4), c.wantTtl) << c.what;
    // The data-length field must equal the bytes left after the 10 fixed bytes, whatever form the
    // target "y.local." takes.
    EXPECT_EQ(at16(b, fixed + 8), b.size() - fixed - 10) << c.what;
  }
}

// Each item becomes one length-prefixed "key=value" string inside a single TXT record. "ver=1.2"
// takes 7 + 1 = 8 bytes and "domain=d" takes 8 + 1 = 9. "long=" plus 300 letters is 305 bytes, so
// it is cut to 255 and takes 256.
TEST(DnsWriter, TxtItemsFormOneRecordAndLongItemsAreCut) {
  Dns::Record record;
  record.name = "i.local.";
  record.type = Dns::kTypeTxt;
  record.txt = {{"ver", "1.2"}, {"domain", "d"}, {"long", std::string(300, 'v')}};
  Dns::DnsWriter writer(1024);
  ASSERT_TRUE(writer.writeRecord(record, 1, 60));
  const Bytes& b = writer.bytes();
  // The data offset is the 9-byte name plus the 10 fixed fields, which gives 19.
  const size_t data = 1 + 1 + 1 + 5 + 1 + 10;
  EXPECT_EQ(at16(b, data - 2), 8 + 9 + 256);
  EXPECT_EQ(std::string(b.begin() + data, b.begin() + data + 8), std::string("\x07ver=1.2"));
  EXPECT_EQ(std::string(b.begin() + data + 8, b.begin() + data + 17), std::string("\x08" "domain=d"));
  // Written uncut, a length of 305 would wrap in one byte to 49 and misframe every string after
  // it.
  EXPECT_EQ(b[data + 17], 255);  // never a corrupt length byte
  EXPECT_EQ(b.size(), data + 8 + 9 + 256);
}

// A 70-byte label is cut to 63, the largest value whose length byte leaves the two high bits
// clear. Reading it back gives 63 'h' characters.
TEST(DnsWriter, LongLabelIsCutAtSixtyThree) {
  Dns::DnsWriter writer(512);
  ASSERT_TRUE(writer.writeName(std::string(70, 'h') + ".local."));
  EXPECT_EQ(writer.bytes()[0], 63);
  std::string decoded;
  size_t next = 0;
  ASSERT_TRUE(Dns::readName(writer.bytes().data(), writer.bytes().size(), 0, decoded, next));
  EXPECT_EQ(decoded, std::string(63, 'h') + ".local.");
}

// The 12-byte header fits in the 20-byte limit. The name needs 1 + 18 + 1 + 5 + 1 = 26 more bytes,
// so it fails. The failure sticks: ok() stays false and even a later header write is refused.
TEST(DnsWriter, MessageThatDoesNotFitFails) {
  Dns::DnsWriter writer(20);
  EXPECT_TRUE(writer.writeHeader(0, 0x8400, 0, 1, 0, 0));
  EXPECT_FALSE(writer.writeName("a-rather-long-name.local."));
  EXPECT_FALSE(writer.ok());
  EXPECT_FALSE(writer.writeHeader(0, 0, 0, 0, 0, 0));
}

// Each message claims one question whose name is broken. readQuestions must return nothing,
// without reading past the end or looping.
TEST(DnsReader, MalformedNamesEndQuietly) {
  struct Case {
    const char* what;
    Bytes message;
  };
  Bytes loop = header(1, 0, 1);
  // Offset 12 is the first byte after the header, so the pointer names itself.
  append(loop, {0xC0, 12});  // a pointer to itself
  Bytes pingPong = header(1, 0, 1);
  // The pointer at 12 leads to 14 and the one at 14 leads back to 12.
  append(pingPong, {0xC0, 14, 0xC0, 12});
  Bytes overrun = header(1, 0, 1);
  append(overrun, {10, 'a', 'b'});
  Bytes pointerPast = header(1, 0, 1);
  // 0xC3FF encodes offset 0x3FF, far past the 14-byte message.
  append(pointerPast, {0xC3, 0xFF});
  Bytes manyLabels = header(1, 0, 1);
  // 65 one-letter labels are one more than the 64 the reader accepts.
  for (int i = 0; i < 65; ++i) append(manyLabels, {1, 'a'});
  append(manyLabels, {0, 0, 1, 0, 1});
  Bytes noType = header(1, 0, 1);
  appendName(noType, "x.local.");
  append(noType, {0, 1});
  Bytes reservedLabel = header(1, 0, 1);
  // A length byte of 0x40 has its high bits set to 01, which is neither a label nor a pointer.
  append(reservedLabel, {0x40, 'a', 0, 0, 1, 0, 1});
  const Case cases[] = {
      {"pointer loop", loop},
      {"two pointers chasing each other", pingPong},
      {"label past the end", overrun},
      {"pointer past the end", pointerPast},
      {"more than 64 labels", manyLabels},
      {"type and class cut off", noType},
      {"reserved label kind", reservedLabel},
      {"shorter than the header", Bytes{0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Dns::readQuestions(c.message.data(), c.message.size()).empty()) << c.what;
  }
}

// The first two questions parse, and a fault in the third keeps them rather than dropping the
// message. Each question carries the header id 7.
TEST(DnsReader, QuestionsBeforeAFaultAreKept) {
  Bytes message = header(7, 0, 3);
  appendQuestion(message, "_zentrail._tcp.local.", Dns::kTypePtr, 1);
  appendQuestion(message, "host.local.", Dns::kTypeA, 0x8001);
  // At this point message.size() is the offset where the pointer itself will sit, 54, so the third
  // name points to itself.
  append(message, {0xC0, static_cast<uint8_t>(message.size())});  // the third loops
  const std::vector<Dns::Question> questions = Dns::readQuestions(message.data(), message.size());
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].name, "_zentrail._tcp.local.");
  EXPECT_EQ(questions[0].type, Dns::kTypePtr);
  EXPECT_EQ(questions[0].id, 7);
  EXPECT_EQ(questions[1].name, "host.local.");
  EXPECT_EQ(questions[1].questionClass, 0x8001);
}

// Class 3 in the first question stops the reading, and even the later class-1 question is not
// returned.
TEST(DnsReader, ChaosClassEndsTheQuestions) {
  Bytes message = header(0, 0, 2);
  appendQuestion(message, "host.local.", Dns::kTypeA, 3);
  appendQuestion(message, "host.local.", Dns::kTypeA, 1);
  EXPECT_TRUE(Dns::readQuestions(message.data(), message.size()).empty());
}

// Flags 0x8400 mark a response. There, the services meta-query name is passed over even in this
// mixed-case spelling. In a query with flags 0, the same question is kept.
TEST(DnsReader, MetaQueryInAnAnswerIsPassedOver) {
  Bytes message = header(0, 0x8400, 2);
  appendQuestion(message, "_Services._DNS-SD._udp.local.", Dns::kTypePtr, 1);
  appendQuestion(message, "host.local.", Dns::kTypeA, 1);
  const std::vector<Dns::Question> questions = Dns::readQuestions(message.data(), message.size());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].name, "host.local.");

  Bytes query = header(0, 0, 1);
  appendQuestion(query, "_services._dns-sd._udp.local.", Dns::kTypePtr, 1);
  EXPECT_EQ(Dns::readQuestions(query.data(), query.size()).size(), 1u);
}

TEST(DnsReader, CompressedQuestionNameIsFollowed) {
  Bytes message = header(0, 0, 2);
  appendQuestion(message, "host.local.", Dns::kTypeA, 1);
  // The second name is a pointer to offset 12, the first question's name. Type 28 is read as
  // kTypeAaaa.
  append(message, {0xC0, 12, 0, 28, 0, 1});
  const std::vector<Dns::Question> questions = Dns::readQuestions(message.data(), message.size());
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1].name, "host.local.");
  EXPECT_EQ(questions[1].type, Dns::kTypeAaaa);
}

// Every prefix of a valid message, and every byte flipped, is read without fault.
TEST(DnsReader, CrashCorpusOfCutAndFlippedMessages) {
  // The pointer 0xC0 17 points just past the "host" label, so the second question asks type 16 of
  // "_zentrail._tcp.local.".
  Bytes message = header(3, 0, 2);
  appendQuestion(message, "host._zentrail._tcp.local.", Dns::kTypeSrv, 0x8001);
  append(message, {0xC0, 17, 0, 16, 0, 1});
  // Every truncated length from 0 up to the full size is fed in. Passing means only that nothing
  // faults, since no result is checked.
  for (size_t n = 0; n <= message.size(); ++n) (void)Dns::readQuestions(message.data(), n);
  for (size_t i = 0; i < message.size(); ++i) {
    // These values cover a root byte, the largest label length, and two bytes whose high bits
    // start a pointer, placed at every offset in turn.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x3F}, uint8_t{0xC0}, uint8_t{0xFF}}) {
      Bytes mutated = message;
      mutated[i] = value;
      (void)Dns::readQuestions(mutated.data(), mutated.size());
    }
  }
}

}  // namespace
