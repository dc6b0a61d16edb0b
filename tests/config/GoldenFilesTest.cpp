// Golden fixtures: the default server record, a file with every key set to a
// non-default value, and the default Group. On a mismatch only the differing key paths
// are printed: these documents hold passwords and keys and are never logged whole.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/ConfigurationObjects.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace {

std::string readDataFile(const std::string& name)
{
    // Binary mode keeps the bytes exactly as stored, line ends included, for a byte-for-byte
    // comparison. A missing file fails the test and yields empty text.
    std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The paths (never the values) where two documents differ.
std::string differingPaths(const std::string& actualText, const std::string& expectedText)
{
    // With exceptions off, a malformed document becomes a discarded value instead of throwing
    // while a failure message is being built.
    auto actual = json::parse(actualText, nullptr, false);
    auto expected = json::parse(expectedText, nullptr, false);
    if (actual.is_discarded() || expected.is_discarded()) {
        return "(not JSON)";
    }
    std::string paths;
    // json::diff lists the patch steps that turn expected into actual. Only each step's op and
    // path are kept, never its value.
    for (const auto& op : json::diff(expected, actual)) {
        paths += op.at("op").get<std::string>() + " " + op.at("path").get<std::string>() + "\n";
    }
    // An empty diff with unequal text means the same values written with different formatting or
    // key order.
    return paths.empty() ? "(same values, different text)" : paths;
}

TEST(GoldenServer, DefaultRecordWritesEveryDefault)
{
    const std::string expected = readDataFile("server-defaults.json");
    ZentrailServer server;
    // serializeRecord does not end with a line end, while the golden file does, so one is added
    // before comparing.
    const std::string written = serializeRecord(server, 2) + "\n";
    EXPECT_TRUE(written == expected) << differingPaths(written, expected);
    EXPECT_EQ(json::parse(written).size(), 61u);
}

TEST(GoldenServer, EmptyObjectAndNonObjectDocumentsYieldTheDefaults)
{
    const std::string expected = readDataFile("server-defaults.json");
    // Every document is accepted, and a record first set to non-defaults comes back at the
    // defaults. So reading resets keys the text lacks, and a non-object counts as an empty object.
    for (const char* text : {"{}", "[]", "\"text\"", "42", "null"}) {
        ZentrailServer server;
        server.listenPort = 1;
        server.allowedDomains = {"x"};
        auto result = readZentrailServerText(text, server);
        EXPECT_TRUE(result.ok) << text;
        const std::string written = serializeRecord(server, 2) + "\n";
        EXPECT_TRUE(written == expected) << text << "\n" << differingPaths(written, expected);
    }
}

TEST(GoldenServer, EveryKeyReadsAndWritesBackByteForByte)
{
    const std::string text = readDataFile("server-every-key.json");
    ZentrailServer server;
    auto result = readZentrailServerText(text, server);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.issues.empty()) << result.issues.front().text();
    const std::string written = serializeRecord(server, 2) + "\n";
    EXPECT_TRUE(written == text) << differingPaths(written, text);

    // Reading the written text again gives an equal record.
    ZentrailServer again;
    ASSERT_TRUE(readZentrailServerText(written, again).ok);
    // Reading the written text and writing it again reproduces the file, so reading keeps
    // everything that writing puts out.
    EXPECT_TRUE(serializeRecord(again, 2) + "\n" == text);
}

// Every key of the every-key file holds a value other than its default (and every list
// has elements), so the round trip above exercises every reader and writer.
void expectEveryLeafDiffers(const json& defaults, const json& every, const std::string& path, int& leaves)
{
    // Objects are walked key by key and must have the same size, with every key of the defaults
    // also present. Any value that is not an object is counted once as a leaf.
    if (defaults.is_object()) {
        ASSERT_TRUE(every.is_object()) << path;
        ASSERT_EQ(defaults.size(), every.size()) << path;
        for (const auto& [key, value] : defaults.items()) {
            ASSERT_TRUE(every.contains(key)) << path << "." << key;
            expectEveryLeafDiffers(value, every.at(key), path + "." + key, leaves);
        }
        return;
    }
    ++leaves;
    // An array leaf only needs elements, not particular values; any other leaf must differ from
    // its default.
    if (defaults.is_array()) {
        EXPECT_FALSE(every.empty()) << path;
    } else {
        EXPECT_NE(defaults, every) << path;
    }
}

TEST(GoldenServer, EveryKeyFileSetsEveryKeyToANonDefault)
{
    const json defaults = json::parse(readDataFile("server-defaults.json"));
    const json every = json::parse(readDataFile("server-every-key.json"));
    int leaves = 0;
    expectEveryLeafDiffers(defaults, every, "", leaves);
    // The walk must reach more than 300 leaves.
    EXPECT_GT(leaves, 300);

    ZentrailServer fromDefaults;
    // A non-default port shows that reading the defaults file overwrites it.
    fromDefaults.listenPort = 1;
    ASSERT_TRUE(readZentrailServerText(readDataFile("server-defaults.json"), fromDefaults).ok);
    // Only the ssdp and sap address substitutions change what a present section says.
    const std::string written = serializeRecord(fromDefaults, 2) + "\n";
    // Writing back after reading the defaults file changes only the address and port inside the
    // sap and ssdp address sections; every other key matches.
    EXPECT_EQ(differingPaths(written, readDataFile("server-defaults.json")),
              "replace /discovery/sap/address/address\nreplace /discovery/sap/address/port\n"
              "replace /discovery/ssdp/address/address\nreplace /discovery/ssdp/address/port\n");
}

TEST(GoldenServer, ReadingResetsEverySectionFirst)
{
    // A record read from the every-key file and then from "{}" is back at the defaults.
    ZentrailServer server;
    ASSERT_TRUE(readZentrailServerText(readDataFile("server-every-key.json"), server).ok);
    // Reading "{}" after the every-key file must reset every section.
    ASSERT_TRUE(readZentrailServerText("{}", server).ok);
    const std::string expected = readDataFile("server-defaults.json");
    const std::string written = serializeRecord(server, 2) + "\n";
    EXPECT_TRUE(written == expected) << differingPaths(written, expected);
}

TEST(GoldenServer, CopyIsDeepAndIndependent)
{
    ZentrailServer server;
    ASSERT_TRUE(readZentrailServerText(readDataFile("server-every-key.json"), server).ok);
    ZentrailServer copy = server;
    // The original is cleared after copying. The copy still has its one static reflector and two
    // CA certificates and writes the every-key file exactly, so no list is shared with the
    // original.
    server.clear();
    EXPECT_EQ(copy.staticReflectors.size(), 1u);
    EXPECT_EQ(copy.tls.caCertificates.size(), 2u);
    EXPECT_TRUE(serializeRecord(copy, 2) + "\n" == readDataFile("server-every-key.json"));
}

TEST(GoldenGroup, DefaultGroupWritesItsFortySixKeys)
{
    const std::string expected = readDataFile("group-defaults.json");
    Group group;
    const std::string written = group.serialize(2) + "\n";
    EXPECT_TRUE(written == expected) << differingPaths(written, expected);
    EXPECT_EQ(json::parse(written).size(), 46u);
    // Indent -1 writes compact text with no blanks, starting with the alias key.
    EXPECT_EQ(group.serialize(-1).rfind("{\"alias\":", 0), 0u);
}

TEST(GoldenGroup, ConditionalKeys)
{
    Group group;
    // Three keys are written only when set: "_attached" from extraJson, "rtpProfile" when
    // hasRtpProfile is true, and the group's own router list when it has elements. That gives 46 +
    // 3 = 49, and the cluster key stays out while the cluster's list is empty.
    group.extraJson = json::parse(R"({"k":[1,2]})");
    group.hasRtpProfile = true;
    group.zentrails.emplace_back();
    auto j = json::parse(group.serialize(-1));
    EXPECT_EQ(j.at("_attached"), json::parse(R"({"k":[1,2]})"));
    EXPECT_EQ(j.at("rtpProfile").at("jitterMaxMs"), 10000);
    EXPECT_EQ(j.at("zentrails").size(), 1u);
    EXPECT_FALSE(j.contains("zentrailCluster"));
    EXPECT_EQ(j.size(), 49u);

    // The cluster's own list wins over the group's.
    group.zentrailCluster.zentrails.emplace_back();
    j = json::parse(group.serialize(-1));
    EXPECT_TRUE(j.contains("zentrailCluster"));
    EXPECT_FALSE(j.contains("zentrails"));

    // A sample writes both router keys and the profile.
    Group sample;
    // The sample fills both router lists and the profile, so all three keys are written.
    sample.fillSample();
    j = json::parse(sample.serialize(-1));
    EXPECT_TRUE(j.contains("zentrailCluster"));
    EXPECT_TRUE(j.contains("zentrails"));
    EXPECT_TRUE(j.contains("rtpProfile"));
}

TEST(GoldenGroup, InvalidUtf8WritesEmptyObject)
{
    Group group;
    // These bytes are not valid UTF-8, and the whole serialization becomes "{}" rather than
    // partial text.
    group.name = "bad \xff\xfe name";
    EXPECT_EQ(group.serialize(-1), "{}");
    group.name = "Gr\xc3\xbc\xc3\x9f";  // valid UTF-8 is written unescaped
    EXPECT_NE(group.serialize(-1).find("\"name\":\"Gr\xc3\xbc\xc3\x9f\""), std::string::npos);
}

TEST(DiscoveredRecords, PlatformServiceWritesVersionUnsignedAndReadsItBack)
{
    PlatformDiscoveredService service;
    service.id = "svc";
    // -1 is written as 4294967295, its 32 bits read as unsigned, and reading it back gives -1
    // again.
    service.configurationVersion = -1;
    const std::string text = service.serialize(-1);
    EXPECT_NE(text.find("\"configurationVersion\":4294967295"), std::string::npos);
    PlatformDiscoveredService back;
    // The stale uri shows that deserialize resets every field the text does not hold.
    back.uri = "stale";
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(back.configurationVersion, -1);
    EXPECT_EQ(back.id, "svc");
    EXPECT_EQ(back.uri, "");

    // A text without the version gives 0 and clears the other keys.
    ASSERT_TRUE(back.deserialize(R"({"name":"n"})"));
    EXPECT_EQ(back.configurationVersion, 0);
    EXPECT_EQ(back.id, "");
    EXPECT_EQ(back.name, "n");

    // A null pointer, empty text and text holding a comment are all refused, and a refused text
    // leaves the record unchanged, with name still "n".
    EXPECT_FALSE(back.deserialize(nullptr));
    EXPECT_FALSE(back.deserialize(""));
    EXPECT_FALSE(back.deserialize("{/*c*/}"));
    EXPECT_EQ(back.name, "n");
}

TEST(DiscoveredRecords, OmbrelGroupWritesItsFourKeys)
{
    OmbrelDiscoveredGroup group;
    group.id = "g";
    group.type = 3;
    group.rx.address = "239.1.1.1";
    group.rx.port = 5000;
    // The expected text writes the keys in alphabetical order. The unset tx writes an empty
    // address and port 0.
    EXPECT_EQ(group.serialize(-1),
              R"({"id":"g","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"","port":0},"type":3})");
}

}  // namespace
