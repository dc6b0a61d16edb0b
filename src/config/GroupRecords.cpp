/*
 * Defines the JSON writers of the discovery records, mostly by stamping a to_json that hands the
 * record to writeRecord. Group's writer is hand-written: after the generic pass it adds the keys
 * that depend on its flags and on isSample(). The serialize methods turn records into text, and
 * PlatformDiscoveredService alone parses text back.
 */
#include "config/GroupRecords.h"

namespace ConfigurationObjects {

// nlohmann::json finds these to_json functions by argument-dependent lookup in this namespace, so
// nested records convert whenever they are assigned into JSON.
#define ZT_CONFIG_GENERIC_WRITER(Type) \
    void to_json(nlohmann::json& out, const Type& record) { writeRecord(out, record); }

ZT_CONFIG_RECORD_GENERIC_IO(PlatformDiscoveredService)
ZT_CONFIG_GENERIC_WRITER(OmbrelDiscoveredGroup)
ZT_CONFIG_GENERIC_WRITER(TxAudioUri)
ZT_CONFIG_GENERIC_WRITER(AdvancedTxParams)
ZT_CONFIG_GENERIC_WRITER(GroupBridgeTargetOutputDetail)
ZT_CONFIG_GENERIC_WRITER(GroupDefaultAudioPriority)
ZT_CONFIG_GENERIC_WRITER(TxAudio)
ZT_CONFIG_GENERIC_WRITER(Presence)
ZT_CONFIG_GENERIC_WRITER(Audio)
ZT_CONFIG_GENERIC_WRITER(GroupTimeline)
ZT_CONFIG_GENERIC_WRITER(RtpProfile)
ZT_CONFIG_GENERIC_WRITER(AudioGate)
ZT_CONFIG_GENERIC_WRITER(RouterEntry)
ZT_CONFIG_GENERIC_WRITER(ZentrailCluster)
ZT_CONFIG_GENERIC_WRITER(RtpPayloadTypeTranslation)
ZT_CONFIG_GENERIC_WRITER(GroupPriorityTranslation)
ZT_CONFIG_GENERIC_WRITER(GroupAppTransport)
ZT_CONFIG_GENERIC_WRITER(RangerPackets)
ZT_CONFIG_GENERIC_WRITER(IgnoredSource)

void to_json(nlohmann::json& out, const Group& record)
{
    writeRecord(out, record);
    // A null extraJson adds no key; any other value is copied under "_attached", even an empty
    // object, which is not null.
    if (!record.extraJson.is_null()) {
        out["_attached"] = record.extraJson;
    }
    const bool sample = record.isSample();
    if (record.hasRtpProfile || sample) {
        out["rtpProfile"] = toJsonValue(record.rtpProfile);
    }
    // A sample shows both router forms. Otherwise the cluster is written when its list is
    // non-empty, plain zentrails only when the cluster's list is empty, and with both lists empty
    // neither key appears.
    if (sample) {
        out["zentrailCluster"] = toJsonValue(record.zentrailCluster);
        out["zentrails"] = toJsonValue(record.zentrails);
    } else if (!record.zentrailCluster.zentrails.empty()) {
        out["zentrailCluster"] = toJsonValue(record.zentrailCluster);
    } else if (!record.zentrails.empty()) {
        out["zentrails"] = toJsonValue(record.zentrails);
    }
}

std::string Group::serialize(int indent) const
{
    return serializeRecord(*this, indent);
}

std::string OmbrelDiscoveredGroup::serialize(int indent) const
{
    return serializeRecord(*this, indent);
}

std::string PlatformDiscoveredService::serialize(int indent) const
{
    return serializeRecord(*this, indent);
}

bool PlatformDiscoveredService::deserialize(const char* text)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    auto document = JsonConvert::parseDocument(text);
    if (!document) {
        return false;
    }
    try {
        readRecord(*document, *this, ReadContext{});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace ConfigurationObjects
