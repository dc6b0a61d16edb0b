// The mDNS responder's records, announcement and answers, built without a socket (the
// namespace tests run it on the network).

#include "discovery/MdnsManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CapturingLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same big-endian field readers the DNS tests use, with no bounds check.
uint16_t at16(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }
uint32_t at32(const Bytes& b, size_t i) { return static_cast<uint32_t>(at16(b, i)) << 16 | at16(b, i + 2); }

// The record's data is copied out, and dataOffset keeps its place in the whole message. That way
// names inside the data that use compression pointers can still be resolved against the full
// message.
struct ParsedRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t recordClass = 0;
  uint32_t ttl = 0;
  Bytes data;
  size_t dataOffset = 0;
};

// counts holds the question, answer, authority and additional counts in header order.
struct ParsedMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t counts[4] = {};
  std::vector<std::string> questions;
  std::vector<ParsedRecord> records;  // answers, authorities and additionals in order
};

// A reader of whole messages for the assertions, over the responder's own name reader.
ParsedMessage parse(const Bytes& b) {
  // On any fault, parse returns what it has gathered so far: a message shorter than the header, a
  // name it cannot read, or fixed fields or data running past the end. Tests then fail on the
  // counts or sizes.
  ParsedMessage m;
  if (b.size() < 12) return m;
  m.id = at16(b, 0);
  m.flags = at16(b, 2);
  for (int i = 0; i < 4; ++i) m.counts[i] = at16(b, 4 + 2 * i);
  size_t at = 12;
  for (int i = 0; i < m.counts[0]; ++i) {
    std::string name;
    size_t next = 0;
    if (!Dns::readName(b.data(), b.size(), at, name, next)) return m;
    m.questions.push_back(name);
    // Type and class are skipped, not checked, since the tests compare question names only.
    at = next + 4;
  }
  // All three record sections are read as one run, so section membership is known only from
  // counts.
  const int records = m.counts[1] + m.counts[2] + m.counts[3];
  for (int i = 0; i < records; ++i) {
    ParsedRecord r;
    size_t next = 0;
    // Checking next + 10 keeps the four fixed-field reads below inside the message.
    if (!Dns::readName(b.data(), b.size(), at, r.name, next) || next + 10 > b.size()) return m;
    r.type = at16(b, next);
    r.recordClass = at16(b, next + 2);
    r.ttl = at32(b, next + 4);
    const uint16_t length = at16(b, next + 8);
    r.dataOffset = next + 10;
    if (r.dataOffset + length > b.size()) return m;
    r.data.assign(b.begin() + static_cast<long>(r.dataOffset), b.begin() + static_cast<long>(r.dataOffset + length));
    at = r.dataOffset + length;
    m.records.push_back(r);
  }
  return m;
}

// Decodes a name that starts skip bytes into a record's data. SRV passes 6 to step over priority,
// weight and port. readName's result is ignored, so a failed read yields whatever name holds.
std::string targetOf(const Bytes& message, const ParsedRecord& r, size_t skip = 0) {
  std::string name;
  size_t next = 0;
  Dns::readName(message.data(), message.size(), r.dataOffset + skip, name, next);
  return name;
}

class MdnsManagerTest : public ::testing::Test {
 protected:
  // Every test gets a fresh manager: host node1, the _zentrail service type, interface lo, port
  // 7443, TTL 120 and two TXT items. Tests may change these before calling buildRecords.
  MdnsManagerTest() {
    mdns_->setHostName("node1");
    mdns_->setServiceName("_zentrail._tcp.local.");
    mdns_->setInterfaceName("lo");
    mdns_->setPort(7443);
    mdns_->setTtl(120);
    mdns_->addTxtItem("ver", "1.264.9125");
    mdns_->addTxtItem("domain", "example");
  }

  // Defaults to class 1, so without the 0x8000 bit, and id 0. Tests pass 0x8001 and an id to ask
  // for a unicast reply.
  Dns::Question question(const std::string& name, uint16_t type, uint16_t cls = 1, uint16_t id = 0) {
    Dns::Question q;
    q.name = name;
    q.type = type;
    q.questionClass = cls;
    q.id = id;
    return q;
  }

  // Collects logged lines so tests can check warnings and errors with contains.
  CapturingLogger log_;
  RefPtr<MdnsManager> mdns_ = makeRef<MdnsManager>();
};

// buildRecords must run before announcement and the name getters. The announcement has id 0, flags
// 0x8400 and no questions. The PTR is its one answer and SRV, A and TXT are additionals. PTR keeps
// class 1 while SRV carries the 0x8001 cache-flush class.
TEST_F(MdnsManagerTest, AnnouncementCarriesPtrThenSrvATxt) {
  ASSERT_TRUE(mdns_->buildRecords());
  EXPECT_EQ(mdns_->instanceName(), "node1._zentrail._tcp.local.");
  EXPECT_EQ(mdns_->hostFqdn(), "node1.local.");
  const Bytes& b = mdns_->announcement();
  const ParsedMessage m = parse(b);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, 0x8400);
  EXPECT_EQ(m.counts[0], 0);
  EXPECT_EQ(m.counts[1], 1);
  EXPECT_EQ(m.counts[2], 0);
  EXPECT_EQ(m.counts[3], 3);  // the two TXT items are one record
  ASSERT_EQ(m.records.size(), 4u);
  EXPECT_EQ(m.records[0].name, "_zentrail._tcp.local.");
  EXPECT_EQ(m.records[0].type, Dns::kTypePtr);
  EXPECT_EQ(m.records[0].recordClass, 1);
  EXPECT_EQ(targetOf(b, m.records[0]), "node1._zentrail._tcp.local.");
  EXPECT_EQ(m.records[1].type, Dns::kTypeSrv);
  EXPECT_EQ(m.records[1].recordClass, 0x8001);
  // SRV data is priority, weight, port, then target, so the port sits at offset 4.
  EXPECT_EQ(at16(m.records[1].data, 4), 7443);
  EXPECT_EQ(targetOf(b, m.records[1], 6), "node1.local.");
  EXPECT_EQ(m.records[2].type, Dns::kTypeA);
  EXPECT_EQ(m.records[2].data, (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(m.records[3].type, Dns::kTypeTxt);
  // Each item is 14 bytes, so each length byte is 0x0e. The literal is split so the \x0e escape
  // does not swallow the hex digits 'd' and 'e' that follow.
  EXPECT_EQ(std::string(m.records[3].data.begin(), m.records[3].data.end()),
            std::string("\x0eve" "r=1.264.9125\x0e" "domain=example"));
  for (const ParsedRecord& r : m.records) EXPECT_EQ(r.ttl, 120u);
}

// answerType 0 means an empty reply is expected. A service-type PTR brings 3 additionals, an
// instance SRV 2 and a host A 1. TXT and AAAA questions, another case of the name and other hosts
// get nothing.
TEST_F(MdnsManagerTest, AnswersByNameAndType) {
  ASSERT_TRUE(mdns_->buildRecords());
  struct Case {
    const char* what;
    std::string name;
    uint16_t type;
    uint16_t answerType;  // 0: no answer
    size_t additionals;
  };
  const Case cases[] = {
      {"meta query", Dns::kServicesMetaName, Dns::kTypePtr, Dns::kTypePtr, 0},
      {"service type", "_zentrail._tcp.local.", Dns::kTypePtr, Dns::kTypePtr, 3},
      {"service type, any", "_zentrail._tcp.local.", Dns::kTypeAny, Dns::kTypePtr, 3},
      {"instance srv", "node1._zentrail._tcp.local.", Dns::kTypeSrv, Dns::kTypeSrv, 2},
      {"instance txt gets nothing", "node1._zentrail._tcp.local.", Dns::kTypeTxt, 0, 0},
      {"host a", "node1.local.", Dns::kTypeA, Dns::kTypeA, 1},
      {"host aaaa: no ipv6 address", "node1.local.", Dns::kTypeAaaa, 0, 0},
      {"names compare exactly", "NODE1.local.", Dns::kTypeA, 0, 0},
      {"someone else", "other.local.", Dns::kTypeA, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes answer = mdns_->buildAnswer(question(c.name, c.type), false);
    if (c.answerType == 0) {
      EXPECT_TRUE(answer.empty()) << c.what;
      continue;
    }
    const ParsedMessage m = parse(answer);
    EXPECT_EQ(m.flags, 0x8400) << c.what;
    EXPECT_EQ(m.counts[1], 1) << c.what;
    EXPECT_EQ(m.counts[3], c.additionals) << c.what;
    ASSERT_EQ(m.records.size(), 1 + c.additionals) << c.what;
    EXPECT_EQ(m.records[0].type, c.answerType) << c.what;
    // Every reply must stay within kMaxAnswerLength.
    EXPECT_LE(answer.size(), MdnsManager::kMaxAnswerLength) << c.what;
  }
}

// The top bit of class 0x8001 asks for a unicast reply. The reply echoes id 0x1234 and the
// question, and gives one PTR to the service type with TTL 10 and class 1.
TEST_F(MdnsManagerTest, UnicastMetaQueryGetsOnePtrWithTtlTen) {
  ASSERT_TRUE(mdns_->buildRecords());
  const Bytes answer = mdns_->buildAnswer(question(Dns::kServicesMetaName, Dns::kTypePtr, 0x8001, 0x1234), true);
  const ParsedMessage m = parse(answer);
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_EQ(m.counts[0], 1);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0], Dns::kServicesMetaName);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].type, Dns::kTypePtr);
  EXPECT_EQ(m.records[0].recordClass, 1);
  EXPECT_EQ(m.records[0].ttl, 10u);
  EXPECT_EQ(targetOf(answer, m.records[0]), "_zentrail._tcp.local.");
}

// Only the answer's TTL drops to 10. The additionals keep the fixture's 120 and class 1, even SRV,
// which the announcement sends as 0x8001.
TEST_F(MdnsManagerTest, UnicastAnswerHasTtlTenAndAdditionalsTheirOwn) {
  ASSERT_TRUE(mdns_->buildRecords());
  const Bytes answer = mdns_->buildAnswer(question("_zentrail._tcp.local.", Dns::kTypePtr, 0x8001, 7), true);
  const ParsedMessage m = parse(answer);
  EXPECT_EQ(m.id, 7);
  ASSERT_EQ(m.questions.size(), 1u);
  ASSERT_EQ(m.records.size(), 4u);
  EXPECT_EQ(m.records[0].type, Dns::kTypePtr);
  EXPECT_EQ(m.records[0].recordClass, 1);
  EXPECT_EQ(m.records[0].ttl, 10u);
  for (size_t i = 1; i < m.records.size(); ++i) {
    EXPECT_EQ(m.records[i].ttl, 120u) << "additional " << i;
    EXPECT_EQ(m.records[i].recordClass, 1) << "additional " << i;
  }
  // Multicast, the answer keeps its own TTL.
  const ParsedMessage multicast = parse(mdns_->buildAnswer(question("_zentrail._tcp.local.", Dns::kTypePtr), false));
  ASSERT_EQ(multicast.records.size(), 4u);
  EXPECT_EQ(multicast.records[0].ttl, 120u);
}

// A dotted host name contributes only its first label, both to the instance name and to the host
// name under ".local.", so the full dotted form gets no answer.
TEST_F(MdnsManagerTest, FullyQualifiedHostNameIsKnownByItsFirstLabel) {
  mdns_->setHostName("box.example.com");
  ASSERT_TRUE(mdns_->buildRecords());
  EXPECT_EQ(mdns_->instanceName(), "box._zentrail._tcp.local.");
  EXPECT_EQ(mdns_->hostFqdn(), "box.local.");
  const Bytes& b = mdns_->announcement();
  const ParsedMessage m = parse(b);
  ASSERT_EQ(m.records.size(), 4u);
  EXPECT_EQ(targetOf(b, m.records[0]), "box._zentrail._tcp.local.");
  EXPECT_EQ(m.records[1].name, "box._zentrail._tcp.local.");
  EXPECT_EQ(targetOf(b, m.records[1], 6), "box.local.");
  EXPECT_EQ(m.records[2].name, "box.local.");
  EXPECT_FALSE(mdns_->buildAnswer(question("box.local.", Dns::kTypeA), false).empty());
  EXPECT_TRUE(mdns_->buildAnswer(question("box.example.com.local.", Dns::kTypeA), false).empty());
}

// All questions of one message yield one reply that holds each record once. A record already given
// as an answer is not repeated as an additional, and unanswered questions add nothing. Each case
// runs both multicast and unicast.
TEST_F(MdnsManagerTest, QuestionsOfOneMessageGetOneReplyWithEachRecordOnce) {
  ASSERT_TRUE(mdns_->buildRecords());
  struct Case {
    const char* what;
    std::vector<Dns::Question> questions;
    std::vector<uint16_t> answerTypes;
    size_t additionals;
  };
  // 500 identical questions must collapse to one answer and one copy of the question.
  const std::vector<Dns::Question> repeats(500, question("_zentrail._tcp.local.", Dns::kTypePtr, 0x8001, 9));
  const Case cases[] = {
      {"500 copies of one question", repeats, {Dns::kTypePtr}, 3},
      {"ptr and any for one name",
       {question("_zentrail._tcp.local.", Dns::kTypePtr), question("_zentrail._tcp.local.", Dns::kTypeAny)},
       {Dns::kTypePtr},
       3},
      {"an answer is no additional too",
       {question("node1.local.", Dns::kTypeA), question("node1._zentrail._tcp.local.", Dns::kTypeSrv),
        question("node1.local.", Dns::kTypeAny)},
       {Dns::kTypeA, Dns::kTypeSrv},
       1},
      {"unanswered ones add nothing",
       {question("other.local.", Dns::kTypeA), question(Dns::kServicesMetaName, Dns::kTypePtr)},
       {Dns::kTypePtr},
       0},
  };
  for (const Case& c : cases) {
    for (const bool unicast : {false, true}) {
      const Bytes answer = mdns_->buildAnswer(c.questions, unicast);
      const ParsedMessage m = parse(answer);
      ASSERT_EQ(m.counts[1], c.answerTypes.size()) << c.what;
      EXPECT_EQ(m.counts[3], c.additionals) << c.what;
      ASSERT_EQ(m.records.size(), c.answerTypes.size() + c.additionals) << c.what;
      for (size_t i = 0; i < c.answerTypes.size(); ++i) EXPECT_EQ(m.records[i].type, c.answerTypes[i]) << c.what;
      // A unicast reply repeats the questions it answers, each distinct one once.
      EXPECT_LE(m.counts[0], unicast ? 3u : 0u) << c.what;
      if (unicast) {
        EXPECT_GE(m.counts[0], c.answerTypes.size()) << c.what;
      }
    }
  }
}

// The meta-query PTR has no TTL of its own, so the multicast answer gives it 60. The host A record
// keeps the fixture's 120 and class 1, plus one additional.
TEST_F(MdnsManagerTest, MulticastAnswerGivesRecordsWithoutTtlSixtySeconds) {
  ASSERT_TRUE(mdns_->buildRecords());
  const ParsedMessage meta = parse(mdns_->buildAnswer(question(Dns::kServicesMetaName, Dns::kTypeAny), false));
  ASSERT_EQ(meta.records.size(), 1u);
  EXPECT_EQ(meta.records[0].ttl, 60u);
  const ParsedMessage host = parse(mdns_->buildAnswer(question("node1.local.", Dns::kTypeA), false));
  ASSERT_EQ(host.records.size(), 2u);
  EXPECT_EQ(host.records[0].ttl, 120u);
  EXPECT_EQ(host.records[0].recordClass, 1);
}

TEST_F(MdnsManagerTest, LongLabelsAndTxtItemsAreCutWithAWarning) {
  // An 80-byte host name must be cut to a 63-byte label with a warning.
  mdns_->setHostName(std::string(80, 'n'));
  // "cfsha1=" plus 300 letters is 307 bytes, which is cut to 255 with the warning checked below.
  mdns_->addTxtItem("cfsha1", std::string(300, 'A'));
  ASSERT_TRUE(mdns_->buildRecords());
  EXPECT_EQ(mdns_->hostFqdn(), std::string(63, 'n') + ".local.");
  EXPECT_TRUE(log_.contains("W/MdnsManager: a label of the host name"));
  EXPECT_TRUE(log_.contains("W/MdnsManager: txt item 'cfsha1' is 307 bytes, longer than 255 - cut"));
  const ParsedMessage m = parse(mdns_->announcement());
  ASSERT_EQ(m.records.size(), 4u);
  const Bytes& txt = m.records[3].data;
  // Three character-strings whose length bytes add up exactly.
  size_t at = 0;
  int strings = 0;
  // Steps from length byte to length byte. Consistent lengths land exactly on the end, and a
  // wrapped length byte would not.
  while (at < txt.size()) {
    at += 1 + txt[at];
    ++strings;
  }
  EXPECT_EQ(at, txt.size());
  EXPECT_EQ(strings, 3);
}

TEST_F(MdnsManagerTest, AnnouncementOverItsLimitFailsTheStartAlone) {
  // Twelve items of about 204 bytes each add roughly 2450 bytes of TXT, past the 2048-byte limit.
  // So start fails, logs an error and leaves the manager unstarted.
  for (int i = 0; i < 12; ++i) mdns_->addTxtItem("k" + std::to_string(i), std::string(200, 'v'));
  EXPECT_FALSE(mdns_->start());
  EXPECT_FALSE(mdns_->isStarted());
  EXPECT_TRUE(log_.contains("E/MdnsManager: the mdns announcement of 'node1._zentrail._tcp.local.' does not fit in "
                            "2048 bytes - mdns is not started"));
}

}  // namespace
