#pragma once

// The peering file: the other routers this router links to. One JSON document, read
// from a file or a command's output and reloaded when its content changes.

#include <cstdint>
#include <string>
#include <vector>

#include "config/RecordFields.h"
#include "config/TlsAndAddresses.h"

namespace ConfigurationObjects {

// What the router announces as "isMeshLeaf" in its hello on the link to a peer.
enum PeerOutboundLeafPolicy : int32_t {
    olpOwnSetting = 0,
    olpLeaf = 1,
    olpNotLeaf = 2,
};

// Transport of the outbound link to a peer.
enum PeerProtocol : int32_t {
    ppTlsTcp = 0,
    ppWebSocket = 1,
    ppQuic = 2,
};

// TLS of an outbound WebSocket link (protocol 1 only); other values fail the link.
enum PeerWebSocketTlsPolicy : int32_t {
    owtpOwnSetting = 0,
    owtpTls = 1,
    owtpNoTls = 2,
};

// One entry of "peers". "id" is mandatory: an entry without a string "id" (or that is
// not an object) makes the whole "peers" list unreadable.
class ZentrailPeer : public ConfigurationObjectBase {
public:
    std::string id;  // compared without regard to case by the router
    bool enabled = true;
    NetworkAddress host;
    SecurityCertificate certificate;  // when either text is empty, the router's own
    int32_t connectionTimeoutSecs = 0;  // 0 or less: none
    bool forceIsMeshLeaf = false;
    PeerOutboundLeafPolicy outboundLeafPolicy = olpOwnSetting;
    PeerProtocol protocol = ppTlsTcp;
    std::string path;  // WebSocket only; empty means "qvx-zentrail-v1"
    std::string additionalProtocols;  // carried; nothing acts on it
    std::string sni;
    PeerWebSocketTlsPolicy outboundWebSocketTlsPolicy = owtpOwnSetting;

    void clear() { resetRecord(*this); }
    static constexpr auto fields()
    {
        using R = ZentrailPeer;
        return std::make_tuple(mandatory("id", &R::id), withDefault("enabled", &R::enabled), section("host", &R::host),
                               section("certificate", &R::certificate),
                               withDefault("connectionTimeoutSecs", &R::connectionTimeoutSecs),
                               withDefault("forceIsMeshLeaf", &R::forceIsMeshLeaf),
                               withDefault("outboundLeafPolicy", &R::outboundLeafPolicy),
                               withDefault("protocol", &R::protocol), keep("path", &R::path),
                               keep("additionalProtocols", &R::additionalProtocols), keep("sni", &R::sni),
                               withDefault("outboundWebSocketTlsPolicy", &R::outboundWebSocketTlsPolicy));
    }
};
// from_json raises ReadError for an entry without a usable "id".
ZT_CONFIG_RECORD_IO(ZentrailPeer);

// The whole peering file. Build a fresh one for every load; deserialize is the only
// way the file is read.
class PeeringConfiguration : public ConfigurationObjectBase {
public:
    std::string id;
    int32_t version = 0;
    std::string comments;
    std::vector<ZentrailPeer> peers;

    void clear() { resetRecord(*this); }

    // False (and the record unchanged, so the caller keeps its current peering) for a
    // null or empty text, text that is not JSON or nested too deep, a document that is
    // not an object or has no "peers", or a "peers" that is not fully readable: not an
    // array, or any element not an object or without a string "id". Unusable values are
    // added to `issues` when given.
    bool deserialize(const char* text, std::vector<ReadIssue>* issues = nullptr);

    static constexpr auto fields()
    {
        using R = PeeringConfiguration;
        return std::make_tuple(keep("id", &R::id), withDefault("version", &R::version), keep("comments", &R::comments),
                               list("peers", &R::peers));
    }
};
void to_json(nlohmann::json& out, const PeeringConfiguration& record);

}  // namespace ConfigurationObjects
