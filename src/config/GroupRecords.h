/*
 * Declares the records that discovery hands on, each with a static fields() tuple that names its
 * JSON keys for the generic record code. PlatformDiscoveredService is bound with
 * ZT_CONFIG_RECORD_IO and has both a reader and a writer. Every other record lists its members
 * with written() and declares only to_json through ZT_CONFIG_RECORD_WRITER. Records nest by value,
 * and each nested type has its own to_json, so writing a Group converts TxAudio, RouterEntry,
 * AudioGate and the rest through theirs. Because out is an nlohmann::json, whose objects are a
 * sorted map, written keys come out in alphabetical order whatever the tuple order.
 */
#pragma once

// What discovery finds on the local network, handed on as compact JSON text: platform
// services (SSDP), groups learnt from SAP/SDP adverts, and gateway assets with the full
// Group description of their talk-group. The group family is written only; only
// PlatformDiscoveredService can be read back.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ProcessSettings.h"
#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"
#include "config/TransportSettings.h"

// Declares the writer of a record that has no reader.
#define ZT_CONFIG_RECORD_WRITER(Type) void to_json(nlohmann::json& out, const Type& record)

namespace ConfigurationObjects {

// A discovered service and the only record in this file with a reader; deserialize fills it from
// text such as serialize produces.
class PlatformDiscoveredService : public ConfigurationObjectBase {
public:
    std::string id;
    std::string type;
    std::string name;
    NetworkAddress address;
    std::string uri;
    // For example, -1 is written as 4294967295, while 0 and positive values are written unchanged.
    int32_t configurationVersion = 0;  // written as its unsigned 32-bit form

    void clear() { resetRecord(*this); }
    // Compact (-1) or indented JSON; "{}" on any error.
    std::string serialize(int indent) const;
    // False for a null or empty text or one that is not JSON (the record is then
    // unchanged); otherwise clears the record, reads it and returns true.
    bool deserialize(const char* text);

    // All six members appear here, and the generic reader and writer see only what this tuple
    // names.
    static constexpr auto fields()
    {
        using R = PlatformDiscoveredService;
        return std::make_tuple(keep("id", &R::id), keep("type", &R::type), keep("name", &R::name),
                               section("address", &R::address), keep("uri", &R::uri),
                               withDefault("configurationVersion", &R::configurationVersion).writeUnsigned());
    }
};
// Declares both conversions; GroupRecords.cpp defines them with ZT_CONFIG_RECORD_GENERIC_IO.
ZT_CONFIG_RECORD_IO(PlatformDiscoveredService);

// Written only: every member is listed with written() and only to_json is declared.
class OmbrelDiscoveredGroup : public ConfigurationObjectBase {
public:
    std::string id;
    int32_t type = 0;
    NetworkAddress rx;
    NetworkAddress tx;

    void clear() { resetRecord(*this); }
    std::string serialize(int indent) const;
    static constexpr auto fields()
    {
        using R = OmbrelDiscoveredGroup;
        return std::make_tuple(written("id", &R::id), written("type", &R::type), written("rx", &R::rx),
                               written("tx", &R::tx));
    }
};
ZT_CONFIG_RECORD_WRITER(OmbrelDiscoveredGroup);

class TxAudioUri : public ConfigurationObjectBase {
public:
    std::string uri;
    int32_t repeatCount = 0;

    // Overrides the base with nothing, so sample keeps its value (false after construction) and
    // isSample() reports that value.
    void fillSample() override {}
    static constexpr auto fields()
    {
        using R = TxAudioUri;
        return std::make_tuple(written("uri", &R::uri), written("repeatCount", &R::repeatCount));
    }
};
ZT_CONFIG_RECORD_WRITER(TxAudioUri);

class AdvancedTxParams : public ConfigurationObjectBase {
public:
    uint16_t flags = 0;
    // nlohmann::json writes uint8_t and uint16_t as unsigned numbers, so a priority of 200 appears
    // as 200, not as a character.
    uint8_t priority = 0;
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;
    bool muted = false;
    uint32_t txId = 0;
    // Held by value, so copying or moving the parameters copies this record together with its base
    // part.
    TxAudioUri audioUri;
    uint16_t aliasSpecializer = 0;
    bool receiverRxMuteForAliasSpecializer = false;
    bool reBegin = false;

    // Does nothing, as in TxAudioUri, so these parameters are never marked as a sample through
    // this call.
    void fillSample() override {}
    static constexpr auto fields()
    {
        using R = AdvancedTxParams;
        return std::make_tuple(written("flags", &R::flags), written("priority", &R::priority),
                               written("subchannelTag", &R::subchannelTag), written("includeNodeId", &R::includeNodeId),
                               written("alias", &R::alias), written("muted", &R::muted), written("txId", &R::txId),
                               written("audioUri", &R::audioUri), written("aliasSpecializer", &R::aliasSpecializer),
                               written("receiverRxMuteForAliasSpecializer", &R::receiverRxMuteForAliasSpecializer),
                               written("reBegin", &R::reBegin));
    }
};
ZT_CONFIG_RECORD_WRITER(AdvancedTxParams);

class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase {
public:
    int32_t mode = 0;
    AdvancedTxParams mixedStreamTxParams;

    // Rather than setting sample, the override calls resetRecord on the record itself.
    void fillSample() override { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = GroupBridgeTargetOutputDetail;
        return std::make_tuple(written("mode", &R::mode), written("mixedStreamTxParams", &R::mixedStreamTxParams));
    }
};
ZT_CONFIG_RECORD_WRITER(GroupBridgeTargetOutputDetail);

class GroupDefaultAudioPriority : public ConfigurationObjectBase {
public:
    // Both are uint8_t, so they hold 0 to 255 and are written as plain numbers.
    uint8_t tx = 0;
    uint8_t rx = 0;

    void fillSample() override { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = GroupDefaultAudioPriority;
        return std::make_tuple(written("tx", &R::tx), written("rx", &R::rx));
    }
};
ZT_CONFIG_RECORD_WRITER(GroupDefaultAudioPriority);

class TxAudio : public ConfigurationObjectBase {
public:
    // Starts true, as in Audio and GroupTimeline, whereas AudioGate and GroupAppTransport start
    // false.
    bool enabled = true;
    int32_t encoder = 0;
    std::string encoderName;
    int32_t framingMs = 60;
    int32_t blockCount = 0;
    bool fdx = false;
    bool noHdrExt = false;
    int32_t hdrExtType = 0;
    int32_t maxTxSecs = 0;
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t startTxNotifications = 5;
    // The default -1 lies outside RTP's 7-bit payload type range of 0 to 127; it is written as it
    // stands.
    int32_t customRtpPayloadType = -1;
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = TxAudio;
        return std::make_tuple(
            written("enabled", &R::enabled), written("encoder", &R::encoder), written("encoderName", &R::encoderName),
            written("framingMs", &R::framingMs), written("blockCount", &R::blockCount), written("fdx", &R::fdx),
            written("noHdrExt", &R::noHdrExt), written("hdrExtType", &R::hdrExtType),
            written("maxTxSecs", &R::maxTxSecs), written("extensionSendInterval", &R::extensionSendInterval),
            written("initialHeaderBurst", &R::initialHeaderBurst),
            written("trailingHeaderBurst", &R::trailingHeaderBurst),
            written("startTxNotifications", &R::startTxNotifications),
            written("customRtpPayloadType", &R::customRtpPayloadType), written("resetRtpOnTx", &R::resetRtpOnTx),
            written("enableSmoothing", &R::enableSmoothing), written("dtx", &R::dtx),
            written("smoothedHangTimeMs", &R::smoothedHangTimeMs));
    }
};
ZT_CONFIG_RECORD_WRITER(TxAudio);

class Presence : public ConfigurationObjectBase {
public:
    int32_t format = 0;
    int32_t intervalSecs = 30;
    bool listenOnly = false;
    int32_t minIntervalSecs = 5;
    bool reduceImmediacy = false;

    static constexpr auto fields()
    {
        using R = Presence;
        return std::make_tuple(written("format", &R::format), written("intervalSecs", &R::intervalSecs),
                               written("listenOnly", &R::listenOnly), written("minIntervalSecs", &R::minIntervalSecs),
                               written("reduceImmediacy", &R::reduceImmediacy));
    }
};
ZT_CONFIG_RECORD_WRITER(Presence);

class Audio : public ConfigurationObjectBase {
public:
    bool enabled = true;
    int32_t inputId = 0;
    std::string inputHardwareId;
    int32_t inputGain = 0;
    int32_t outputId = 0;
    std::string outputHardwareId;
    // Both levels start at 100 and are written as plain integers; this record applies no range to
    // them.
    int32_t outputLevelLeft = 100;
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    static constexpr auto fields()
    {
        using R = Audio;
        return std::make_tuple(written("enabled", &R::enabled), written("inputId", &R::inputId),
                               written("inputHardwareId", &R::inputHardwareId), written("inputGain", &R::inputGain),
                               written("outputId", &R::outputId), written("outputHardwareId", &R::outputHardwareId),
                               written("outputLevelLeft", &R::outputLevelLeft),
                               written("outputLevelRight", &R::outputLevelRight),
                               written("outputMuted", &R::outputMuted));
    }
};
ZT_CONFIG_RECORD_WRITER(Audio);

class GroupTimeline : public ConfigurationObjectBase {
public:
    bool enabled = true;
    int32_t maxAudioTimeMs = 30000;
    bool recordAudio = true;

    static constexpr auto fields()
    {
        using R = GroupTimeline;
        return std::make_tuple(written("enabled", &R::enabled), written("maxAudioTimeMs", &R::maxAudioTimeMs),
                               written("recordAudio", &R::recordAudio));
    }
};
ZT_CONFIG_RECORD_WRITER(GroupTimeline);

class RtpProfile : public ConfigurationObjectBase {
public:
    // Group writes this record only when hasRtpProfile is set or the group is a sample, so in
    // every other case these defaults never reach the JSON.
    int32_t mode = 0;
    int32_t jitterMaxMs = 10000;
    int32_t jitterMinMs = 100;
    int32_t jitterMaxFactor = 8;
    int32_t latePacketSequenceRange = 5;
    int32_t latePacketTimestampRangeMs = 2000;
    int32_t jitterTrimPercentage = 10;
    int32_t jitterUnderrunReductionThresholdMs = 1500;
    int32_t jitterUnderrunReductionAger = 100;
    int32_t jitterForceTrimAtMs = 0;
    int32_t jitterMaxTrimMs = 250;
    int32_t jitterMaxExceededClipPerc = 10;
    int32_t jitterMaxExceededClipHangMs = 1500;
    int32_t inboundProcessorInactivityMs = 500;
    int32_t zombieLifetimeMs = 15000;
    int32_t signalledInboundProcessorInactivityMs = 2000;

    static constexpr auto fields()
    {
        using R = RtpProfile;
        return std::make_tuple(
            written("mode", &R::mode), written("jitterMaxMs", &R::jitterMaxMs), written("jitterMinMs", &R::jitterMinMs),
            written("jitterMaxFactor", &R::jitterMaxFactor),
            written("latePacketSequenceRange", &R::latePacketSequenceRange),
            written("latePacketTimestampRangeMs", &R::latePacketTimestampRangeMs),
            written("jitterTrimPercentage", &R::jitterTrimPercentage),
            written("jitterUnderrunReductionThresholdMs", &R::jitterUnderrunReductionThresholdMs),
            written("jitterUnderrunReductionAger", &R::jitterUnderrunReductionAger),
            written("jitterForceTrimAtMs", &R::jitterForceTrimAtMs), written("jitterMaxTrimMs", &R::jitterMaxTrimMs),
            written("jitterMaxExceededClipPerc", &R::jitterMaxExceededClipPerc),
            written("jitterMaxExceededClipHangMs", &R::jitterMaxExceededClipHangMs),
            written("inboundProcessorInactivityMs", &R::inboundProcessorInactivityMs),
            written("zombieLifetimeMs", &R::zombieLifetimeMs),
            written("signalledInboundProcessorInactivityMs", &R::signalledInboundProcessorInactivityMs));
    }
};
ZT_CONFIG_RECORD_WRITER(RtpProfile);

class AudioGate : public ConfigurationObjectBase {
public:
    bool enabled = false;
    bool useVad = false;
    uint32_t hangMs = 1500;
    uint32_t windowMin = 25;
    uint32_t windowMax = 125;
    // 1.75 is 1 + 0.5 + 0.25, so it is held exactly as a double and written without rounding.
    double coefficient = 1.75;

    static constexpr auto fields()
    {
        using R = AudioGate;
        return std::make_tuple(written("enabled", &R::enabled), written("useVad", &R::useVad),
                               written("hangMs", &R::hangMs), written("windowMin", &R::windowMin),
                               written("windowMax", &R::windowMax), written("coefficient", &R::coefficient));
    }
};
ZT_CONFIG_RECORD_WRITER(AudioGate);

// An element of either "zentrails" list. The system never creates one; the values after
// construction are ours to choose (safe ones: verify the far end).
class RouterEntry : public ConfigurationObjectBase {
public:
    NetworkAddress host;
    std::string certificate;
    std::string certificateKey;
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    // Written as a JSON array of strings in list order; an empty list gives [].
    std::vector<std::string> caCertificates;
    // ZentrailCluster has the same two timeouts with the same defaults, 10000 and 5; each level is
    // written on its own.
    int32_t transactionTimeoutMs = 10000;
    bool disableMessageSigning = false;
    int32_t connectionTimeoutSecs = 5;
    TcpNetworkTxOptions tcpTxOptions;
    std::string sni;
    int32_t protocol = 0;
    std::string path;
    std::string additionalProtocols;

    static constexpr auto fields()
    {
        using R = RouterEntry;
        return std::make_tuple(written("host", &R::host), written("certificate", &R::certificate),
                               written("certificateKey", &R::certificateKey), written("verifyPeer", &R::verifyPeer),
                               written("allowSelfSignedCertificate", &R::allowSelfSignedCertificate),
                               written("caCertificates", &R::caCertificates),
                               written("transactionTimeoutMs", &R::transactionTimeoutMs),
                               written("disableMessageSigning", &R::disableMessageSigning),
                               written("connectionTimeoutSecs", &R::connectionTimeoutSecs),
                               written("tcpTxOptions", &R::tcpTxOptions), written("sni", &R::sni),
                               written("protocol", &R::protocol), written("path", &R::path),
                               written("additionalProtocols", &R::additionalProtocols));
    }
};
ZT_CONFIG_RECORD_WRITER(RouterEntry);

class ZentrailCluster : public ConfigurationObjectBase {
public:
    int32_t connectionStrategy = 0;
    // The non-sample Group writer emits zentrailCluster only when this list is non-empty; with an
    // empty list the whole cluster is dropped, even if rolloverSecs or the timeouts differ from
    // their defaults.
    std::vector<RouterEntry> zentrails;
    int32_t rolloverSecs = 10;
    int32_t connectionTimeoutSecs = 5;
    int32_t transactionTimeoutMs = 10000;

    static constexpr auto fields()
    {
        using R = ZentrailCluster;
        return std::make_tuple(written("connectionStrategy", &R::connectionStrategy),
                               written("zentrails", &R::zentrails), written("rolloverSecs", &R::rolloverSecs),
                               written("connectionTimeoutSecs", &R::connectionTimeoutSecs),
                               written("transactionTimeoutMs", &R::transactionTimeoutMs));
    }
};
ZT_CONFIG_RECORD_WRITER(ZentrailCluster);

class RtpPayloadTypeTranslation : public ConfigurationObjectBase {
public:
    // Both values are uint16_t (0 to 65535). Group holds a vector of these, which is written as an
    // array of objects.
    uint16_t external = 0;
    uint16_t ombrel = 0;

    static constexpr auto fields()
    {
        using R = RtpPayloadTypeTranslation;
        return std::make_tuple(written("external", &R::external), written("ombrel", &R::ombrel));
    }
};
ZT_CONFIG_RECORD_WRITER(RtpPayloadTypeTranslation);

class GroupPriorityTranslation : public ConfigurationObjectBase {
public:
    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority = 0;

    static constexpr auto fields()
    {
        using R = GroupPriorityTranslation;
        return std::make_tuple(written("rx", &R::rx), written("tx", &R::tx), written("priority", &R::priority));
    }
};
ZT_CONFIG_RECORD_WRITER(GroupPriorityTranslation);

class GroupAppTransport : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string id;

    static constexpr auto fields()
    {
        using R = GroupAppTransport;
        return std::make_tuple(written("enabled", &R::enabled), written("id", &R::id));
    }
};
ZT_CONFIG_RECORD_WRITER(GroupAppTransport);

class RangerPackets : public ConfigurationObjectBase {
public:
    int32_t hangTimerSecs = -1;
    int32_t count = 5;

    // Empty like TxAudioUri's, so the override leaves sample untouched.
    void fillSample() override {}
    static constexpr auto fields()
    {
        using R = RangerPackets;
        return std::make_tuple(written("hangTimerSecs", &R::hangTimerSecs), written("count", &R::count));
    }
};
ZT_CONFIG_RECORD_WRITER(RangerPackets);

class IgnoredSource : public ConfigurationObjectBase {
public:
    std::string nodeId;
    std::string alias;

    static constexpr auto fields()
    {
        using R = IgnoredSource;
        return std::make_tuple(written("nodeId", &R::nodeId), written("alias", &R::alias));
    }
};
ZT_CONFIG_RECORD_WRITER(IgnoredSource);

// A talk-group's full description. The writer adds "_attached" (extraJson when not
// null), "rtpProfile" (when hasRtpProfile or a sample) and the routers ("zentrailCluster"
// and/or "zentrails") only as its own rules say; every other key is always written.
class Group : public ConfigurationObjectBase {
public:
    int32_t type = 0;
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id;
    std::string name;
    std::string spokenName;
    std::string interfaceName;
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    std::string cryptoPassword;
    bool lbCrypto = false;
    // Written only in these cases: for a sample, or when this list is non-empty and
    // zentrailCluster.zentrails is empty. With both lists filled, only the cluster is written and
    // these entries are left out.
    std::vector<RouterEntry> zentrails;
    ZentrailCluster zentrailCluster;
    Audio audio;
    GroupTimeline timeline;
    std::string alias;
    bool blockAdvertising = false;
    std::string source;
    int32_t maxRxSecs = 0;
    // multicastFailoverSecs is written even while this flag is false; the writer does not tie the
    // two together.
    bool enableMulticastFailover = false;
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents = false;
    int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs = 10;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback = false;
    // Marked noWrite() below; it reaches the JSON only through hasRtpProfile or isSample() in the
    // Group writer.
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // This is not a key, since it is absent from fields(); it only decides whether rtpProfile is
    // added. For example, false on a non-sample group leaves no rtpProfile key at all.
    bool hasRtpProfile = false;
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    // A list of uint16_t, written as an array of unsigned numbers in order.
    std::vector<uint16_t> specializerAffinities;
    uint32_t securityLevel = 0;
    std::vector<IgnoredSource> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType = 66;
    int32_t inboundAliasGenerationPolicy = 0;
    AudioGate gateIn;
    bool ignoreAudioTraffic = false;

    // clear() exists, but the group family has no reader, so a Group is filled only in code.
    void clear() { resetRecord(*this); }
    // Goes through serializeRecord like PlatformDiscoveredService's, so -1 gives compact text.
    std::string serialize(int indent) const;

    // Three entries carry noWrite(): zentrails, zentrailCluster and rtpProfile. The generic pass
    // leaves them to the hand-written part of to_json, and every other listed member is written on
    // each call.
    static constexpr auto fields()
    {
        using R = Group;
        return std::make_tuple(
            written("type", &R::type), written("bridgeTargetOutputDetail", &R::bridgeTargetOutputDetail),
            written("defaultAudioPriority", &R::defaultAudioPriority), written("id", &R::id),
            written("name", &R::name), written("spokenName", &R::spokenName),
            written("interfaceName", &R::interfaceName), written("rx", &R::rx), written("tx", &R::tx),
            written("txOptions", &R::txOptions), written("txAudio", &R::txAudio), written("presence", &R::presence),
            written("cryptoPassword", &R::cryptoPassword), written("lbCrypto", &R::lbCrypto),
            written("zentrails", &R::zentrails).noWrite(), written("zentrailCluster", &R::zentrailCluster).noWrite(),
            written("audio", &R::audio), written("timeline", &R::timeline), written("alias", &R::alias),
            written("blockAdvertising", &R::blockAdvertising), written("source", &R::source),
            written("maxRxSecs", &R::maxRxSecs), written("enableMulticastFailover", &R::enableMulticastFailover),
            written("multicastFailoverSecs", &R::multicastFailoverSecs),
            written("rtcpPresenceRx", &R::rtcpPresenceRx),
            written("presenceGroupAffinities", &R::presenceGroupAffinities),
            written("disablePacketEvents", &R::disablePacketEvents),
            written("rfc4733RtpPayloadId", &R::rfc4733RtpPayloadId),
            written("inboundRtpPayloadTypeTranslations", &R::inboundRtpPayloadTypeTranslations),
            written("priorityTranslation", &R::priorityTranslation),
            written("stickyTidHangSecs", &R::stickyTidHangSecs), written("anonymousAlias", &R::anonymousAlias),
            written("appTransport", &R::appTransport), written("allowLoopback", &R::allowLoopback),
            written("rtpProfile", &R::rtpProfile).noWrite(), written("rangerPackets", &R::rangerPackets),
            written("txImpairment", &R::txImpairment), written("rxImpairment", &R::rxImpairment),
            written("specializerAffinities", &R::specializerAffinities),
            written("securityLevel", &R::securityLevel), written("ignoreSources", &R::ignoreSources),
            written("languageCode", &R::languageCode), written("synVoice", &R::synVoice),
            written("rxCapture", &R::rxCapture), written("txCapture", &R::txCapture),
            written("blobRtpPayloadType", &R::blobRtpPayloadType),
            written("inboundAliasGenerationPolicy", &R::inboundAliasGenerationPolicy), written("gateIn", &R::gateIn),
            written("ignoreAudioTraffic", &R::ignoreAudioTraffic));
    }
};
ZT_CONFIG_RECORD_WRITER(Group);

// A discovered gateway asset: its id and its talk-group. Discovery writes the group
// with Group::serialize; the asset has no writer of its own.
class TalkgroupAsset : public ConfigurationObjectBase {
public:
    std::string id;
    // Held by value. Copying or moving the asset copies the group and every nested record, and
    // each keeps its extraJson and sample, because the base's move also copies.
    Group group;
};

}  // namespace ConfigurationObjects
