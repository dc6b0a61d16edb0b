/*
 * Checks that PeeringConfiguration::deserialize replaces the peer list only when the whole
 * document reads, and otherwise leaves the existing id, version and peers as they were. A table of
 * documents runs against a configuration that withCurrentPeer preloads with the single peer
 * "CURRENT", so a kept list shows up as that one id. Separate tests cover null text, issue paths
 * reported through the optional ReadIssue vector, a nesting-depth refusal, the defaults of a bare
 * peer, lenient optional keys, and from_json throwing ReadError.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/PeeringConfiguration.h"

using namespace ConfigurationObjects;

namespace {

// Builds the starting state that every keep-or-replace case compares against: id "f1", version 3
// and one peer "CURRENT". The EXPECTs run inside the helper, so a broken baseline is reported here
// rather than as a confusing table mismatch.
PeeringConfiguration withCurrentPeer()
{
    PeeringConfiguration current;
    EXPECT_TRUE(current.deserialize(R"({"id":"f1","version":3,"peers":[{"id":"CURRENT","host":{"address":"h","port":7443}}]})"));
    EXPECT_EQ(current.peers.size(), 1u);
    return current;
}

// One table row: name becomes the test-name suffix, text is fed to deserialize, and result is its
// expected return value.
struct PeeringCase {
    const char* name;
    const char* text;
    bool result;
    // peer ids after the call, starting from a configuration holding peer "CURRENT"
    std::vector<std::string> peerIds;
};

// ValuesIn runs each row on its own fresh baseline, so rows never affect one another.
const PeeringCase kCases[] = {
    {"EmptyPeersArray", R"({"peers":[]})", true, {}},
    // Only an explicit empty list removes every peer: a document that is not an object,
    // or has no "peers" (a typo of the key), keeps the current peering.
    {"NullDocumentKeepsCurrentPeering", "null", false, {"CURRENT"}},
    {"ArrayDocumentKeepsCurrentPeering", "[1,2,3]", false, {"CURRENT"}},
    {"EmptyObjectKeepsCurrentPeering", "{}", false, {"CURRENT"}},
    {"NoPeersKeyKeepsCurrentPeering", R"({"id":"f2"})", false, {"CURRENT"}},
    {"MisspelledPeersKeyKeepsCurrentPeering", R"({"peer":[]})", false, {"CURRENT"}},
    {"NullPeersKeepsCurrentPeering", R"({"peers":null})", false, {"CURRENT"}},
    {"TwoGoodPeers", R"({"peers":[{"id":"a"},{"id":"b"}]})", true, {"a", "b"}},
    // One typo must not empty the peer list and tear the mesh down.
    {"PeersNotAnArrayKeepsCurrentPeering", R"({"peers":{"id":"a"}})", false, {"CURRENT"}},
    {"SecondPeerWithoutIdKeepsCurrentPeering", R"({"peers":[{"id":"a"},{"host":{}}]})", false, {"CURRENT"}},
    {"PeerIdNotAStringKeepsCurrentPeering", R"({"peers":[{"id":5}]})", false, {"CURRENT"}},
    {"PeerNotAnObjectKeepsCurrentPeering", R"({"peers":["a"]})", false, {"CURRENT"}},
    {"CommentIsAParseError", R"({"peers":[] /* c */})", false, {"CURRENT"}},
    {"NotJson", "peers:", false, {"CURRENT"}},
    {"EmptyText", "", false, {"CURRENT"}},
};

class PeeringFile : public ::testing::TestWithParam<PeeringCase> {};

TEST_P(PeeringFile, ReadsOrKeepsCurrentPeering)
{
    const auto& c = GetParam();
    PeeringConfiguration config = withCurrentPeer();
    // The return value and the resulting peer list are checked separately, so a false return must
    // also leave the list untouched.
    EXPECT_EQ(config.deserialize(c.text), c.result);
    std::vector<std::string> ids;
    for (const auto& peer : config.peers) {
        ids.push_back(peer.id);
    }
    EXPECT_EQ(ids, c.peerIds);
    // On failure the description fields must survive as well, which shows the refusal covers the
    // whole document and not only peers. On success they are not checked, because the table
    // documents carry no id or version.
    if (!c.result) {
        EXPECT_EQ(config.id, "f1");  // unchanged
        EXPECT_EQ(config.version, 3);
    }
}

// The name generator turns each row's name into the test name, so those names must stay unique and
// be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, PeeringFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null pointer is refused with false; only the return value matters, so no baseline is loaded.
TEST(PeeringFile, NullTextIsRefused)
{
    PeeringConfiguration config;
    EXPECT_FALSE(config.deserialize(nullptr));
}

// A fresh configuration shows which description keys are read on success. A version given as the
// string "7" is not taken and stays 0, while id and comments are strings and are copied.
TEST(PeeringFile, FreshConfigurationWithEmptyPeersReadsTheDescription)
{
    PeeringConfiguration config;
    ASSERT_TRUE(config.deserialize(R"({"id":"x","version":"7","comments":"c","peers":[]})"));
    EXPECT_TRUE(config.peers.empty());
    EXPECT_EQ(config.id, "x");
    EXPECT_EQ(config.version, 0);
    EXPECT_EQ(config.comments, "c");
}

TEST(PeeringFile, DocumentWithoutPeersIsReportedWithItsPath)
{
    struct Case {
        const char* text;
        const char* issue;
    };
    // Both a misspelled key and a non-object document produce an issue. The last issue carries the
    // path, with "(document)" standing for the root.
    for (const Case& c : {Case{R"({"peer":[]})", "peers: missing"}, Case{"null", "(document): not an object"}}) {
        SCOPED_TRACE(c.text);
        PeeringConfiguration config;
        std::vector<ReadIssue> issues;
        EXPECT_FALSE(config.deserialize(c.text, &issues));
        ASSERT_FALSE(issues.empty());
        EXPECT_EQ(issues.back().text(), c.issue);
    }
}

// A deep document beside a valid list: every later copy, walk or dump of it (the hello
// embeds the peering document) would recurse once per level and overflow the stack.
TEST(PeeringFile, DeeplyNestedDocumentIsRefused)
{
    // 30,000 opening brackets followed by as many closing ones, far beyond the parser's depth
    // bound.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    PeeringConfiguration config = withCurrentPeer();
    // The peers list itself is valid; only the deep sibling value "x" makes the document fail, and
    // the preloaded "CURRENT" peer must remain.
    EXPECT_FALSE(config.deserialize((R"({"peers":[{"id":"a"}],"x":)" + deep + "}").c_str()));
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0].id, "CURRENT");
}

TEST(PeeringFile, UnreadablePeersAreReportedWithTheirPath)
{
    PeeringConfiguration config;
    std::vector<ReadIssue> issues;
    // The second entry has no id, so the reported path names index 1 and the key id.
    EXPECT_FALSE(config.deserialize(R"({"peers":[{"id":"a"},{"enabled":true}]})", &issues));
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues.back().text(), "peers[1].id: missing");
}

TEST(PeeringFile, PeerWithOnlyAnIdHasTheResetValues)
{
    PeeringConfiguration config;
    // With only an id, each other member keeps its reset value: enabled true, TLS over TCP, both
    // policies on their own setting, and empty or zero everywhere else.
    ASSERT_TRUE(config.deserialize(R"({"peers":[{"id":"only"}]})"));
    const ZentrailPeer& p = config.peers.at(0);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.host.address, "");
    EXPECT_EQ(p.host.port, 0);
    EXPECT_EQ(p.certificate.certificate, "");
    EXPECT_EQ(p.certificate.key, "");
    EXPECT_EQ(p.connectionTimeoutSecs, 0);
    EXPECT_FALSE(p.forceIsMeshLeaf);
    EXPECT_EQ(p.outboundLeafPolicy, olpOwnSetting);
    EXPECT_EQ(p.protocol, ppTlsTcp);
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(p.sni, "");
    EXPECT_EQ(p.outboundWebSocketTlsPolicy, owtpOwnSetting);
}

TEST(PeeringFile, MistypedOptionalKeysNeverFailTheEntry)
{
    PeeringConfiguration config;
    // Entry a gives optional keys the wrong type (enabled as a number, protocol as a boolean, host
    // as a string) yet still loads with defaults. Entry b shows loose numeric reads: protocol 2.7
    // is truncated as an enum read and yields ppQuic, and a timeout of 12.9 becomes 12.
    ASSERT_TRUE(config.deserialize(R"({"peers":[
        {"id":"a","enabled":0,"protocol":true,"host":"h:1","certificate":{"certificate":"C"}},
        {"id":"b","protocol":2.7,"enabled":false,"host":{"address":"b.example","port":7443},
         "outboundLeafPolicy":1,"outboundWebSocketTlsPolicy":2,"path":"p","sni":"s","additionalProtocols":"x",
         "connectionTimeoutSecs":12.9,"forceIsMeshLeaf":true}]})"));
    const ZentrailPeer& a = config.peers.at(0);
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.protocol, ppTlsTcp);
    EXPECT_EQ(a.host.address, "");
    EXPECT_EQ(a.host.port, 0);
    EXPECT_EQ(a.certificate.certificate, "C");
    EXPECT_EQ(a.certificate.key, "");
    const ZentrailPeer& b = config.peers.at(1);
    EXPECT_EQ(b.protocol, ppQuic);
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.host.address, "b.example");
    EXPECT_EQ(b.host.port, 7443);
    EXPECT_EQ(b.outboundLeafPolicy, olpLeaf);
    EXPECT_EQ(b.outboundWebSocketTlsPolicy, owtpNoTls);
    EXPECT_EQ(b.connectionTimeoutSecs, 12);
    EXPECT_TRUE(b.forceIsMeshLeaf);
    EXPECT_EQ(b.path, "p");
    EXPECT_EQ(b.sni, "s");
    EXPECT_EQ(b.additionalProtocols, "x");

    // A copy keeps the read values. clear() then restores the reset values (enabled true, protocol
    // ppTlsTcp), the same as a bare entry.
    ZentrailPeer copy = b;
    EXPECT_EQ(copy.host.address, "b.example");
    copy.clear();
    EXPECT_TRUE(copy.enabled);
    EXPECT_EQ(copy.protocol, ppTlsTcp);
}

TEST(PeeringFile, PeerFromJsonRaisesOnMissingId)
{
    ZentrailPeer peer;
    // Unlike deserialize, which reports through its return value, from_json on a single peer
    // throws ReadError. It does so both when id is missing and when the value is not an object.
    EXPECT_THROW(from_json(nlohmann::json::parse(R"({"host":{}})"), peer), ReadError);
    EXPECT_THROW(from_json(nlohmann::json::parse("[]"), peer), ReadError);
}

}  // namespace
