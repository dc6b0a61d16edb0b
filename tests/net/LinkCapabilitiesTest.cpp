/*
 * Tests LinkCapabilities, the per-link state read from a far end's hello: capability negotiation
 * into flags, crypto types and names, stream-id privacy transforms, group restrictions, the stream
 * fan-out choice, and static matchers over a certificate descriptor. Each test builds a fresh
 * Link, whose LinkCapabilities is constructed with the address of the link's dummy field. Lines
 * logged about that link start with that address as a "{%p} " prefix, which withPrefix puts in
 * place of "{}" in expected text. A CapturingLogger in scope records the lines, so cases check
 * both the resulting state and exact log output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/LinkCapabilities.h"
#include "net/WireMessage.h"
#include "support/CapturingLogger.h"

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::CertificateSubjectElement;

namespace {

// The "{%p} " prefix the lines about `owner` start with.
std::string prefix(const void* owner) {
  char text[64];
  // 64 bytes leave room for any %p output plus the braces and the blank.
  std::snprintf(text, sizeof(text), "{%p} ", owner);
  return text;
}

// capabilities and p both use the address of dummy, so p is exactly the prefix the capabilities
// log under.
struct Link {
  int dummy = 0;
  LinkCapabilities capabilities{&dummy};
  std::string p = prefix(&dummy);
};

// ---- Capability negotiation ----

struct Flags {
  // The member order fixes the digit order of describe, e.g. "000111" means only
  // interDomainRouting, tokenBlocking and noMessageSigning are set.
  bool udpStreaming, peerRt, api, interDomainRouting, tokenBlocking, noMessageSigning;
};

Flags flagsOf(const LinkCapabilities& c) {
  return {c.supportsUdpStreaming(),       c.supportsPeerRt(),        c.supportsApi(),
          c.supportsInterDomainRouting(), c.supportsTokenBlocking(), c.wantsNoMessageSigning()};
}

// Renders the six flags as one string of '0' and '1', so a mismatch prints as a single readable
// comparison instead of six failures.
std::string describe(const Flags& f) {
  std::string s;
  for (bool b : {f.udpStreaming, f.peerRt, f.api, f.interDomainRouting, f.tokenBlocking, f.noMessageSigning})
    s += b ? '1' : '0';
  return s;
}

constexpr Flags kNoFlags = {false, false, false, false, false, false};

struct NegotiationCase {
  const char* name;
  const char* capabilities;  // JSON text of the "capabilities" value
  int32_t configuredCryptoType;
  Flags flags;
  // Numeric crypto types recorded from the names, e.g. {1} for sharedKeyAes256FullIv and {2, 3, 4}
  // for the other three names in the third row.
  std::set<int32_t> cryptoTypes;
  // Every distinct name as received, spelling kept, so "fancyThing" and "Fancy Thing" are two
  // entries while a repeated "peerRt" is one.
  std::set<std::string> names;
  std::vector<std::string> logLines;  // each expected exactly once, after the "{%p} " prefix
};

// Names match without regard to case, and udp streaming is set only when a received crypto type
// equals the configured one; otherwise an info line says it is ignored, though the crypto types
// are still recorded. Unknown names are kept with one warning each. Text, an object, null and an
// empty array all end with no flags, types or names and no log line.
const NegotiationCase kNegotiationCases[] = {
    {"udp streaming in capitals with matching crypto",
     R"(["UDPSTREAMING","sharedKeyAes256FullIv"])",
     etSharedKeyAes256FullIv,
     {true, false, false, false, false, false},
     {1},
     {"UDPSTREAMING", "sharedKeyAes256FullIv"},
     {"D/Connection: {} - far-end supports UDP streaming", "D/Connection: {} far-end supports etSharedKeyAes256FullIv"}},
    {"udp streaming without matching crypto",
     R"(["UDPSTREAMING","sharedKeyAes256FullIv"])",
     etSharedKeyChaCha20FullIv,
     kNoFlags,
     {1},
     {"UDPSTREAMING", "sharedKeyAes256FullIv"},
     {"I/Connection: {} far-end supports UDP streaming but has no matching crypto - ignoring UDP streaming "
      "capability"}},
    {"every crypto name in mixed case",
     R"(["sharedKeyChaCha20IdxIv","SHAREDKEYCHACHA20FULLIV","sharedkeyaes256idxiv","udpStreaming"])",
     etSharedKeyChaCha20IdxIv,
     {true, false, false, false, false, false},
     {2, 3, 4},
     {"sharedKeyChaCha20IdxIv", "SHAREDKEYCHACHA20FULLIV", "sharedkeyaes256idxiv", "udpStreaming"},
     {"D/Connection: {} far-end supports etSharedKeyChaCha20IdxIv",
      "D/Connection: {} far-end supports etSharedKeyChaCha20FullIv",
      "D/Connection: {} far-end supports etSharedKeyAes256IdxIv"}},
    {"capability names set their flags",
     R"(["peerRt","API","interdomainrouting1","TokenBlocking","noMessageSigning"])",
     etSharedKeyAes256FullIv,
     {false, true, true, true, true, true},
     {},
     {"peerRt", "API", "interdomainrouting1", "TokenBlocking", "noMessageSigning"},
     {"D/Connection: {} far-end supports peer roundtrip requests", "D/Connection: {} far-end supports api messages",
      "D/Connection: {} far-end supports inter-domain routing v1", "D/Connection: {} far-end supports token blocking",
      "D/Connection: {} far-end supports no message signing"}},
    {"unknown names are kept and warned, duplicates collapse",
     R"(["fancyThing","peerRt","peerRt","Fancy Thing"])",
     etSharedKeyAes256FullIv,
     {false, true, false, false, false, false},
     {},
     {"fancyThing", "peerRt", "Fancy Thing"},
     {"W/Connection: {} far-end supports unknown capability 'fancyThing'",
      "W/Connection: {} far-end supports unknown capability 'Fancy Thing'"}},
    {"one text instead of an array", R"("udpStreaming")", etSharedKeyAes256FullIv, kNoFlags, {}, {}, {}},
    {"an object", R"({"udpStreaming":true})", etSharedKeyAes256FullIv, kNoFlags, {}, {}, {}},
    {"absent key", "null", etSharedKeyAes256FullIv, kNoFlags, {}, {}, {}},
    {"empty array", "[]", etSharedKeyAes256FullIv, kNoFlags, {}, {}, {}},
};

// Replaces the first "{} " with the link's prefix; a line without the placeholder comes back
// unchanged.
std::string withPrefix(std::string line, const std::string& p) {
  const size_t at = line.find("{} ");
  if (at != std::string::npos) line.replace(at, 3, p);
  return line;
}

TEST(LinkCapabilitiesTest, NegotiationTable) {
  for (const NegotiationCase& c : kNegotiationCases) {
    CapturingLogger log;
    Link link;
    // Start from a state with everything set, so a case that sets nothing shows the reset.
    link.capabilities.negotiateCapabilities(
        nlohmann::json::parse(R"(["udpStreaming","peerRt","api","interDomainRouting1","tokenBlocking",)"
                              R"("noMessageSigning","sharedKeyAes256FullIv","other"])"),
        etSharedKeyAes256FullIv);
    // Confirms the start really has all six flags; the unknown "other" name adds no flag.
    ASSERT_EQ(describe(flagsOf(link.capabilities)), "111111");
    // Drops the setup's lines so only the case's own output is counted.
    log.clear();

    link.capabilities.negotiateCapabilities(nlohmann::json::parse(c.capabilities), c.configuredCryptoType);
    EXPECT_EQ(describe(flagsOf(link.capabilities)), describe(c.flags)) << c.name;
    EXPECT_EQ(link.capabilities.getCryptoTypes(), c.cryptoTypes) << c.name;
    EXPECT_EQ(link.capabilities.getCapabilities(), c.names) << c.name;
    // Each expected line must occur exactly once; on failure the whole captured log is printed.
    for (const std::string& line : c.logLines) {
      EXPECT_EQ(log.count(withPrefix(line, link.p)), 1u) << c.name << ": " << withPrefix(line, link.p) << "\n"
                                                         << testing::PrintToString(log.lines());
    }
    // Nothing else at warning level or above, and no unexpected info line.
    size_t expectedLoud = 0;
    // Lines are classed by their first character: any line not starting with 'D' counts as loud,
    // so loud counts must agree while extra 'D' lines are tolerated.
    for (const std::string& line : c.logLines) expectedLoud += line[0] != 'D';
    size_t loud = 0;
    for (const std::string& line : log.lines()) loud += line[0] != 'D';
    EXPECT_EQ(loud, expectedLoud) << c.name << "\n" << testing::PrintToString(log.lines());
  }
}

TEST(LinkCapabilitiesTest, ElementThatIsNotTextThrowsAndClears) {
  Link link;
  link.capabilities.negotiateCapabilities(nlohmann::json::parse(R"(["udpStreaming","sharedKeyAes256FullIv"])"),
                                          etSharedKeyAes256FullIv);
  ASSERT_TRUE(link.capabilities.supportsUdpStreaming());
  // Each input holds an element that is not a string, whether after a valid name or alone; the
  // call throws std::invalid_argument and leaves no flags, names or crypto types from the earlier
  // negotiation.
  for (const char* bad : {R"(["peerRt",5])", R"([null])", R"(["api",["x"]])", R"([{"a":"b"}])"}) {
    EXPECT_THROW(link.capabilities.negotiateCapabilities(nlohmann::json::parse(bad), etSharedKeyAes256FullIv),
                 std::invalid_argument)
        << bad;
    EXPECT_EQ(describe(flagsOf(link.capabilities)), "000000") << bad;
    EXPECT_TRUE(link.capabilities.getCapabilities().empty()) << bad;
    EXPECT_TRUE(link.capabilities.getCryptoTypes().empty()) << bad;
  }
}

TEST(LinkCapabilitiesTest, PartialResetsClearOnlyTheirPart) {
  Link link;
  const auto all = nlohmann::json::parse(
      R"(["udpStreaming","peerRt","api","interDomainRouting1","tokenBlocking","noMessageSigning","sharedKeyAes256FullIv"])");
  link.capabilities.negotiateCapabilities(all, etSharedKeyAes256FullIv);
  // Clears only udpStreaming, peerRt and api, keeping the other three flags and the crypto types.
  link.capabilities.clearClientHelloFlags();
  EXPECT_EQ(describe(flagsOf(link.capabilities)), "000111");
  EXPECT_EQ(link.capabilities.getCryptoTypes(), std::set<int32_t>{1});

  link.capabilities.negotiateCapabilities(all, etSharedKeyAes256FullIv);
  // Clears only the udp flag and the crypto types, so supportsCryptoType(1) turns false while all
  // 7 names stay.
  link.capabilities.resetUdpStreaming();
  EXPECT_EQ(describe(flagsOf(link.capabilities)), "011111");
  EXPECT_TRUE(link.capabilities.getCryptoTypes().empty());
  EXPECT_FALSE(link.capabilities.supportsCryptoType(1));
  EXPECT_EQ(link.capabilities.getCapabilities().size(), 7u);

  // Clears every flag and every name.
  link.capabilities.resetCapabilities();
  EXPECT_EQ(describe(flagsOf(link.capabilities)), "000000");
  EXPECT_TRUE(link.capabilities.getCapabilities().empty());
}

// A router task reads while the i/o thread negotiates hello after hello: every read
// of the names is the whole set of one hello.
TEST(LinkCapabilitiesTest, ReadersSeeOneNegotiationWhole) {
  Link link;
  const auto first = nlohmann::json::parse(R"(["peerRt","api","a1","a2"])");
  const auto second = nlohmann::json::parse(R"(["tokenBlocking","noMessageSigning","b1"])");
  const std::set<std::string> firstNames = {"peerRt", "api", "a1", "a2"};
  const std::set<std::string> secondNames = {"tokenBlocking", "noMessageSigning", "b1"};
  link.capabilities.negotiateCapabilities(first, etSharedKeyAes256FullIv);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  // A snapshot equal to neither full set would be a read taken in the middle of a negotiation.
  std::thread reader([&] {
    while (!done.load()) {
      const std::set<std::string> names = link.capabilities.getCapabilities();
      if (names != firstNames && names != secondNames) ++mixed;
    }
  });
  // 2000 alternating negotiations, starting with second because first is already applied, give the
  // reader many chances to overlap an update.
  for (int i = 0; i < 2000; ++i) {
    link.capabilities.negotiateCapabilities(i % 2 == 0 ? second : first, etSharedKeyAes256FullIv);
  }
  // done is set only after the writer loop, so the reader runs for its whole length.
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

// ---- Stream-ID privacy ----

CertificateDescriptor farEndDescriptor() {
  CertificateDescriptor d;
  d.certificatePem = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";
  d.publicKeyPem = "-----BEGIN PUBLIC KEY-----\nMFkwfake\n-----END PUBLIC KEY-----\n";
  d.subject = "/C=US/ST=Virginia/L=Reston/O=Example Corp/OU=Radio/CN=router1";
  d.issuer = "/C=DE/ST=Bayern/L=Munich/O=Example CA/OU=PKI/CN=Example Root";
  d.fingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
  d.serial = "01:02:03:04";
  // subjectElements carries a second OU entry absent from the subject text and no enterprise OID
  // element; the matcher test appends those.
  d.subjectElements = {{"C", "US"}, {"ST", "Virginia"}, {"L", "Reston"}, {"O", "Example Corp"},
                       {"OU", "Radio"}, {"CN", "router1"}, {"OU", "Second Unit"}};
  d.issuerElements = {{"C", "DE"}, {"ST", "Bayern"}, {"L", "Munich"}, {"O", "Example CA"},
                      {"OU", "PKI"}, {"CN", "Example Root"}};
  return d;
}

// Computed apart from this code, e.g. for type 3:
//   printf '%s' 'stream-42A7C2E19F04B85D36E1F0927C4B3DA58E/C=US/ST=Virginia/L=Reston/O=Example Corp/OU=Radio/CN=router1' |
//     sha256sum | tr a-f A-F
// (the stream id, the 32 salt characters, then the selected text of farEndDescriptor()).
constexpr const char* kIdAndSaltOnly = "5DB7F879CA698E2837D437131819918DDEC2F789F934A25FF1BB3D4F975A0C19";

// One expected upper-case hex SHA-256 per type, for id "stream-42" and farEndDescriptor(); types
// 19 and -1 share kIdAndSaltOnly, so an unknown type still rewrites the id and returns true.
const struct {
  int32_t type;
  const char* streamId;
} kPrivacyVectors[] = {
    {1, "4F5D2738337A597F9A69614D2C40A9C4CA5CD7FAAE93FCEE3035EA78D2D17816"},
    {2, "CD793C670C72026E30A30F0E0C8FB72CBFB802D9E0313B783EA47B6563C806B2"},
    {3, "FC1F7FB46F5DB00E15B854E63D43F80907D9D4CA043FE3E39DC905115852EC25"},
    {4, "079A30E1400B4FAE23A48E8A3AFCF1D29A998B8F4719C354CA5BB7819CCBE46D"},
    {5, "61BAD8042EDAB99654FA2CFAE7CF24BAD7F536CE043416A46433AD99EFFDD71C"},
    {6, "19F230D0426560E3AF75006450D818ED3F497D60B84FAFC15BD6BE3FEB8F7E7E"},
    {7, "11BD712B4130B8B266727A41B1D08BFB8262CE933082F2876086A8958290CF16"},
    {8, "7E35093392601A8FCFF863BE0BC8A0E526E27A3F6E26C04EC9E66238EFC510A2"},
    {9, "E0A359FBE173C84D6EBAA73B99E431F4397E07D4C3E40FE33E0D83C3D7A833D9"},
    {10, "0463FA7FDA947C886016D9E37B87042F95804F4767CB176FAC8D6745FAFCBCB1"},
    {11, "9F53CB4A620807802C2E28617799747C878019E107E8D80F24735DC2FD6DE81E"},
    {12, "3B16E1F77633E6940875397E36CF0138F456F40B212E1EE7BD8632860E8CF66D"},
    {13, "C0BCD7301C5D470AF95F48BEF4A0EC2C57D941239CC756079B049F07A87F087E"},
    {14, "6F11D126228854FB53EEDA1DB6A5F72E4F2C991A5A1AC1CC0EFF05E6428CA12A"},
    {15, "D48D1DC11BA3A0EA211685EE0AB015D6B47117261244048812591622044093ED"},
    {16, "082B2EC16B01D3ADA080635F955D8C5A0B334B7A4E5FB3DB12624DD7EC7FAEC3"},
    {17, "537C1B331F4B1AF03D7DDF2DF86460CAB4B15635DF75F8CBD7AA18069BC90D95"},
    {18, "8C6CF79FEEDF648846C7553881E0311531BA961BD9A7B655D67D6AD899E7DBAF"},
    {19, kIdAndSaltOnly},
    {-1, kIdAndSaltOnly},
};

TEST(StreamIdPrivacyTest, VectorsForEveryType) {
  const CertificateDescriptor farEnd = farEndDescriptor();
  for (const auto& v : kPrivacyVectors) {
    CapturingLogger log;
    Link link;
    std::string streamId = "stream-42";
    EXPECT_TRUE(link.capabilities.applyStreamIdPrivacy(v.type, farEnd, streamId)) << v.type;
    EXPECT_EQ(streamId, v.streamId) << "type " << v.type;
    // Types 1 to 18 log nothing; any other type logs the invalid privacyType error exactly once.
    const bool known = v.type >= 1 && v.type <= 18;
    EXPECT_EQ(log.count("E/Connection: " + link.p +
                        "Connection::applyStreamIdPrivacy - invalid stream transform privacyType"),
              known ? 0u : 1u)
        << v.type;
  }
}

// Type 0 is the one value that leaves the id unchanged and logs nothing, unlike the unknown types
// above.
TEST(StreamIdPrivacyTest, TypeZeroLeavesTheIdAlone) {
  CapturingLogger log;
  Link link;
  std::string streamId = "stream-42";
  EXPECT_TRUE(link.capabilities.applyStreamIdPrivacy(0, farEndDescriptor(), streamId));
  EXPECT_EQ(streamId, "stream-42");
  EXPECT_TRUE(log.lines().empty());
}

TEST(StreamIdPrivacyTest, MissingElementFeedsNothing) {
  CertificateDescriptor farEnd;
  farEnd.subject = "/O=NoCommonName";
  farEnd.subjectElements = {{"O", "NoCommonName"}};
  Link link;
  std::string streamId = "stream-42";
  // With only an O element, type 12 yields kIdAndSaltOnly: the absent element adds no text and the
  // call still returns true.
  EXPECT_TRUE(link.capabilities.applyStreamIdPrivacy(12, farEnd, streamId));
  EXPECT_EQ(streamId, kIdAndSaltOnly);
}

TEST(StreamIdPrivacyTest, SubjectOfOneCommonName) {
  // printf '%s' 'sA7C2E19F04B85D36E1F0927C4B3DA58E/CN=a' | sha256sum
  CertificateDescriptor farEnd;
  // subjectElements stays empty, so type 3 takes its text from the subject string alone.
  farEnd.subject = "/CN=a";
  Link link;
  std::string streamId = "s";
  EXPECT_TRUE(link.capabilities.applyStreamIdPrivacy(3, farEnd, streamId));
  EXPECT_EQ(streamId, "4838F3BD4FD0741431EBD133855FB383535B88766B531E38F314E663A22EE28A");
}

// ---- Group restrictions ----

struct RestrictionCase {
  const char* groupRestrictions;
  // Whether readGroupRestrictions returns true.
  bool readable;
  // Stored type after the read; 0 whenever the input cannot be read.
  int32_t type;
  std::set<std::string> groups;
  std::set<std::string> allowed;  // of "A", "a", "B"
  const char* logLine;            // after "{%p} ", or null
};

// Each unreadable input logs this one error, whatever part of it is wrong.
const char* const kUnreadable = "E/Connection: {} groupRestrictions.elements cannot be converted to a set";

// Type 1 allows only the listed groups and type 2 all groups but them, matched with case ("A" is
// not "a"); types 0 and 7 and type 2 with no elements allow all. Type 1 with no elements allows
// none and warns, and type 0 with elements drops them and warns. A type 1.0 reads as 1; a missing,
// text or boolean type, missing or non-array elements, a non-string element or a non-object input
// fail and leave no restrictions.
const RestrictionCase kRestrictionCases[] = {
    {R"({"type":1,"elements":["A"]})", true, 1, {"A"}, {"A"}, nullptr},
    {R"({"type":2,"elements":["A"]})", true, 2, {"A"}, {"a", "B"}, nullptr},
    {R"({"type":1,"elements":["A","B","A"]})", true, 1, {"A", "B"}, {"A", "B"}, nullptr},
    {R"({"type":0,"elements":[]})", true, 0, {}, {"A", "a", "B"}, nullptr},
    {R"({"type":7,"elements":["A"]})", true, 7, {"A"}, {"A", "a", "B"}, nullptr},
    {R"({"type":1.0,"elements":["A"]})", true, 1, {"A"}, {"A"}, nullptr},
    {R"({"type":1,"elements":[]})", true, 1, {}, {},
     "W/Connection: {} far-end passed on a whitelisted group restriction with no elements - no groups will be allowed"},
    {R"({"type":2,"elements":[]})", true, 2, {}, {"A", "a", "B"}, nullptr},
    {R"({"type":0,"elements":["A"]})", true, 0, {}, {"A", "a", "B"},
     "W/Connection: {} far-end passed on group restrictions with no type - ignoring"},
    {R"({"elements":["A"]})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"({"type":"1","elements":["A"]})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"({"type":true,"elements":["A"]})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"({"type":1})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"({"type":1,"elements":"A"})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"({"type":1,"elements":["A",5]})", false, 0, {}, {"A", "a", "B"}, kUnreadable},
    {R"([1,["A"]])", false, 0, {}, {"A", "a", "B"}, kUnreadable},
};

TEST(GroupRestrictionsTest, RestrictionTable) {
  for (const RestrictionCase& c : kRestrictionCases) {
    CapturingLogger log;
    Link link;
    // An earlier hello's restrictions never survive a new read.
    link.capabilities.readGroupRestrictions(nlohmann::json::parse(R"({"type":2,"elements":["a","B"]})"));
    log.clear();

    EXPECT_EQ(link.capabilities.readGroupRestrictions(nlohmann::json::parse(c.groupRestrictions)), c.readable)
        << c.groupRestrictions;
    EXPECT_EQ(link.capabilities.groupRestrictionType(), c.type) << c.groupRestrictions;
    EXPECT_EQ(link.capabilities.restrictedGroups(), c.groups) << c.groupRestrictions;
    // Each probe group is checked against the row's allowed set.
    for (const char* group : {"A", "a", "B"}) {
      EXPECT_EQ(link.capabilities.isGroupAllowed(group), c.allowed.count(group) != 0)
          << c.groupRestrictions << " group " << group;
    }
    // An empty or null name is never allowed, even with no restrictions at all.
    EXPECT_FALSE(link.capabilities.isGroupAllowed("")) << c.groupRestrictions;
    EXPECT_FALSE(link.capabilities.isGroupAllowed(static_cast<const char*>(nullptr))) << c.groupRestrictions;
    if (c.logLine != nullptr) {
      EXPECT_EQ(log.count(withPrefix(c.logLine, link.p)), 1u) << c.groupRestrictions << "\n"
                                                               << testing::PrintToString(log.lines());
    }
    // A read logs exactly the expected line or nothing; no row produces more than one line.
    EXPECT_EQ(log.lines().size(), c.logLine != nullptr ? 1u : 0u) << testing::PrintToString(log.lines());
  }
}

// A fresh link and one after clearGroupRestrictions both allow any group, and clearing sets the
// type back to 0.
TEST(GroupRestrictionsTest, NoRestrictionsByDefaultAndAfterClear) {
  Link link;
  EXPECT_TRUE(link.capabilities.isGroupAllowed(std::string("any")));
  link.capabilities.readGroupRestrictions(nlohmann::json::parse(R"({"type":1,"elements":["A"]})"));
  EXPECT_FALSE(link.capabilities.isGroupAllowed(std::string("any")));
  link.capabilities.clearGroupRestrictions();
  EXPECT_TRUE(link.capabilities.isGroupAllowed(std::string("any")));
  EXPECT_EQ(link.capabilities.groupRestrictionType(), 0);
}

// ---- Fan-out mode ----

TEST(StreamFanOutModeTest, LogsTheChoiceAndEachChangeOnce) {
  CapturingLogger log;
  Link link;
  EXPECT_FALSE(link.capabilities.streamFanOutChosen());
  link.capabilities.setStreamFanOutMode(true, 42);
  // The same mode set twice logs only once.
  link.capabilities.setStreamFanOutMode(true, 42);
  EXPECT_TRUE(link.capabilities.streamFanOutChosen());
  EXPECT_TRUE(link.capabilities.streamFanOutUsesUdp());
  // Changing the mode logs a switch line naming both modes.
  link.capabilities.setStreamFanOutMode(false, 42);
  EXPECT_FALSE(link.capabilities.streamFanOutUsesUdp());
  link.capabilities.clearStreamFanOutChoice();
  // After clearStreamFanOutChoice the next choice is logged as a new choice, not as a switch.
  link.capabilities.setStreamFanOutMode(false, 42);
  // The exact ordered list proves the repeated call logged nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "I/Connection: " + link.p + "stream fan-out for ci=42 using UDP (SKU)",
                "I/Connection: " + link.p +
                    "stream fan-out for ci=42 switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)",
                "I/Connection: " + link.p + "stream fan-out for ci=42 using TCP (multiplexed forwardStreamMessage)",
            }));
}

// ---- Far-end identity matchers ----

TEST(FarEndMatchersTest, EachHandsItsTextAndThePatternToTheSearch) {
  CertificateDescriptor farEnd = farEndDescriptor();
  farEnd.subjectElements.push_back({LinkCapabilities::kEnterpriseOid, "first-oid"});
  // Two enterprise OID elements are appended; the matcher searches only the first, "first-oid".
  farEnd.subjectElements.push_back({LinkCapabilities::kEnterpriseOid, "second-oid"});

  std::vector<std::pair<std::string, std::string>> calls;
  bool answer = true;
  // Records each call and returns the answer currently set, so a matcher's result must come
  // straight from the search.
  LinkCapabilities::ContentSearch search = [&](const std::string& text, const std::string& pattern) {
    calls.emplace_back(text, pattern);
    return answer;
  };

  // Each static matcher paired with the text it must hand to the search.
  const struct {
    bool (*matcher)(const CertificateDescriptor&, const std::string&, const LinkCapabilities::ContentSearch&);
    std::string text;
  } kMatchers[] = {
      {&LinkCapabilities::farEndSubjectMatches, farEnd.subject},
      {&LinkCapabilities::farEndIssuerMatches, farEnd.issuer},
      {&LinkCapabilities::farEndSerialMatches, farEnd.serial},
      {&LinkCapabilities::farEndFingerprintMatches, farEnd.fingerprint},
      {&LinkCapabilities::farEndEnterpriseOidMatches, "first-oid"},
  };
  for (const auto& m : kMatchers) {
    for (bool result : {true, false}) {
      calls.clear();
      answer = result;
      EXPECT_EQ(m.matcher(farEnd, "^pat.*$", search), result) << m.text;
      // Exactly one search per match, with the descriptor text first and the pattern second.
      ASSERT_EQ(calls.size(), 1u) << m.text;
      EXPECT_EQ(calls[0].first, m.text);
      EXPECT_EQ(calls[0].second, "^pat.*$");
    }
    // An empty ContentSearch makes every matcher answer false.
    EXPECT_FALSE(m.matcher(farEnd, "x", LinkCapabilities::ContentSearch())) << m.text;
  }
}

TEST(FarEndMatchersTest, NoEnterpriseElementAnswersFalseWithoutSearching) {
  int searches = 0;
  LinkCapabilities::ContentSearch search = [&](const std::string&, const std::string&) {
    ++searches;
    return true;
  };
  // With no enterprise OID element the answer is false and the search, which would match anything,
  // is never called.
  EXPECT_FALSE(LinkCapabilities::farEndEnterpriseOidMatches(farEndDescriptor(), ".*", search));
  EXPECT_EQ(searches, 0);
}

}  // namespace
