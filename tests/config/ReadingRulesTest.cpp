// The reading rules every configuration reader follows: one table of member type x JSON
// value -> value or failure, plus the readOptional / readWithDefault outcomes.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/JsonConvert.h"
#include "config/PeeringConfiguration.h"
#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace {

// Minimal enum with an int32 base, used to exercise readWithDefault on enum members. teTwo is 2 so
// that a JSON 2.0 maps onto it.
enum TestEnum : int32_t { teZero = 0, teTwo = 2 };

// One JSON value and what each converter must make of it. Each column holds the expected
// std::optional result.
struct ConversionCase {
    const char* jsonText;
    // expected results; nullopt means conversion failure
    std::optional<int32_t> asInt32;
    std::optional<uint32_t> asUint32;
    std::optional<int32_t> asEnum;
    std::optional<bool> asBool;
    std::optional<std::string> asText;
};

// The rows fix the numeric rules. Fractions truncate toward zero (7443.9 gives 7443, -1.5 gives
// -1). Booleans count as 0 or 1 for both integer types but never for enums. Integers wrap modulo
// 2^32, so 4294967296 gives 0 and 4294967295 gives -1 as int32. 2147483648.0 is refused for int32
// and enum but read as uint32, 1e300 is refused by every converter, and strings convert only to
// text.
const ConversionCase kConversions[] = {
    // json            int32        uint32                enum        bool         text
    {"7443", 7443, 7443u, 7443, std::nullopt, std::nullopt},
    {"7443.9", 7443, 7443u, 7443, std::nullopt, std::nullopt},
    {"-1.5", -1, 4294967295u, -1, std::nullopt, std::nullopt},
    {"-1", -1, 4294967295u, -1, std::nullopt, std::nullopt},
    {"true", 1, 1u, std::nullopt, true, std::nullopt},
    {"false", 0, 0u, std::nullopt, false, std::nullopt},
    {"4294967296", 0, 0u, 0, std::nullopt, std::nullopt},
    {"4294967295", -1, 4294967295u, -1, std::nullopt, std::nullopt},
    {"18446744073709551615", -1, 4294967295u, -1, std::nullopt, std::nullopt},
    {"2.0", 2, 2u, 2, std::nullopt, std::nullopt},
    {"4294967296.0", std::nullopt, 0u, std::nullopt, std::nullopt, std::nullopt},
    {"2147483648.0", std::nullopt, 2147483648u, std::nullopt, std::nullopt, std::nullopt},
    {"-2147483648.7", -2147483647 - 1, 2147483648u, -2147483647 - 1, std::nullopt, std::nullopt},
    {"1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"-1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"\"8000\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "8000"},
    {"\"\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
    {"1", 1, 1u, 1, std::nullopt, std::nullopt},
    {"0", 0, 0u, 0, std::nullopt, std::nullopt},
    {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"{\"a\":1}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, FollowsTheReadingRules)
{
    const auto& c = GetParam();
    // This is nlohmann's parser called directly, not the bounded document parser, since every row
    // is shallow.
    const json v = json::parse(c.jsonText);
    // The raw text is streamed with each check so that a failing row can be identified in the
    // output.
    EXPECT_EQ(JsonConvert::toInt32(v), c.asInt32) << c.jsonText;
    EXPECT_EQ(JsonConvert::toUint32(v), c.asUint32) << c.jsonText;
    EXPECT_EQ(JsonConvert::toEnumValue(v), c.asEnum) << c.jsonText;
    EXPECT_EQ(JsonConvert::toBool(v), c.asBool) << c.jsonText;
    EXPECT_EQ(JsonConvert::toText(v), c.asText) << c.jsonText;
}

INSTANTIATE_TEST_SUITE_P(TypeByJsonValue, Conversion, ::testing::ValuesIn(kConversions));

TEST(Conversion, NonFiniteFloatingPointIsAFailureNotUndefinedBehaviour)
{
    // Infinities and NaN can only arise from a json built in code. Like ±1e300 and -1e19, which
    // lie far outside the integer range, they must be reported as failures, because casting them
    // straight to an integer would be undefined behaviour.
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 1e300, -1e19}) {
        const json v = d;
        EXPECT_FALSE(JsonConvert::toInt32(v)) << d;
        EXPECT_FALSE(JsonConvert::toUint32(v)) << d;
        EXPECT_FALSE(JsonConvert::toEnumValue(v)) << d;
    }
}

TEST(ReadOperations, MistypedValueTakesDefaultOrKeepsValue)
{
    // Each key holds a value of the wrong or a borderline type for the member it is read into.
    const json parent = json::parse(R"({"port":"7443","flag":1,"kind":true,"two":2.0})");
    int32_t kept = 5;
    // readOptional leaves the member as it was when the value cannot be converted, whereas
    // readWithDefault writes the supplied default.
    readOptional("port", kept, parent);
    EXPECT_EQ(kept, 5);
    int32_t defaulted = 5;
    readWithDefault("port", defaulted, parent, 9);
    EXPECT_EQ(defaulted, 9);

    bool flagKept = true;
    readOptional("flag", flagKept, parent);
    EXPECT_TRUE(flagKept);
    bool flagDefaulted = true;
    readWithDefault("flag", flagDefaulted, parent, false);
    EXPECT_FALSE(flagDefaulted);

    TestEnum e = teTwo;
    // true is refused for an enum, so the default teZero is written. 2.0 then converts to 2 and
    // gives teTwo.
    readWithDefault("kind", e, parent, teZero);
    EXPECT_EQ(e, teZero);
    readWithDefault("two", e, parent, teZero);
    EXPECT_EQ(e, teTwo);

    std::string text = "old";
    // A string member takes "7443" as it is. The number 1 under "flag" is not text, so the
    // fallback is written.
    readWithDefault("port", text, parent, "fallback");
    EXPECT_EQ(text, "7443");
    readWithDefault("flag", text, parent, "fallback");
    EXPECT_EQ(text, "fallback");

    int32_t absent = 3;
    // An absent key behaves like a mistyped one: readOptional keeps 3, and readWithDefault writes
    // 4.
    readOptional("missing", absent, parent);
    EXPECT_EQ(absent, 3);
    readWithDefault("missing", absent, parent, 4);
    EXPECT_EQ(absent, 4);
}

TEST(ReadOperations, KeysAreCaseSensitiveAndParentMustBeAnObject)
{
    int32_t v = 1;
    // Key lookup is exact: "Port" does not match "port", so the default 7 applies.
    readWithDefault("Port", v, json::parse(R"({"port":5})"), 7);
    EXPECT_EQ(v, 7);
    v = 1;
    // When the parent is an array rather than an object, nothing is looked up and the member stays
    // 1.
    readOptional("port", v, json::parse(R"([{"port":5}])"));
    EXPECT_EQ(v, 1);
}

TEST(ReadOperations, TextListIsAllOrNothing)
{
    // A list is replaced only when the value is an array whose every element is a string;
    // otherwise the old contents stay. An empty array does replace, which clears the list.
    std::vector<std::string> list{"old"};
    readOptional("l", list, json::parse(R"({"l":["a",1]})"));
    EXPECT_EQ(list, std::vector<std::string>{"old"});
    readOptional("l", list, json::parse(R"({"l":"a"})"));
    EXPECT_EQ(list, std::vector<std::string>{"old"});
    readOptional("l", list, json::parse(R"({"l":["a","b"]})"));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    readOptional("l", list, json::parse(R"({"l":[]})"));
    EXPECT_TRUE(list.empty());
}

TEST(ReadOperations, NestedAddressGivenAStringIsEmpty)
{
    NetworkAddress a;
    a.address = "x";
    a.port = 9;
    // A string where an address object is expected resets the address to empty and zero. It
    // neither keeps "x" and 9 nor splits "host:1".
    readOptional("a", a, json::parse(R"({"a":"host:1"})"));
    EXPECT_EQ(a.address, "");
    EXPECT_EQ(a.port, 0);
}

TEST(ReadOperations, IssuesNameTheKeyPathOfEveryUnusableValue)
{
    std::vector<ReadIssue> issues;
    Tls tls;
    // child("tls") prefixes every reported path with "tls", the way a nested section is read.
    readFrom(json::parse(R"({"verifyPeers":1,"crlSerials":["01",2,"03",null]})"), tls,
             ReadContext(&issues).child("tls"));
    // There are three issues. The mistyped boolean is non-fatal and leaves verifyPeers at its
    // default. Each non-string CRL serial is fatal, and because one bad element rejects the list,
    // crlSerials stays empty.
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].text(), "tls.verifyPeers: not a boolean");
    EXPECT_FALSE(issues[0].fatal);
    EXPECT_EQ(issues[1].text(), "tls.crlSerials[1]: not a string");
    EXPECT_TRUE(issues[1].fatal);
    EXPECT_EQ(issues[2].text(), "tls.crlSerials[3]: not a string");
    EXPECT_TRUE(tls.crlSerials.empty());
    EXPECT_TRUE(tls.verifyPeers);
}

// Every document the router reads from a file, a command or a link goes through one
// parser, whose depth bound keeps later copies, walks and dumps of the value from
// recursing without limit (30,000 levels overflow a thread's stack). A peering file
// travels on inside the hello to every peer, one level deeper: a file that loads must
// still be a hello its peers read.
TEST(DocumentParsing, NestingDeeperThanTheBoundIsRefused)
{
    const auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // mixed(objects, arrays) wraps `arrays` levels of brackets in `objects` levels of {"a": ...},
    // so its depth is their sum. 32+32 gives 64 and parses, while 33+32 gives 65 and is refused.
    const auto mixed = [&](size_t objects, size_t arrays) {
        std::string text;
        for (size_t i = 0; i < objects; ++i) text += R"({"a":)";
        return text + nested(arrays, '[', ']') + std::string(objects, '}');
    };
    // A peering document nested `depth` levels in all.
    const auto peering = [&](size_t depth) { return R"({"peers":[],"x":)" + nested(depth - 1, '[', ']') + "}"; };
    // The hello that carries it, as a peer reads it.
    const auto hello = [](const std::string& document) { return R"({"id":"ROUTER-A","peering":)" + document + "}"; };
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        bool loadsAsPeering;
    };
    // The bound is 64 levels. A peering document of 64 levels still parses but does not load,
    // because inside the hello it would reach 65; 63 is the deepest peering file that loads. Bare
    // arrays parse but never load as peering.
    const Case cases[] = {
        {"64 arrays", nested(64, '[', ']'), true, false},
        {"65 arrays", nested(65, '[', ']'), false, false},
        {"30,000 arrays beside a list", peering(30001), false, false},
        {"objects and arrays, 64 levels", mixed(32, 32), true, false},
        {"objects and arrays, 65 levels", mixed(33, 32), false, false},
        {"brackets inside a string do not count", "{\"a\":\"" + std::string(200, '[') + "\\\"[\"}", true, false},
        {"peering file, 63 levels", peering(63), true, true},
        {"peering file, 64 levels", peering(64), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(JsonConvert::parseDocument(c.text, &error).has_value(), c.parses) << error;
        PeeringConfiguration loaded;
        // deserialize runs on every case, so the depth refusal is checked along the same path a
        // real peering file takes.
        const bool loads = loaded.deserialize(c.text.c_str());
        EXPECT_EQ(loads, c.loadsAsPeering);
        if (loads) {
            // Each document that loads is wrapped as the hello's peering value and must still
            // parse within the bound.
            EXPECT_TRUE(JsonConvert::parseDocument(hello(c.text), &error).has_value())
                << "a peering file that loads is refused in the hello: " << error;
        }
    }
    std::string error;
    EXPECT_FALSE(JsonConvert::parseDocument(nested(65, '[', ']'), &error));
    // The error text must state the bound, so that a user can tell a depth refusal from a syntax
    // error.
    EXPECT_NE(error.find("nested deeper than 64"), std::string::npos) << error;
    // Only brackets outside strings count: the object, the array and the inner object give 3, and
    // the "]]]" inside a string is ignored.
    EXPECT_EQ(JsonConvert::nestingDepth(R"({"a":[{"b":"]]]"}]})"), 3u);
}

TEST(RecordBase, CopyAndMoveAlwaysCopyTheBasePart)
{
    NetworkAddress a;
    a.extraJson = json::parse(R"({"k":1})");
    a.address = "host";
    // Moving a record still copies its base part, so both source and target hold extraJson {"k":1}
    // afterwards. The derived member address arrives in the target.
    NetworkAddress moved(std::move(a));
    EXPECT_EQ(moved.extraJson, json::parse(R"({"k":1})"));
    EXPECT_EQ(a.extraJson, json::parse(R"({"k":1})"));  // the source keeps its base part
    EXPECT_EQ(moved.address, "host");

    // clear() resets the derived members but leaves extraJson, the JSON carried with the record,
    // in place.
    moved.clear();
    EXPECT_EQ(moved.address, "");
    EXPECT_EQ(moved.extraJson, json::parse(R"({"k":1})"));  // reset keeps the carried JSON
}

}  // namespace
