// How the server file's keys are read: the quirks of its sections, the node
// state-machine dispatch, and the access-restricting lists that fail closed.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ZentrailServer.h"

using namespace ConfigurationObjects;

namespace {

// A named server document plus a check run on the record read from it. The function lets each row
// assert only the members its quirk concerns.
struct QuirkCase {
    const char* name;
    const char* text;
    std::function<void(const ZentrailServer&)> check;
};

// The first rows follow the shared conversion rules. listenPort keeps its default 7443 for a
// string or an out-of-range float, a float truncates (8000.9 gives 8000), and true reads as 1. An
// id given as a number stays empty, keys with other capitals are ignored, and with duplicate keys
// the last occurrence counts.
const QuirkCase kQuirks[] = {
    {"ListenPortStringKeepsDefault", R"({"listenPort":"8000"})", [](auto& s) { EXPECT_EQ(s.listenPort, 7443); }},
    {"ListenPortFloatTruncates", R"({"listenPort":8000.9})", [](auto& s) { EXPECT_EQ(s.listenPort, 8000); }},
    {"ListenPortTrueIsOne", R"({"listenPort":true})", [](auto& s) { EXPECT_EQ(s.listenPort, 1); }},
    {"ListenPortHugeFloatKeepsDefault", R"({"listenPort":1e300})", [](auto& s) { EXPECT_EQ(s.listenPort, 7443); }},
    {"IdNumberStaysEmpty", R"({"id":5})", [](auto& s) { EXPECT_EQ(s.id, ""); }},
    {"KeyWithOtherCapitalsIgnored", R"({"ListenPort":1})", [](auto& s) { EXPECT_EQ(s.listenPort, 7443); }},
    {"LastDuplicateKeyCounts", R"({"listenPort":1,"listenPort":2})", [](auto& s) { EXPECT_EQ(s.listenPort, 2); }},
    {"IpFamilyTrueKeepsDefault", R"({"ipFamily":true})", [](auto& s) { EXPECT_EQ(s.ipFamily, ipfIpv4); }},
    {"IpFamilySix", R"({"ipFamily":6})", [](auto& s) { EXPECT_EQ(s.ipFamily, ipfIpv6); }},
    {"SignalNameEmptyMeansNoListener", R"({"configurationCheckSignalName":""})",
     [](auto& s) { EXPECT_EQ(s.configurationCheckSignalName, ""); }},
    {"SignalNameAbsentIsDefault", R"({})",
     [](auto& s) { EXPECT_EQ(s.configurationCheckSignalName, "qvx.7b392d1.${id}"); }},
    {"AllowedDomainsSingleStringLeavesEmpty", R"({"allowedDomains":"a"})",
     [](auto& s) { EXPECT_TRUE(s.allowedDomains.empty()); }},
    {"AllowedDomainsMixedLeavesEmpty", R"({"allowedDomains":["a",1]})",
     [](auto& s) { EXPECT_TRUE(s.allowedDomains.empty()); }},
    {"StreamStatsAbsentIsJson", R"({})", [](auto& s) {
         // Without the section the format is JSON. A section present without format reads as CSV,
         // as does format true, while format 1 gives JSON.
         EXPECT_EQ(s.streamStatsExport.format, ssfJson);
         EXPECT_FALSE(s.streamStatsExport.enabled);
     }},
    {"StreamStatsPresentWithoutFormatIsCsv", R"({"streamStatsExport":{"enabled":true,"fileName":"f"}})",
     [](auto& s) { EXPECT_EQ(s.streamStatsExport.format, ssfCsv); }},
    {"StreamStatsFormatTrueIsCsv", R"({"streamStatsExport":{"format":true}})",
     [](auto& s) { EXPECT_EQ(s.streamStatsExport.format, ssfCsv); }},
    {"StreamStatsFormatJson", R"({"streamStatsExport":{"format":1}})",
     [](auto& s) { EXPECT_EQ(s.streamStatsExport.format, ssfJson); }},
    {"StatusReportPresentWithoutInterval", R"({"statusReport":{"enabled":true}})", [](auto& s) {
         // A statusReport section without intervalSecs gets 60, yet an explicit 0 is kept as 0
         // rather than replaced.
         EXPECT_EQ(s.statusReport.intervalSecs, 60);
         EXPECT_TRUE(s.statusReport.enabled);
     }},
    {"StatusReportIntervalZeroReadAsZero", R"({"statusReport":{"intervalSecs":0}})",
     [](auto& s) { EXPECT_EQ(s.statusReport.intervalSecs, 0); }},
    {"StatusUploadWithoutTlsVerifies", R"({"statusUpload":{"baseUrl":"https://u"}})",
     [](auto& s) { EXPECT_TRUE(s.statusUpload.tls.verifyPeers); }},
    {"LinkGraphEnabledKeepsStyling", R"({"linkGraph":{"enabled":true}})", [](auto& s) {
         // Enabling linkGraph alone keeps the default styling strings; only their lengths are
         // checked here.
         EXPECT_EQ(s.linkGraph.coreZtStyling.size(), 44u);
         EXPECT_EQ(s.linkGraph.leafZtStyling.size(), 35u);
         EXPECT_TRUE(s.linkGraph.includeDigraphEnclosure);
     }},
    {"LinkGraphStylingNumberIsDefault", R"({"linkGraph":{"coreZtStyling":5,"leafZtStyling":""}})", [](auto& s) {
         // A number for coreZtStyling falls back to the default text. An empty string is still a
         // string, so it is kept.
         EXPECT_EQ(s.linkGraph.coreZtStyling, "[shape=hexagon color=firebrick style=filled]");
         EXPECT_EQ(s.linkGraph.leafZtStyling, "");
     }},
    {"SapOnlyEnabledGetsItsAddress", R"({"discovery":{"sap":{"enabled":true}}})", [](auto& s) {
         // Setting only enabled in the sap section still fills in its default multicast address,
         // port and age timeout.
         EXPECT_EQ(s.discovery.sap.address.address, "224.2.127.254");
         EXPECT_EQ(s.discovery.sap.address.port, 9875);
         EXPECT_EQ(s.discovery.sap.ageTimeoutMs, 30000);
     }},
    {"SsdpPortOnlyGetsBroadcastAddress", R"({"discovery":{"ssdp":{"address":{"port":1901}}}})", [](auto& s) {
         // Giving only a port under ssdp fills the address with the broadcast default and keeps
         // port 1901. The next row shows that a negative port is replaced by 1900.
         EXPECT_EQ(s.discovery.ssdp.address.address, "255.255.255.255");
         EXPECT_EQ(s.discovery.ssdp.address.port, 1901);
     }},
    {"SsdpNegativePortBecomes1900", R"({"discovery":{"ssdp":{"address":{"port":-5}}}})",
     [](auto& s) { EXPECT_EQ(s.discovery.ssdp.address.port, 1900); }},
    {"DiscoveryAbsentNoSubstitution", R"({})", [](auto& s) {
         // With no discovery section nothing is substituted, so addresses stay empty and ports
         // stay zero. The cistech section gets no substitution even when it is enabled.
         EXPECT_EQ(s.discovery.ssdp.address.address, "");
         EXPECT_EQ(s.discovery.sap.address.port, 0);
     }},
    {"CistechNoSubstitution", R"({"discovery":{"cistech":{"enabled":true}}})", [](auto& s) {
         EXPECT_EQ(s.discovery.cistech.address.address, "");
         EXPECT_EQ(s.discovery.cistech.address.port, 0);
     }},
    {"KavrelWithoutSecurityIsRead", R"({"discovery":{"kavrel":{"enabled":true}}})",
     [](auto& s) { EXPECT_TRUE(s.discovery.kavrel.enabled); }},
    {"AdvertisingOnlyEnabled", R"({"advertising":{"enabled":true}})", [](auto& s) {
         // Only enabled is given, so the service name and ttl come from the defaults.
         EXPECT_EQ(s.advertising.serviceName, "_zentrail._tcp.local.");
         EXPECT_EQ(s.advertising.ttl, 60);
     }},
    // The TCP options are a record of their own: resetting them never takes the
    // multicast TTL of 1.
    {"TcpTxOptionsResetKeepsItsOwnTtl", R"({"tcpTxOptions":{"priority":0}})", [](auto& s) {
         // Priority 0 reads as txpUnmarked and ttl keeps -1. A string ttl also leaves -1, as the
         // next row shows.
         EXPECT_EQ(s.tcpTxOptions.priority, txpUnmarked);
         EXPECT_EQ(s.tcpTxOptions.ttl, -1);
     }},
    {"TcpTxOptionsMistypedTtlIsMinusOne", R"({"tcpTxOptions":{"ttl":"8"}})",
     [](auto& s) { EXPECT_EQ(s.tcpTxOptions.ttl, -1); }},
    {"MulticastTxOptionsOnlyTtl", R"({"multicastTxOptions":{"ttl":8}})", [](auto& s) {
         // The multicast options start from their own defaults, so ttl 8 replaces only the ttl and
         // priority stays txpDscp46.
         EXPECT_EQ(s.multicastTxOptions.ttl, 8);
         EXPECT_EQ(s.multicastTxOptions.priority, txpDscp46);
     }},
    {"UdpKeepaliveOutOfRangeIsRead", R"({"udpStreaming":{"keepaliveIntervalSecs":61}})",
     [](auto& s) { EXPECT_EQ(s.udpStreaming.keepaliveIntervalSecs, 61); }},
    {"UdpExternalStringIsEmpty", R"({"udpStreaming":{"ipv4":{"external":"1.2.3.4"}}})", [](auto& s) {
         // A string external address leaves ipv4 enabled and resets the address to empty, as with
         // any nested address given a string.
         EXPECT_TRUE(s.udpStreaming.ipv4.enabled);
         EXPECT_EQ(s.udpStreaming.ipv4.external.address, "");
         EXPECT_EQ(s.udpStreaming.ipv4.external.port, 0);
     }},
    {"QuicEnabledPortZero", R"({"quic":{"enabled":true,"listenPort":0}})", [](auto& s) {
         // Port 0 is read as given; no range check is applied, just as a keepalive of 61 above is
         // read unchanged.
         EXPECT_TRUE(s.quic.enabled);
         EXPECT_EQ(s.quic.listenPort, 0);
     }},
    {"LimitsOnlyMaxClients", R"({"limits":{"maxClients":10}})", [](auto& s) {
         // Only maxClients is given; every other limit keeps its default, with maxPeers at 0.
         EXPECT_EQ(s.limits.maxClients, 10u);
         EXPECT_EQ(s.limits.maxPeers, 0u);
         EXPECT_EQ(s.limits.maxInboundBacklog, 64u);
         EXPECT_EQ(s.limits.lowPriorityQueueThreshold, 64u);
         EXPECT_EQ(s.limits.normalPriorityQueueThreshold, 256u);
         EXPECT_EQ(s.limits.denyNewConnectionCpuThreshold, 75u);
         EXPECT_EQ(s.limits.warnAtCpuThreshold, 65u);
     }},
    {"LimitsMinusOneIsModulo", R"({"limits":{"maxClients":-1,"maxInboundBacklog":0}})", [](auto& s) {
         // -1 wraps modulo 2^32 to 4294967295 for an unsigned limit, and an explicit 0 backlog is
         // kept.
         EXPECT_EQ(s.limits.maxClients, 4294967295u);
         EXPECT_EQ(s.limits.maxInboundBacklog, 0u);
     }},
    {"WatchdogDisabledKeepsInterval", R"({"watchdog":{"enabled":false}})", [](auto& s) {
         // Disabling the watchdog does not reset its other members.
         EXPECT_FALSE(s.watchdog.enabled);
         EXPECT_EQ(s.watchdog.intervalMs, 5000);
         EXPECT_TRUE(s.watchdog.abortOnHang);
     }},
    {"FipsEnabledNumberIsFalse", R"({"fipsCrypto":{"enabled":1}})", [](auto& s) { EXPECT_FALSE(s.fipsCrypto.enabled); }},
    {"SyslogStringIsFalse", R"({"logging":{"enableSyslog":"yes"}})",
     [](auto& s) { EXPECT_FALSE(s.logging.enableSyslog); }},
    {"CertificateNumberIsEmptyKeyStillRead", R"({"certificate":{"certificate":5,"key":"K"}})", [](auto& s) {
         // A non-string certificate leaves that field empty while the sibling key is still read.
         EXPECT_EQ(s.certificate.certificate, "");
         EXPECT_EQ(s.certificate.key, "K");
     }},
    {"EmptyTlsObjectIsDefaults", R"({"tls":{}})", [](auto& s) {
         // An empty tls object gives the defaults: peers are verified, the OS trust store is used,
         // self-signed certificates are not allowed, and there is no CA list.
         EXPECT_TRUE(s.tls.verifyPeers);
         EXPECT_FALSE(s.tls.allowSelfSignedCertificates);
         EXPECT_TRUE(s.tls.useOsTrustStore);
         EXPECT_TRUE(s.tls.caCertificates.empty());
     }},
    {"GroupRestrictionsWithoutType", R"({"groupRestrictions":{"elements":["a"]}})", [](auto& s) {
         // Without a type the restriction type is rtNone, yet the elements are still read.
         EXPECT_EQ(s.groupRestrictions.type, rtNone);
         EXPECT_EQ(s.groupRestrictions.elements, std::vector<std::string>{"a"});
     }},
    {"AdditionalIdentityString", R"({"additionalIdentities":["x",{"name":3,"certificate":{"certificate":"C"}}]})",
     [](auto& s) {
         // A string entry in additionalIdentities becomes an empty identity instead of being
         // dropped. A numeric name stays empty while its certificate is still read.
         ASSERT_EQ(s.additionalIdentities.size(), 2u);
         EXPECT_EQ(s.additionalIdentities[0].name, "");
         EXPECT_EQ(s.additionalIdentities[0].certificate.certificate, "");
         EXPECT_EQ(s.additionalIdentities[1].name, "");
         EXPECT_EQ(s.additionalIdentities[1].certificate.certificate, "C");
     }},
    {"ReflectorSecondLacksTx", R"({"staticReflectors":[{"id":"a","rx":{},"tx":{}},{"id":"b","rx":{}}]})",
     [](auto& s) { EXPECT_TRUE(s.staticReflectors.empty()); }},
    {"ReflectorIdNumber", R"({"staticReflectors":[{"id":1,"rx":{},"tx":{}}]})",
     [](auto& s) { EXPECT_TRUE(s.staticReflectors.empty()); }},
    {"ReflectorRxString", R"({"staticReflectors":[{"id":"a","rx":"x","tx":{"address":"239.0.0.1","port":5}}]})",
     [](auto& s) {
         // A reflector list is all-or-nothing on id and tx: one entry without tx, or with a
         // numeric id, empties the whole list, as the two rows above show. A string rx only resets
         // that one address.
         ASSERT_EQ(s.staticReflectors.size(), 1u);
         EXPECT_EQ(s.staticReflectors[0].rx.address, "");
         EXPECT_EQ(s.staticReflectors[0].rx.port, 0);
         EXPECT_EQ(s.staticReflectors[0].tx.port, 5);
         EXPECT_EQ(s.staticReflectors[0].directionRestriction, rdrNone);
     }},
    {"IgmpEnabledNumberIsFalse", R"({"igmpSnooping":{"enabled":1}})", [](auto& s) { EXPECT_FALSE(s.igmpSnooping.enabled); }},
    {"RtBehaviorEntryNumber", R"({"peerRtBehaviors":[5,{"behavior":3,"atOrAboveMs":100,"runCmd":"c"}]})",
     [](auto& s) {
         // Entries keep their positions: a number becomes a reset behavior (prbNone, 0 ms), and
         // behavior 3 reads as prbReportError.
         ASSERT_EQ(s.peerRtBehaviors.size(), 2u);
         EXPECT_EQ(s.peerRtBehaviors[0].behavior, prbNone);
         EXPECT_EQ(s.peerRtBehaviors[0].atOrAboveMs, 0u);
         EXPECT_EQ(s.peerRtBehaviors[1].behavior, prbReportError);
         EXPECT_EQ(s.peerRtBehaviors[1].runCmd, "c");
     }},
    // "nsm": the flat form is the state machine alone; a node key makes it a whole node.
    {"NsmFlatTokenStart", R"({"nsm":{"tokenStart":5,"id":"sm"}})", [](auto& s) {
         // tokenStart selects the flat form, so id "sm" goes to the state machine and the node id
         // stays empty, while tokenEnd keeps its default.
         EXPECT_EQ(s.nsm.stateMachine.tokenStart, 5);
         EXPECT_EQ(s.nsm.stateMachine.tokenEnd, 2000000);
         EXPECT_EQ(s.nsm.stateMachine.id, "sm");
         EXPECT_EQ(s.nsm.id, "");
     }},
    {"NsmWholeNode", R"({"nsm":{"id":"n","cot":{"useCot":true,"uid":"u"}}})", [](auto& s) {
         // cot is a node key, so the object is read as a whole node, and idleIntervalSecs keeps
         // its default of 30.
         EXPECT_EQ(s.nsm.id, "n");
         EXPECT_TRUE(s.nsm.cot.useCot);
         EXPECT_EQ(s.nsm.cot.uid, "u");
         EXPECT_EQ(s.nsm.cot.idleIntervalSecs, 30);
     }},
    {"NsmDomainNameFallback", R"({"nsm":{"scripts":{},"domainId":"","domainName":"dn"}})",
     [](auto& s) { EXPECT_EQ(s.nsm.domainId, "dn"); }},
    {"NsmDomainIdWins", R"({"nsm":{"scripts":{},"domainId":"di","domainName":"dn"}})",
     [](auto& s) { EXPECT_EQ(s.nsm.domainId, "di"); }},
    {"NsmResourcesLenient", R"({"nsm":{"resources":[{"priority":1},{"id":"r"},7]}})", [](auto& s) {
         // Resources drop both an entry without id and a non-object; the kept resource gets the
         // default priority of -1.
         ASSERT_EQ(s.nsm.stateMachine.resources.size(), 1u);
         EXPECT_EQ(s.nsm.stateMachine.resources[0].id, "r");
         EXPECT_EQ(s.nsm.stateMachine.resources[0].priority, -1);
     }},
    {"NsmPeriodicNotAnObject", R"({"nsm":{"periodics":[3]}})", [](auto& s) {
         // Periodics, unlike resources, keep a non-object entry as a defaulted one with empty id
         // and command and interval 1.
         ASSERT_EQ(s.nsm.periodics.size(), 1u);
         EXPECT_EQ(s.nsm.periodics[0].id, "");
         EXPECT_EQ(s.nsm.periodics[0].intervalSecs, 1);
         EXPECT_EQ(s.nsm.periodics[0].command, "");
     }},
    {"NsmNetworkingAbsentPortZero", R"({"nsm":{"tokenStart":1}})",
     [](auto& s) { EXPECT_EQ(s.nsm.stateMachine.networking.port, 0); }},
    {"NsmNetworkingPresentPort8513", R"({"nsm":{"networking":{"ttl":4}}})", [](auto& s) {
         // Networking gets port 8513 only when its section is present; without it the port stays
         // 0, as the row above shows.
         EXPECT_EQ(s.nsm.stateMachine.networking.port, 8513);
         EXPECT_EQ(s.nsm.stateMachine.networking.ttl, 4);
     }},
    {"NsmNotAnObjectIsReset", R"({"nsm":[1]})", [](auto& s) {
         // An nsm value that is not an object leaves the node at its reset values: fixedToken -1
         // and IPv4.
         EXPECT_EQ(s.nsm.fixedToken, -1);
         EXPECT_EQ(s.nsm.ipFamily, ipfIpv4);
     }},
};

class ServerQuirks : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(ServerQuirks, ReadAsExpected)
{
    const auto& c = GetParam();
    ZentrailServer server;
    auto result = readZentrailServerText(c.text, server);
    // Every quirk row must still load successfully; the quirk shows only in the values read.
    ASSERT_TRUE(result.ok) << result.error;
    c.check(server);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerQuirks, ::testing::ValuesIn(kQuirks),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestrictionCase {
    const char* text;
    const char* issue;  // the first fatal issue's text
};

// An unusable value under a key that restricts access fails the load (fail closed):
// an empty list would otherwise widen access silently.
const RestrictionCase kRestrictionFaults[] = {
    {R"({"blockedDomains":["a",1]})", "blockedDomains[1]: not a string"},
    {R"({"blockedDomains":"a"})", "blockedDomains: not an array"},
    {R"({"tls":{"crlSerials":["01","02",3]}})", "tls.crlSerials[2]: not a string"},
    {R"({"tls":{"caCertificates":"-----BEGIN"}})", "tls.caCertificates: not an array"},
    {R"({"statusUpload":{"tls":{"caCertificates":[null]}}})", "statusUpload.tls.caCertificates[0]: not a string"},
    {R"({"groupRestrictions":"a"})", "groupRestrictions: not an object"},
    {R"({"groupRestrictions":{"type":1,"elements":["a",{}]}})", "groupRestrictions.elements[1]: not a string"},
    {R"({"groupRestrictions":{"type":"1","elements":["a"]}})", "groupRestrictions.type: not a number"},
    {R"({"multicastRestrictions":[]})", "multicastRestrictions: not an object"},
    {R"({"multicastRestrictions":{"type":1,"elements":[{"rx":{},"tx":{}},"x"]}})",
     "multicastRestrictions.elements[1]: not an object"},
    {R"({"extendedGroupRestrictions":{}})", "extendedGroupRestrictions: not an array"},
    {R"({"extendedGroupRestrictions":[{"id":"g","restrictions":[{"type":1,"elements":[2]}]}]})",
     "extendedGroupRestrictions[0].restrictions[0].elements[0]: not a string"},
};

class RestrictingLists : public ::testing::TestWithParam<RestrictionCase> {};

TEST_P(RestrictingLists, UnusableRestrictionFailsTheLoad)
{
    const auto& c = GetParam();
    ZentrailServer server;
    auto result = readZentrailServerText(c.text, server);
    EXPECT_FALSE(result.ok);
    // The issue text is searched for anywhere in the combined error, and at least one reported
    // issue must be fatal.
    EXPECT_NE(result.error.find(c.issue), std::string::npos) << result.error;
    ASSERT_TRUE(hasFatalIssue(result.issues));
}

INSTANTIATE_TEST_SUITE_P(Table, RestrictingLists, ::testing::ValuesIn(kRestrictionFaults));

TEST(RestrictingLists, OtherListsOnlyWarn)
{
    ZentrailServer server;
    // Each value here is unusable, but none sits under a restricting key, so the load succeeds and
    // every issue is only a warning. This includes non-string subjectRestrictions elements and a
    // reflector without tx.
    auto result = readZentrailServerText(
        R"({"allowedDomains":["a",1],"extraDomains":"x","listenPort":"8000",
            "staticReflectors":[{"id":"a","rx":{}}],"tls":{"subjectRestrictions":{"elements":[1]}}})",
        server);
    ASSERT_TRUE(result.ok) << result.error;
    std::vector<std::string> texts;
    for (const auto& issue : result.issues) {
        EXPECT_FALSE(issue.fatal) << issue.text();
        texts.push_back(issue.text());
    }
    // Issues appear in the order the reader visits sections, not in the order of keys in the text.
    EXPECT_EQ(texts, (std::vector<std::string>{"listenPort: not a number",
                                               "tls.subjectRestrictions.elements[0]: not a string",
                                               "staticReflectors[0].tx: missing", "allowedDomains[1]: not a string",
                                               "extraDomains: not an array"}));
}

TEST(ServerFile, ParseErrorsAndMissingFilesFailWithoutTouchingTheRecord)
{
    ZentrailServer server;
    server.listenPort = 1234;
    // Empty text, an unclosed object and both comment styles are parse errors. Each must fail with
    // a message and leave listenPort at 1234.
    for (const char* text : {"", "{", "{\"a\":1 // c\n}", "{\"a\":1 /* c */}"}) {
        auto result = readZentrailServerText(text, server);
        EXPECT_FALSE(result.ok) << text;
        EXPECT_FALSE(result.error.empty());
    }
    EXPECT_EQ(server.listenPort, 1234);
    // A missing file fails with an error that names the path, and the record is again left
    // untouched.
    auto missing = readZentrailServerFile("/nonexistent/zentrail.json", server);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("/nonexistent/zentrail.json"), std::string::npos);
    EXPECT_EQ(server.listenPort, 1234);

    // The sample file sets every key; its ipFamily reading as IPv6 shows that a successful read
    // does overwrite the record.
    auto fromFile = readZentrailServerFile(std::string(ZT_TEST_DATA_DIR) + "/server-every-key.json", server);
    EXPECT_TRUE(fromFile.ok) << fromFile.error;
    EXPECT_EQ(server.ipFamily, ipfIpv6);
}

TEST(PeerRtBehaviors, SortDescendingByThreshold)
{
    ZentrailServer server;
    ASSERT_TRUE(readZentrailServerText(
                    R"({"peerRtBehaviors":[{"atOrAboveMs":0},{"atOrAboveMs":500},{"atOrAboveMs":200},
                                           {"atOrAboveMs":4294967295}]})",
                    server)
                    .ok);
    // Reading keeps the file's order. sortPeerRtBehaviors orders by atOrAboveMs descending, so the
    // largest threshold, here the 32-bit maximum, comes first.
    sortPeerRtBehaviors(server.peerRtBehaviors);
    std::vector<uint32_t> order;
    for (const auto& b : server.peerRtBehaviors) {
        order.push_back(b.atOrAboveMs);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{4294967295u, 500u, 200u, 0u}));

    nlohmann::json j;
    // to_json writes every member, including the defaulted behavior and the empty runCmd. Keys
    // come out sorted, because nlohmann's default object type keeps them in order.
    to_json(j, server.peerRtBehaviors[0]);
    EXPECT_EQ(j.dump(), R"({"atOrAboveMs":4294967295,"behavior":0,"runCmd":""})");
}

}  // namespace
