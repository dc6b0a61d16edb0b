/*
 * Declares the node state machine's configuration records as plain members, each with a static
 * constexpr fields() table. The table pairs each JSON key with a member pointer through keep,
 * withDefault, section or list. Nested records such as NsmNetworking, the scripts and the status
 * report settings appear as sections of NsmConfiguration or NsmNode, and vectors of records appear
 * as lists. Each record's clear() goes through resetRecord, and ZT_CONFIG_RECORD_IO declares its
 * readers and writers. NsmConfiguration and NsmNode add afterRead hooks, defined in
 * NsmRecords.cpp, for the resources list and the domainName fallback. NsmNode also has its own
 * readFrom, which chooses between its two forms.
 */
#pragma once

// Settings of a node state machine, carried under the server's "nsm" key. The router
// keeps them with its configuration; nothing else acts on them.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ProcessSettings.h"
#include "config/RecordFields.h"
#include "config/ReportSettings.h"
#include "config/TransportSettings.h"

namespace ConfigurationObjects {

// Networking of the state machine. The reset port is 0, but a present "networking"
// without a usable "port" gives 8513.
class NsmNetworking : public ConfigurationObjectBase {
public:
    // Handed to the port entry through readDefaultOf, separately from the member's own initialiser
    // of 0.
    static constexpr int32_t kDefaultPort = 8513;

    std::string address;
    int32_t port = 0;
    int32_t ttl = 1;
    TxPriority priority = txpDscp46;
    int32_t txOversend = 0;
    // Each direction has its own impairment settings, read from its own section key.
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    std::string cryptoPassword;
    int32_t maxUdpPayloadBytes = 800;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNetworking;
        // Every member has exactly one entry, in declaration order. Only port carries
        // readDefaultOf, and address uses keep where the rest use withDefault or section.
        return std::make_tuple(keep("address", &R::address), withDefault("port", &R::port).readDefaultOf(kDefaultPort),
                               withDefault("ttl", &R::ttl), withDefault("priority", &R::priority),
                               withDefault("txOversend", &R::txOversend), section("rxImpairment", &R::rxImpairment),
                               section("txImpairment", &R::txImpairment),
                               withDefault("cryptoPassword", &R::cryptoPassword),
                               withDefault("maxUdpPayloadBytes", &R::maxUdpPayloadBytes));
    }
};
ZT_CONFIG_RECORD_IO(NsmNetworking);

// One entry of NsmConfiguration::resources. afterRead drops any element whose id comes out empty,
// so a priority alone never makes a resource.
class NsmNodeResource : public ConfigurationObjectBase {
public:
    std::string id;
    int32_t priority = -1;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeResource;
        return std::make_tuple(keep("id", &R::id), withDefault("priority", &R::priority));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeResource);

// "stateMachine" (or the whole "nsm" object in its flat form). Unlike other lists,
// "resources" is lenient: elements that are not objects or have no id are skipped.
class NsmConfiguration : public ConfigurationObjectBase {
public:
    std::string id;
    bool favorUptime = false;
    NsmNetworking networking;
    // The fields table marks this list notRead(), and NsmConfiguration::afterRead clears and fills
    // it under its own lenient rules.
    std::vector<NsmNodeResource> resources;
    int32_t tokenStart = 1000000;
    int32_t tokenEnd = 2000000;
    int32_t intervalSecs = 1;
    int32_t transitionSecsFactor = 3;
    int32_t internalMultiplier = 1;
    int32_t goingActiveRandomDelayMs = 500;
    // Separate from NsmNodeLogging::logCommandOutput; the two are read from different objects.
    bool logCommandOutput = false;

    void clear() { resetRecord(*this); }
    void afterRead(const nlohmann::json& value, const ReadContext& ctx);
    static constexpr auto fields()
    {
        using R = NsmConfiguration;
        // resources is listed like the other members but marked notRead(), leaving its reading to
        // afterRead. Every other member has one plain entry in declaration order.
        return std::make_tuple(keep("id", &R::id), withDefault("favorUptime", &R::favorUptime),
                               section("networking", &R::networking), list("resources", &R::resources).notRead(),
                               withDefault("tokenStart", &R::tokenStart), withDefault("tokenEnd", &R::tokenEnd),
                               withDefault("intervalSecs", &R::intervalSecs),
                               withDefault("transitionSecsFactor", &R::transitionSecsFactor),
                               withDefault("internalMultiplier", &R::internalMultiplier),
                               withDefault("goingActiveRandomDelayMs", &R::goingActiveRandomDelayMs),
                               withDefault("logCommandOutput", &R::logCommandOutput));
    }
};
ZT_CONFIG_RECORD_IO(NsmConfiguration);

// One string per state or event, each under a key of the same name.
class NsmNodeScripts : public ConfigurationObjectBase {
public:
    std::string onIdle;
    std::string beforeGoingActive;
    std::string onGoingActive;
    std::string beforeActive;
    std::string onActive;
    std::string inDashboard;
    std::string onStatusReport;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeScripts;
        return std::make_tuple(keep("onIdle", &R::onIdle), keep("beforeGoingActive", &R::beforeGoingActive),
                               keep("onGoingActive", &R::onGoingActive), keep("beforeActive", &R::beforeActive),
                               keep("onActive", &R::onActive), keep("inDashboard", &R::inDashboard),
                               keep("onStatusReport", &R::onStatusReport));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeScripts);

class NsmNodeLogging : public ConfigurationObjectBase {
public:
    int32_t level = 3;
    bool dashboard = false;
    // Separate from NsmConfiguration::logCommandOutput in the state machine settings.
    bool logCommandOutput = false;
    bool logResourceStates = false;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeLogging;
        return std::make_tuple(withDefault("level", &R::level), withDefault("dashboard", &R::dashboard),
                               withDefault("logCommandOutput", &R::logCommandOutput),
                               withDefault("logResourceStates", &R::logResourceStates));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeLogging);

// Uses the same four keys as NsmNodeElectionGateSettings and NsmNodeActiveHealthCheckSettings, and
// failClosed starts true in all three. The intervals differ: 10 seconds here, 2 for the election
// gate and 5 for the health check.
class NsmNodeCotLocationPollSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 10;
    bool failClosed = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeCotLocationPollSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("runCmd", &R::runCmd),
                               withDefault("intervalSecs", &R::intervalSecs), withDefault("failClosed", &R::failClosed));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeCotLocationPollSettings);

// The position values lat, lon, ce, hae and le are held as strings, like the other CoT text
// fields, and are not numbers.
class NsmNodeCotSettings : public ConfigurationObjectBase {
public:
    bool useCot = false;
    std::string uid;
    std::string type;
    std::string how;
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    std::string detailJson;
    bool announceWhenIdle = false;
    int32_t idleIntervalSecs = 30;
    // Read from the "locationPoll" key inside the cot object.
    NsmNodeCotLocationPollSettings locationPoll;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeCotSettings;
        return std::make_tuple(withDefault("useCot", &R::useCot), keep("uid", &R::uid), keep("type", &R::type),
                               keep("how", &R::how), keep("lat", &R::lat), keep("lon", &R::lon), keep("ce", &R::ce),
                               keep("hae", &R::hae), keep("le", &R::le), keep("callsign", &R::callsign),
                               keep("detailJson", &R::detailJson),
                               withDefault("announceWhenIdle", &R::announceWhenIdle),
                               withDefault("idleIntervalSecs", &R::idleIntervalSecs),
                               section("locationPoll", &R::locationPoll));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeCotSettings);

// One element of NsmNode::periodics; this list has no afterRead of its own, unlike resources.
class NsmNodePeriodic : public ConfigurationObjectBase {
public:
    std::string id;
    int32_t intervalSecs = 1;
    std::string command;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodePeriodic;
        return std::make_tuple(keep("id", &R::id), withDefault("intervalSecs", &R::intervalSecs),
                               keep("command", &R::command));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodePeriodic);

class NsmNodeElectionGateSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 2;
    bool failClosed = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeElectionGateSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("runCmd", &R::runCmd),
                               withDefault("intervalSecs", &R::intervalSecs), withDefault("failClosed", &R::failClosed));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeElectionGateSettings);

// Adds unhealthyGraceMs and releaseCooldownSecs to the four keys it shares with the election gate
// and location poll.
class NsmNodeActiveHealthCheckSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 5;
    int32_t unhealthyGraceMs = 5000;
    int32_t releaseCooldownSecs = 30;
    bool failClosed = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeActiveHealthCheckSettings;
        return std::make_tuple(withDefault("enabled", &R::enabled), keep("runCmd", &R::runCmd),
                               withDefault("intervalSecs", &R::intervalSecs),
                               withDefault("unhealthyGraceMs", &R::unhealthyGraceMs),
                               withDefault("releaseCooldownSecs", &R::releaseCooldownSecs),
                               withDefault("failClosed", &R::failClosed));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeActiveHealthCheckSettings);

// Read from the "immediate" key of the status report settings. The feature itself starts disabled,
// but both triggers start enabled, with at least 3 seconds between reports by default.
class NsmNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase {
public:
    bool enabled = false;
    int32_t minIntervalSecs = 3;
    bool onStateChange = true;
    bool onOwnerChange = true;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeStatusReportImmediateConfiguration;
        return std::make_tuple(withDefault("enabled", &R::enabled), withDefault("minIntervalSecs", &R::minIntervalSecs),
                               withDefault("onStateChange", &R::onStateChange),
                               withDefault("onOwnerChange", &R::onOwnerChange));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeStatusReportImmediateConfiguration);

class NsmNodeStatusReportConfiguration : public ConfigurationObjectBase {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;
    bool includeResourceDetail = false;
    // A section of its own under "immediate", so it is read only from a nested object.
    NsmNodeStatusReportImmediateConfiguration immediate;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = NsmNodeStatusReportConfiguration;
        return std::make_tuple(keep("fileName", &R::fileName), withDefault("intervalSecs", &R::intervalSecs),
                               withDefault("enabled", &R::enabled), keep("runCmd", &R::runCmd),
                               withDefault("includeResourceDetail", &R::includeResourceDetail),
                               section("immediate", &R::immediate));
    }
};
ZT_CONFIG_RECORD_IO(NsmNodeStatusReportConfiguration);

// The server's "nsm". Its reader dispatches: an "nsm" object holding any of the node
// keys (kNodeKeys) is a whole node; any other object is the flat form, read as the
// node's state machine alone.
class NsmNode : public ConfigurationObjectBase {
public:
    // readFrom(NsmNode) checks these eight keys, and the first one present selects the whole-node
    // form. id, name, domainId, logging and the other members are not listed here. An object
    // carrying only those is therefore read as the flat form, into stateMachine.
    static constexpr const char* kNodeKeys[] = {"stateMachine", "cot",          "scripts",      "periodics",
                                               "electionGate", "activeHealthCheck", "statusReport",
                                               "multicastInterfaceName"};

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id;
    std::string name;
    // An empty result after reading, including an explicit "", lets afterRead take "domainName"
    // instead.
    std::string domainId;  // "domainId", else "domainName"
    // Declared here, but read last; see fields().
    IpFamily ipFamily = ipfIpv4;
    std::string multicastInterfaceName;
    NsmConfiguration stateMachine;
    int32_t defaultPriority = 0;
    int32_t fixedToken = -1;
    bool dashboardToken = false;
    NsmNodeScripts scripts;
    NsmNodeLogging logging;
    NsmNodeCotSettings cot;
    // Read as a list of NsmNodePeriodic records under "periodics", which is also one of kNodeKeys.
    std::vector<NsmNodePeriodic> periodics;
    NsmNodeElectionGateSettings electionGate;
    NsmNodeActiveHealthCheckSettings activeHealthCheck;
    NsmNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    std::string configurationCheckSignalName = "qvx.7b392d1.${id}";
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;

    // readFrom calls this first, before it checks that the value is an object, so a refused value
    // still leaves the record reset.
    void clear() { resetRecord(*this); }
    // Fills domainId from "domainName" when "domainId" gave an empty string.
    void afterRead(const nlohmann::json& value, const ReadContext& ctx);
    // Reading order: the table's, with "ipFamily" last.
    static constexpr auto fields()
    {
        using R = NsmNode;
        // Every member has exactly one entry. Only ipFamily is out of declaration order, and
        // "domainName" is absent because afterRead handles it.
        return std::make_tuple(
            section("fipsCrypto", &R::fipsCrypto), section("watchdog", &R::watchdog), keep("id", &R::id),
            keep("name", &R::name), keep("domainId", &R::domainId),
            keep("multicastInterfaceName", &R::multicastInterfaceName), section("stateMachine", &R::stateMachine),
            withDefault("defaultPriority", &R::defaultPriority), withDefault("fixedToken", &R::fixedToken),
            withDefault("dashboardToken", &R::dashboardToken), section("scripts", &R::scripts),
            section("logging", &R::logging), section("cot", &R::cot), list("periodics", &R::periodics),
            section("electionGate", &R::electionGate), section("activeHealthCheck", &R::activeHealthCheck),
            section("statusReport", &R::statusReport), section("statusUpload", &R::statusUpload),
            withDefault("configurationCheckSignalName", &R::configurationCheckSignalName),
            section("rxCapture", &R::rxCapture), section("txCapture", &R::txCapture), section("tuning", &R::tuning),
            withDefault("ipFamily", &R::ipFamily));
    }
};
// readFrom / from_json dispatch between the whole-node and the flat form.
ZT_CONFIG_RECORD_IO(NsmNode);

}  // namespace ConfigurationObjects
