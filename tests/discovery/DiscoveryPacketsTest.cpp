// Tables of crafted datagrams for the discovery parsers: SAP/SDP adverts (header flags,
// short packets, payload type, digests computed here with OpenSSL), SSDP NOTIFY
// announcements and Cistech gv1 packets; and a crash corpus of each parser.

#include "discovery/DiscoveryPackets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "shared/Crypto/Digester.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace DiscoveryPackets;

// Put in front of the lines before hashing when the test signs an advert.
constexpr const char* kSalt = "{3f9a2c61-7e04-4b8d-b2a5-91c0d6e7f418}";

// SHA-256 in upper-case hexadecimal, straight from OpenSSL.
std::string sha256Hex(const std::string& text) {
  // EVP_MAX_MD_SIZE holds any digest; EVP_Digest stores the real length, 32 bytes for SHA-256, in
  // length.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Upper-case digits, since the parser is expected to refuse a lower-case digest.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// An advert of the lines, signed the way a router signs it unless a digest is given.
std::string signedText(const std::vector<std::string>& lines, const char* digest = nullptr) {
  // The digest covers the salt followed by the lines joined without line ends, while the text
  // carries each line ending in CRLF. A given digest replaces the computed one, and the digest
  // line always comes last.
  std::string salted = kSalt;
  std::string text;
  for (const std::string& line : lines) {
    salted += line;
    text += line + "\r\n";
  }
  text += "a=ombreldigest:" + (digest != nullptr ? std::string(digest) : sha256Hex(salted)) + "\r\n";
  return text;
}

Bytes datagram(const std::string& text, uint8_t flags = 0x20, uint8_t authLength = 0, uint16_t hash = 0x1234,
               const char* payloadType = kSapPayloadType) {
  std::string all{static_cast<char>(flags), 0x5A, static_cast<char>(authLength), static_cast<char>(hash >> 8),
                  static_cast<char>(hash & 0xFF), 127, 0, 0, 1};
  // strlen + 1 also copies the terminating NUL, which separates the payload type from the text.
  all.append(payloadType, std::strlen(payloadType) + 1);
  all += text;
  return Bytes(all.begin(), all.end());
}

// Besides the group, the lines carry a t= line, the node and a tool line, which a valid advert may
// contain.
const std::vector<std::string> kValidLines{"a=ombrelgroup:g1 3 239.1.1.1 5000", "t=0 0", "a=ombrelnode:node-a",
                                           "a=tool:Zentrail 1.0"};

TEST(SapAdvert, ValidAdvertSignedByTheTestIsAccepted) {
  CapturingLogger log;
  const Bytes b = datagram(signedText(kValidLines));
  std::optional<SapAdvert> advert = parseSapAdvert(b.data(), b.size(), nullptr);
  ASSERT_TRUE(advert.has_value()) << ::testing::PrintToString(log.lines());
  // The node and the group id are both read back in upper case.
  EXPECT_EQ(advert->node, "NODE-A");
  ASSERT_EQ(advert->groups.size(), 1u);
  const SapGroupAdvert& g = advert->groups[0];
  EXPECT_EQ(g.id, "G1");
  EXPECT_EQ(g.type, 3);
  EXPECT_EQ(g.rxAddress, "239.1.1.1");
  EXPECT_EQ(g.rxPort, 5000);
  EXPECT_EQ(g.txAddress, "239.1.1.1");
  EXPECT_EQ(g.txPort, 5000);
}

TEST(SapAdvert, RefusedDatagrams) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* warning;  // null: dropped without a word
  };
  const std::string good = signedText(kValidLines);
  // A header of full length with nothing after it.
  Bytes nineBytes = datagram("");
  nineBytes.resize(9);
  const std::string noNode = signedText({"a=ombrelgroup:g1 3 239.1.1.1 5000", "t=0 0"});
  std::string salted = kSalt;
  for (const std::string& line : kValidLines) salted += line;
  std::string lowerDigest = sha256Hex(salted);
  for (char& c : lowerDigest) c = static_cast<char>(std::tolower(c));
  // Each header case departs from the accepted defaults in one flag bit or one field only, so each
  // warning names the check that refused it.
  const Case cases[] = {
      {"8 bytes", Bytes(8, 0x20), "inbound sap packet is too small"},
      {"9 bytes with a valid header", nineBytes, "inbound sap packet failed size check #1"},
      {"version 2", datagram(good, 0x40), "invalid or unsupported version"},
      {"address type", datagram(good, 0x24), "invalid or unsupported address type"},
      {"reserved", datagram(good, 0x22), "invalid or unsupported 'reserved' field"},
      {"message type", datagram(good, 0x21), "invalid or unsupported 'messageType' field"},
      {"encrypted", datagram(good, 0x30), "invalid or unsupported 'encrypted' field"},
      {"compressed", datagram(good, 0x28), "invalid or unsupported 'compressed' field"},
      {"authentication", datagram(good, 0x20, 1), "invalid or unsupported 'auth_len' field"},
      {"hash 0", datagram(good, 0x20, 0, 0), "invalid or unsupported 'hash' field"},
      {"wrong mime", datagram(good, 0x20, 0, 1, "application/sdp-whatever!!!"),
       "invalid or unsupported payload mime type"},
      {"no payload text", datagram(""), "failed size check #1"},
      {"no digest line", datagram("a=ombrelgroup:g1 3 239.1.1.1 5000\r\na=ombrelnode:n\r\n"),
       "digest does not check out"},
      {"wrong digest", datagram(signedText(kValidLines, std::string(64, 'A').c_str())), "digest does not check out"},
      {"lower-case digest", datagram(signedText(kValidLines, lowerDigest.c_str())), "digest does not check out"},
      {"no node", datagram(noNode), nullptr},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    EXPECT_FALSE(parseSapAdvert(c.bytes.data(), c.bytes.size(), nullptr).has_value()) << c.what;
    if (c.warning != nullptr) {
      // Warnings begin with a context in braces, and the case's text must appear as well.
      EXPECT_TRUE(log.contains(std::string("W/DiscoveryManager: {")) && log.contains(c.warning))
          << c.what << ": " << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_EQ(log.countLevel('W'), 0u) << c.what;
    }
  }
}

TEST(SapAdvert, SpareByteIsNotExamined) {
  Bytes b = datagram(signedText(kValidLines));
  for (uint8_t spare : {uint8_t{0}, uint8_t{0xFF}}) {
    // Both extreme values of the spare byte at offset 1 are accepted.
    b[1] = spare;
    EXPECT_TRUE(parseSapAdvert(b.data(), b.size(), nullptr).has_value());
  }
}

TEST(SapAdvert, AdvertThatCannotBeCheckedIsDropped) {
  CapturingLogger log;
  const Bytes b = datagram(signedText(kValidLines));
  // A digest init that returns false makes the parser drop an advert that is otherwise valid and
  // log an error.
  const DigestInit failing = [](Crypto::Digester&) { return false; };
  EXPECT_FALSE(parseSapAdvert(b.data(), b.size(), nullptr, failing).has_value());
  EXPECT_TRUE(log.contains("E/DiscoveryManager: could not setup digester for sap/sdp advert"));
}

TEST(SapAdvert, UnknownLinesAreReportedAndStillDigested) {
  CapturingLogger log;
  // The unknown line is logged, but because signedText signs it the digest still matches and the
  // group is kept.
  const Bytes b = datagram(signedText({"a=ombrelnode:n", "x=something", "a=ombrelgroup:g2 1 239.2.2.2 6000"}));
  std::optional<SapAdvert> advert = parseSapAdvert(b.data(), b.size(), nullptr);
  ASSERT_TRUE(advert.has_value());
  EXPECT_EQ(advert->groups.size(), 1u);
  EXPECT_TRUE(log.contains("cannot understand sap/sdp [x=something]"));
}

TEST(SapAdvert, GroupLineTokens) {
  struct Case {
    const char* rest;
    const char* id;
    int32_t type;
    const char* rx;
    int32_t rxPort;
    const char* tx;
    int32_t txPort;
    bool extended;
  };
  // "3," gives type 0; port 70000 gives 0; a tx port of 0 falls back to rx; a double space leaves
  // both addresses empty and both ports 0; an empty rest gives all fields empty.
  const Case cases[] = {
      {"g1 3 239.1.1.1 5000", "G1", 3, "239.1.1.1", 5000, "239.1.1.1", 5000, false},
      {"g1 3, 239.1.1.1 5000", "G1", 0, "239.1.1.1", 5000, "239.1.1.1", 5000, false},
      {"g1 -7 239.1.1.1 70000", "G1", -7, "239.1.1.1", 0, "239.1.1.1", 0, false},
      {"g1 2 239.1.1.1 5000 239.9.9.9 6000", "G1", 2, "239.1.1.1", 5000, "239.9.9.9", 6000, false},
      {"g1 2 239.1.1.1 5000 239.9.9.9 0", "G1", 2, "239.1.1.1", 5000, "239.1.1.1", 5000, false},
      {"g1 2 239.1.1.1 5000 239.9.9.9 6000 extra", "G1", 2, "239.1.1.1", 5000, "239.9.9.9", 6000, true},
      {"g1 2  239.1.1.1 5000", "G1", 2, "", 0, "", 0, false},
      {"g1 2 239.1.1.1 ", "G1", 2, "239.1.1.1", 0, "239.1.1.1", 0, false},
      {"", "", 0, "", 0, "", 0, false},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    // The whole line is passed next to the tokens that follow the prefix.
    const SapGroupAdvert g = parseSapGroupLine(c.rest, std::string("a=ombrelgroup:") + c.rest, nullptr);
    EXPECT_EQ(g.id, c.id) << c.rest;
    EXPECT_EQ(g.type, c.type) << c.rest;
    EXPECT_EQ(g.rxAddress, c.rx) << c.rest;
    EXPECT_EQ(g.rxPort, c.rxPort) << c.rest;
    EXPECT_EQ(g.txAddress, c.tx) << c.rest;
    EXPECT_EQ(g.txPort, c.txPort) << c.rest;
    EXPECT_EQ(log.contains("sap group advert extended beyond understood tokens"), c.extended) << c.rest;
  }
}

TEST(SapAdvert, BuiltAdvertIsReadBack) {
  SapGroupAdvert same;
  same.id = "G1";
  same.type = 3;
  same.rxAddress = same.txAddress = "239.1.1.1";
  same.rxPort = same.txPort = 5000;
  SapGroupAdvert split = same;
  split.id = "G2";
  split.txAddress = "239.1.1.2";
  EXPECT_EQ(sapGroupLine(same), "a=ombrelgroup:G1 3 239.1.1.1 5000");
  // The tx address and port are appended only when they differ from rx.
  EXPECT_EQ(sapGroupLine(split), "a=ombrelgroup:G2 3 239.1.1.1 5000 239.1.1.2 5000");

  const std::string text = buildSapPayloadText({sapGroupLine(same), sapGroupLine(split)}, "NODE", "Zentrail 1");
  const Bytes b = buildSapDatagram(text, "224.2.127.254");
  ASSERT_GT(b.size(), 37u);
  // The flags byte is 0x20, and the origin address given to the builder lands in bytes 5 to 8.
  EXPECT_EQ(b[0], 0x20);
  EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 9), (Bytes{224, 2, 127, 254}));
  std::optional<SapAdvert> advert = parseSapAdvert(b.data(), b.size(), nullptr);
  ASSERT_TRUE(advert.has_value());
  ASSERT_EQ(advert->groups.size(), 2u);
  EXPECT_EQ(advert->groups[1].txAddress, "239.1.1.2");

  // Without a digester the advert goes out unsigned, and no receiver takes it.
  CapturingLogger log;
  // With a failing digester no digest line is written and the error is logged.
  const std::string unsigned_ = buildSapPayloadText({sapGroupLine(same)}, "NODE", "", [](Crypto::Digester&) {
    return false;
  });
  EXPECT_EQ(unsigned_.find("a=ombreldigest:"), std::string::npos);
  EXPECT_TRUE(log.contains("E/DiscoveryManager: could not setup digester for sap/sdp advert"));
}

// An advert whose payload has a CRC-16 of 0 went out with a message hash of 0, which
// every receiver refuses: that set of groups was never seen by anyone.
TEST(SapAdvert, AdvertWhosePayloadCrcIsZeroIsStillReadBack) {
  const std::string group = "a=ombrelgroup:G1 3 239.1.1.1 5000";
  std::string text;
  // Tries tool suffixes until the payload's CRC-16 is 0, up to a million tries.
  for (uint32_t i = 0; i < 1000000; ++i) {
    text = buildSapPayloadText({group}, "NODE", "tool " + std::to_string(i));
    if (Utils::crc16Ccitt(text.data(), text.size()) == 0) break;
  }
  ASSERT_EQ(Utils::crc16Ccitt(text.data(), text.size()), 0) << "no payload with a CRC of 0 found";
  const Bytes b = buildSapDatagram(text, "10.0.0.1");
  // Even then the hash field must not be 0, and the advert must parse.
  EXPECT_NE(b[3] << 8 | b[4], 0);
  std::optional<SapAdvert> advert = parseSapAdvert(b.data(), b.size(), nullptr);
  ASSERT_TRUE(advert.has_value());
  EXPECT_EQ(advert->node, "NODE");
  ASSERT_EQ(advert->groups.size(), 1u);
  EXPECT_EQ(advert->groups[0].id, "G1");

  // Any other payload keeps its CRC as its hash.
  const std::string other = buildSapPayloadText({group}, "NODE", "tool");
  const Bytes o = buildSapDatagram(other, "10.0.0.1");
  // In every other case the hash field is the payload's CRC-16.
  EXPECT_EQ(o[3] << 8 | o[4], Utils::crc16Ccitt(other.data(), other.size()));
}

// ---- SSDP ---------------------------------------------------------------------------

Bytes notify(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SsdpNotify, Announcements) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
    int32_t version;
    int64_t ageSecs;
  };
  const std::string head = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
  const std::string ids = "X-KAVREL-ID: svc-1\r\nLOCATION: https://10.0.0.1/api\r\n";
  // A missing or zero max-age gives 900 s; a huge one is capped; the version saturates at
  // 2147483647 rather than wrapping; versions 0, negative or not numeric are refused, as is a
  // missing id, location or NOTIFY method.
  const Case cases[] = {
      {"no cache-control", head + ids + "X-KAVREL-CV: 4\r\n\r\n", true, 4, 900},
      {"max-age 30", head + ids + "X-KAVREL-CV: 4\r\nCache-Control: max-age=30\r\n\r\n", true, 4, 30},
      {"max-age 0", head + ids + "X-KAVREL-CV: 4\r\nCACHE-CONTROL: max-age = 0\r\n\r\n", true, 4, 900},
      {"max-age huge is capped", head + ids + "X-KAVREL-CV: 4\r\nCACHE-CONTROL: max-age=99999999999999999999\r\n\r\n",
       true, 4, kSsdpMaxAgeCapSecs},
      {"lower-case notify", "notify * HTTP/1.1\r\n" + ids + "x-kavrel-cv: 2\r\n\r\n", true, 2, 900},
      {"version above 32 bits saturates", head + ids + "X-KAVREL-CV: 9999999999\r\n\r\n", true, 2147483647, 900},
      {"headers before a broken end still count", head + ids + "X-KAVREL-CV: 5", true, 5, 900},
      {"version 0", head + ids + "X-KAVREL-CV: 0\r\n\r\n", false, 0, 0},
      {"version not a number", head + ids + "X-KAVREL-CV: abc\r\n\r\n", false, 0, 0},
      {"version negative", head + ids + "X-KAVREL-CV: -3\r\n\r\n", false, 0, 0},
      {"version saturates rather than wraps", head + ids + "X-KAVREL-CV: 4294967297\r\n\r\n", true, 2147483647, 900},
      {"no id", head + "LOCATION: http://x/\r\nX-KAVREL-CV: 1\r\n\r\n", false, 0, 0},
      {"no location", head + "X-KAVREL-ID: a\r\nX-KAVREL-CV: 1\r\n\r\n", false, 0, 0},
      {"another method", "M-SEARCH * HTTP/1.1\r\n" + ids + "X-KAVREL-CV: 1\r\n\r\n", false, 0, 0},
      {"no line end", "NOTIFY * HTTP/1.1 X-KAVREL-ID: a", false, 0, 0},
      {"too short", "NOTIFY", false, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes b = notify(c.text);
    std::optional<SsdpAnnouncement> a = parseSsdpNotify(b.data(), b.size());
    // ASSERT, so a wrong acceptance stops before the fields are read.
    ASSERT_EQ(a.has_value(), c.accepted) << c.what;
    if (!a) continue;
    EXPECT_EQ(a->configurationVersion, c.version) << c.what;
    EXPECT_EQ(a->validAgeSecs, c.ageSecs) << c.what;
    EXPECT_EQ(a->id, "svc-1") << c.what;
    EXPECT_EQ(a->location, "https://10.0.0.1/api") << c.what;
  }
}

// ---- Cistech gv1 ----------------------------------------------------------------------

Bytes cistech(const std::string& fields, bool signature = true) {
  // The same layout as the manager test's builder. Passing signature false leaves the signature
  // bytes zero.
  std::string all(46, '\0');
  static constexpr char kLabels[] = "gv1\x05_roip\x04_tcp\x05local";
  for (size_t i = 0; signature && i < 20; ++i) all[13 + i] = kLabels[i];
  all += fields;
  return Bytes(all.begin(), all.end());
}

TEST(CistechPacket, SignatureAndFields) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool signature;
    bool fields;
  };
  // Cut to 33 bytes, which both the signature check and the field reader are expected to refuse.
  Bytes thirtyThree = cistech("");
  thirtyThree.resize(33);
  // A field ends at a dash, a quote or a NUL, and a packet needs three ended fields. A
  // 63-character field is accepted and a 64-character one refused.
  const Case cases[] = {
      {"well formed", cistech("TG Alpha-239.5.5.5-5000-"), true, true},
      {"quote ends fields", cistech("TG\"10.0.0.9\"4000\""), true, true},
      {"NUL ends the last field", cistech(std::string("a-b-1") + '\0'), true, true},
      {"33 bytes", thirtyThree, false, false},
      {"no signature", cistech("TG-239.5.5.5-5000-", false), false, true},
      {"last field runs to the end", cistech("TG-239.5.5.5-5000"), true, false},
      {"only the name", cistech("TG-"), true, false},
      {"nothing after the header", cistech(""), true, false},
      {"field of 64 characters", cistech(std::string(64, 'n') + "-a-1-"), true, false},
      {"field of 63 characters", cistech(std::string(63, 'n') + "-a-1-"), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasCistechSignature(c.bytes.data(), c.bytes.size()), c.signature) << c.what;
    EXPECT_EQ(readCistechFields(c.bytes.data(), c.bytes.size()).has_value(), c.fields) << c.what;
  }
  const Bytes b = cistech("TG Alpha-239.5.5.5-5000-");
  std::optional<CistechFields> f = readCistechFields(b.data(), b.size());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "TG Alpha");
  EXPECT_EQ(f->address, "239.5.5.5");
  EXPECT_EQ(f->port, "5000");
}

TEST(CistechPacket, PortField) {
  // 1 to 65535 are kept as written. Out of range, negative, non-numeric or empty text gives 0.
  EXPECT_EQ(cistechPort("5000"), 5000);
  EXPECT_EQ(cistechPort("65535"), 65535);
  EXPECT_EQ(cistechPort("65536"), 0);
  EXPECT_EQ(cistechPort("abc"), 0);
  EXPECT_EQ(cistechPort("-1"), 0);
  EXPECT_EQ(cistechPort(""), 0);
}

// ---- Crash corpus -----------------------------------------------------------------------

// Every prefix and single-byte mutation of a valid datagram of each kind is parsed
// without fault (the sanitizer build runs this too).
TEST(DiscoveryPacketsCorpus, CutAndMutatedDatagrams) {
  // Collects whatever the parsers log while they work through the corpus.
  CapturingLogger log;
  const std::vector<Bytes> seeds{
      datagram(signedText(kValidLines)),
      notify("NOTIFY * HTTP/1.1\r\nX-KAVREL-ID: a\r\nLOCATION: http://x/\r\nX-KAVREL-CV: 3\r\n"
             "CACHE-CONTROL: max-age=\"60\"\r\n\r\n"),
      cistech("TG-239.5.5.5-5000-"),
  };
  for (const Bytes& seed : seeds) {
    // Every prefix, from zero bytes to the whole seed, goes to every parser, whatever kind the
    // seed is.
    for (size_t n = 0; n <= seed.size(); ++n) {
      (void)parseSapAdvert(seed.data(), n, nullptr);
      (void)parseSsdpNotify(seed.data(), n);
      (void)readCistechFields(seed.data(), n);
      (void)hasCistechSignature(seed.data(), n);
    }
    for (size_t i = 0; i < seed.size(); ++i) {
      // Each byte in turn is replaced with NUL, a dash, a CR or 0xFF.
      for (uint8_t value : {uint8_t{0}, uint8_t{'-'}, uint8_t{'\r'}, uint8_t{0xFF}}) {
        Bytes mutated = seed;
        mutated[i] = value;
        (void)parseSapAdvert(mutated.data(), mutated.size(), nullptr);
        (void)parseSsdpNotify(mutated.data(), mutated.size());
        (void)readCistechFields(mutated.data(), mutated.size());
      }
    }
  }
}

}  // namespace
