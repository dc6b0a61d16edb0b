#pragma once

// The whole server configuration: one JSON document describing a router. One
// process-wide instance is filled by the loader on the main thread before any other
// thread reads it; the router works on its own copy. Nothing writes the file; the
// writer exists for diagnostics and tests (it includes passwords and keys: never log it).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/DiscoverySettings.h"
#include "config/NsmRecords.h"
#include "config/PeeringConfiguration.h"
#include "config/ProcessSettings.h"
#include "config/RecordFields.h"
#include "config/ReportSettings.h"
#include "config/RestrictionSettings.h"
#include "config/TlsAndAddresses.h"
#include "config/TransportSettings.h"

namespace ConfigurationObjects {

// Stream-id privacy: 0 off; 1 to 18 digest the stream id with one field of the far
// end's certificate, the value choosing the field.
enum StreamIdPrivacyType : int32_t {
    siptOff = 0,
};

class ZentrailServer : public ConfigurationObjectBase {
public:
    static constexpr const char* kDefaultConfigurationCheckSignalName = "qvx.7b392d1.${id}";

    StreamIdPrivacyType streamIdPrivacyType = siptOff;
    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    EnginePolicyLogging logging;
    std::string id;
    std::string name;
    int32_t listenPort = 7443;
    IpFamily ipFamily = ipfIpv4;
    std::string interfaceName;
    SecurityCertificate certificate;
    std::string peeringConfigurationFileName;
    std::string peeringConfigurationFileCommand;
    int32_t peeringConfigurationFileCheckSecs = 60;
    bool allowMulticastForwarding = false;
    int32_t ioPools = -1;
    ZentrailServerStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    ZentrailServerLimits limits;
    ZentrailServerLinkGraph linkGraph;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    bool allowPeerForwarding = false;  // held
    std::string multicastInterfaceName;
    Tls tls;
    DiscoveryConfiguration discovery;
    bool forwardDiscoveredGroups = false;  // held
    bool forwardMulticastAddressing = false;
    // The router's current peering; no key fills it (the router replaces it whenever it
    // loads the peering file).
    PeeringConfiguration peeringConfiguration;
    bool isMeshLeaf = false;
    bool disableMessageSigning = false;
    NetworkAddressRestrictionList multicastRestrictions;
    IgmpSnooping igmpSnooping;
    std::vector<ZentrailReflector> staticReflectors;
    TcpNetworkTxOptions tcpTxOptions;
    NetworkTxOptions multicastTxOptions;
    std::string certStoreFileName;
    std::string certStorePasswordHex;
    StringRestrictionList groupRestrictions;
    GroupRestrictionAccessPolicyType groupRestrictionAccessPolicyType = grapByType;
    std::vector<ZentrailExtendedGroupRestriction> extendedGroupRestrictions;
    std::string configurationCheckSignalName = kDefaultConfigurationCheckSignalName;
    ZentrailUdpStreaming udpStreaming;
    uint32_t normalTaskQueueBias = 0;
    bool enableLeafReflectionReverseSubscription = false;  // held
    bool disableLoopDetection = false;
    uint32_t maxSecurityLevel = 0;
    ZentrailServerRouteMap routeMap;
    ZentrailServerStreamStatsExport streamStatsExport;
    uint32_t maxOutboundPeerConnectionIntervalDeltaSecs = 15;
    int32_t peerRtTestIntervalMs = 60000;
    std::vector<ZentrailZtRtTimingBehavior> peerRtBehaviors;  // sorted by main after loading
    ZentrailWebsocketSettings websocket;
    ZentrailQuicSettings quic;
    NsmNode nsm;
    ZentrailAdvertisingSettings advertising;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    std::string domainName;
    std::vector<std::string> allowedDomains;
    std::vector<std::string> blockedDomains;
    std::vector<std::string> extraDomains;
    TuningSettings tuning;
    std::vector<NamedIdentity> additionalIdentities;

    void clear() { resetRecord(*this); }

    // The 61 keys in reading order. Keys that restrict access are marked: an unusable
    // value under them is a fatal read issue.
    static constexpr auto fields()
    {
        using R = ZentrailServer;
        return std::make_tuple(
            section("fipsCrypto", &R::fipsCrypto), section("watchdog", &R::watchdog), section("logging", &R::logging),
            keep("id", &R::id), keep("name", &R::name), section("certificate", &R::certificate),
            keep("interfaceName", &R::interfaceName), withDefault("listenPort", &R::listenPort),
            withDefault("allowMulticastForwarding", &R::allowMulticastForwarding),
            keep("peeringConfigurationFileName", &R::peeringConfigurationFileName),
            keep("peeringConfigurationFileCommand", &R::peeringConfigurationFileCommand),
            withDefault("peeringConfigurationFileCheckSecs", &R::peeringConfigurationFileCheckSecs),
            withDefault("ioPools", &R::ioPools), section("statusReport", &R::statusReport),
            section("statusUpload", &R::statusUpload), section("limits", &R::limits),
            section("linkGraph", &R::linkGraph),
            section("externalHealthCheckResponder", &R::externalHealthCheckResponder),
            withDefault("allowPeerForwarding", &R::allowPeerForwarding),
            keep("multicastInterfaceName", &R::multicastInterfaceName), section("tls", &R::tls),
            section("discovery", &R::discovery), withDefault("forwardDiscoveredGroups", &R::forwardDiscoveredGroups),
            withDefault("forwardMulticastAddressing", &R::forwardMulticastAddressing),
            withDefault("isMeshLeaf", &R::isMeshLeaf), withDefault("disableMessageSigning", &R::disableMessageSigning),
            section("multicastRestrictions", &R::multicastRestrictions).restricting(),
            section("igmpSnooping", &R::igmpSnooping), list("staticReflectors", &R::staticReflectors),
            section("tcpTxOptions", &R::tcpTxOptions), section("multicastTxOptions", &R::multicastTxOptions),
            keep("certStoreFileName", &R::certStoreFileName), keep("certStorePasswordHex", &R::certStorePasswordHex),
            section("groupRestrictions", &R::groupRestrictions).restricting(),
            withDefault("configurationCheckSignalName", &R::configurationCheckSignalName),
            section("udpStreaming", &R::udpStreaming), withDefault("normalTaskQueueBias", &R::normalTaskQueueBias),
            withDefault("enableLeafReflectionReverseSubscription", &R::enableLeafReflectionReverseSubscription),
            withDefault("disableLoopDetection", &R::disableLoopDetection),
            withDefault("maxSecurityLevel", &R::maxSecurityLevel), section("routeMap", &R::routeMap),
            section("streamStatsExport", &R::streamStatsExport),
            withDefault("maxOutboundPeerConnectionIntervalDeltaSecs", &R::maxOutboundPeerConnectionIntervalDeltaSecs),
            withDefault("peerRtTestIntervalMs", &R::peerRtTestIntervalMs),
            list("peerRtBehaviors", &R::peerRtBehaviors), section("websocket", &R::websocket),
            section("quic", &R::quic), section("nsm", &R::nsm), section("advertising", &R::advertising),
            list("extendedGroupRestrictions", &R::extendedGroupRestrictions).restricting(),
            withDefault("groupRestrictionAccessPolicyType", &R::groupRestrictionAccessPolicyType),
            withDefault("ipFamily", &R::ipFamily), section("rxCapture", &R::rxCapture),
            section("txCapture", &R::txCapture), keep("domainName", &R::domainName),
            list("allowedDomains", &R::allowedDomains), list("blockedDomains", &R::blockedDomains).restricting(),
            list("extraDomains", &R::extraDomains), section("tuning", &R::tuning),
            list("additionalIdentities", &R::additionalIdentities),
            withDefault("streamIdPrivacyType", &R::streamIdPrivacyType));
    }
};
// from_json never fails: it resets the record and reads every key it can use; a
// document that is not an object yields the defaults. readFrom also reports issues.
ZT_CONFIG_RECORD_IO(ZentrailServer);

// The outcome of reading a server configuration.
struct ServerReadResult {
    // False for text that is not JSON, a file that cannot be read, or a fatal issue (an
    // unusable value under a key that restricts access): the configuration must not be
    // used. `error` then says why.
    bool ok = false;
    std::string error;
    // Every present-but-unusable value, in reading order; the caller logs them (fatal
    // ones as errors, the others as warnings).
    std::vector<ReadIssue> issues;
};

// Resets `server` and reads the parsed document into it.
ServerReadResult readZentrailServer(const nlohmann::json& document, ZentrailServer& server);
// Parses `text` (comments refused) and reads it; a parse error leaves `server` unchanged.
ServerReadResult readZentrailServerText(std::string_view text, ZentrailServer& server);
// Reads the file at `path` whole and then as readZentrailServerText.
ServerReadResult readZentrailServerFile(const std::string& path, ZentrailServer& server);

}  // namespace ConfigurationObjects
