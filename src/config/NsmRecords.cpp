/*
 * Supplies the reading code for the node state machine records. Twelve records get their I/O from
 * ZT_CONFIG_RECORD_GENERIC_IO. NsmConfiguration's resources list, NsmNode's domainName fallback
 * and NsmNode's choice between whole-node and flat form are written out here.
 */
#include "config/NsmRecords.h"

namespace ConfigurationObjects {

ZT_CONFIG_RECORD_GENERIC_IO(NsmNetworking)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeResource)
ZT_CONFIG_RECORD_GENERIC_IO(NsmConfiguration)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeScripts)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeLogging)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeCotLocationPollSettings)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeCotSettings)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodePeriodic)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeElectionGateSettings)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeActiveHealthCheckSettings)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeStatusReportImmediateConfiguration)
ZT_CONFIG_RECORD_GENERIC_IO(NsmNodeStatusReportConfiguration)

void NsmConfiguration::afterRead(const nlohmann::json& value, const ReadContext& ctx)
{
    // Resources are rebuilt from scratch on each read; a missing "resources" key leaves the list
    // empty without an issue.
    resources.clear();
    const auto* list = JsonConvert::findKey(value, "resources");
    if (!list) {
        return;
    }
    const ReadContext listCtx = ctx.child("resources");
    if (!list->is_array()) {
        listCtx.report("not an array");
        return;
    }
    // The index advances before any skip, so paths keep the array positions: [{"id":"a"}, 5, {}]
    // keeps one resource and reports resources[1] and resources[2].
    size_t index = 0;
    for (const auto& element : *list) {
        const ReadContext elementCtx = listCtx.element(index++);
        if (!element.is_object()) {
            elementCtx.report("not an object (skipped)");
            continue;
        }
        NsmNodeResource resource;
        readFrom(element, resource, elementCtx);
        if (resource.id.empty()) {
            elementCtx.report("no id (skipped)");
            continue;
        }
        resources.push_back(std::move(resource));
    }
}

void NsmNode::afterRead(const nlohmann::json& value, const ReadContext& ctx)
{
    // An empty domainId lets "domainName" supply the value, whether domainId was absent or given
    // as "".
    if (domainId.empty()) {
        readOptional("domainName", domainId, value, ctx);
    }
}

void readFrom(const nlohmann::json& value, NsmNode& record, const ReadContext& ctx)
{
    record.clear();
    if (!value.is_object()) {
        ctx.report("not an object");
        return;
    }
    // One node key is enough to decide. {"id":"x","cot":{}} reads id as the node's own. {"id":"x"}
    // has none of kNodeKeys, so id goes into stateMachine and the other node members keep their
    // reset values.
    for (const char* key : NsmNode::kNodeKeys) {
        if (JsonConvert::findKey(value, key)) {
            readRecord(value, record, ctx);
            return;
        }
    }
    readRecord(value, record.stateMachine, ctx);
}

void from_json(const nlohmann::json& value, NsmNode& record)
{
    // With no sink attached, issues met while reading are dropped rather than reported.
    readFrom(value, record, ReadContext{});
}

void to_json(nlohmann::json& out, const NsmNode& record)
{
    writeRecord(out, record);
}

}  // namespace ConfigurationObjects
