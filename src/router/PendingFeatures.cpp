// Task bodies of the features that build on the task road and are still to come: stream
// subscriptions (admission, registration, fan-out and closure are in RoutingTasks.cpp;
// hellos, peer link events, loop probes and round trips in mesh/). Until a feature is built here its body says so in the log and
// leaves the routing state as it was, so every task posted today runs to completion.

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void Zentrail::handlePeerMessage(const char* taskName, uint64_t connectionId,
                                 std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  countTaskKind(tkLinkAndStreamEvents);
  message.reset();
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

