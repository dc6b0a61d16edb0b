#include "config/PeeringConfiguration.h"

namespace ConfigurationObjects {

ZT_CONFIG_RECORD_GENERIC_IO(ZentrailPeer)

void to_json(nlohmann::json& out, const PeeringConfiguration& record)
{
    writeRecord(out, record);
}

bool PeeringConfiguration::deserialize(const char* text, std::vector<ReadIssue>* issues)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    auto document = JsonConvert::parseDocument(text, nullptr, JsonConvert::kMaxPeeringDocumentDepth);
    if (!document) {
        return false;
    }
    const ReadContext ctx(issues);
    // Read "peers" aside first: a document without a readable list must not replace the
    // current peering with an empty one (one typo would tear the mesh down). Only an
    // explicit empty array removes every peer.
    const auto* list = JsonConvert::findKey(*document, "peers");
    if (list == nullptr) {
        if (document->is_object()) {
            ctx.child("peers").report("missing");
        } else {
            ctx.report("not an object");
        }
        return false;
    }
    std::vector<ZentrailPeer> newPeers = peers;
    if (!readRecordList(*list, newPeers, ctx.child("peers"))) {
        return false;
    }
    id.clear();
    comments.clear();
    version = 0;
    readOptional("id", id, *document, ctx);
    readWithDefault("version", version, *document, 0, ctx);
    readOptional("comments", comments, *document, ctx);
    peers = std::move(newPeers);
    return true;
}

}  // namespace ConfigurationObjects
