// Task bodies of the features that build on the task road and are still to come: peer
// round trips and the mesh (admission, registration, fan-out and closure are in
// RoutingTasks.cpp). Until a feature is built here its body says so in the log and
// leaves the routing state as it was, so every task posted today runs to completion.

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void Zentrail::handleRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t /*rtRating*/) {
  countTaskKind(tkRoundtrip);
  ZT_LOG_D(kTag, "onRoundtripResponse: peer round trips are not available yet (connection %llu, %u ms)",
           static_cast<unsigned long long>(connectionId), rtMs);
}

void Zentrail::handlePeerHello(uint64_t connectionId, uint32_t /*transaction*/, const std::string& peerId,
                               const std::string& /*name*/, const std::string& /*domainName*/,
                               uint64_t /*domainId*/, bool isResponse) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu, peer '%s')",
           isResponse ? "onPeerHelloResponse" : "onPeerHello", static_cast<unsigned long long>(connectionId),
           peerId.c_str());
}

void Zentrail::handlePeerLinkEvent(const char* taskName, uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

void Zentrail::handlePeerMessage(const char* taskName, uint64_t connectionId,
                                 std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  countTaskKind(std::string_view(taskName) == "onPeerLoopDetectionCheck" ? tkLoopDetection : tkLinkAndStreamEvents);
  message.reset();
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

