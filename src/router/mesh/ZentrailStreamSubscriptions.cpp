// The facade's task body for the stream requests of peer links (ops 14, 15, 5 and 7):
// counts the task and hands the parsed payload to StreamSubscriptions by task name.

#include <cstring>

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"

void Zentrail::handlePeerStreamRequest(const char* taskName, uint64_t connectionId,
                                       std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  countTaskKind(tkLinkAndStreamEvents);
  struct Route {
    const char* name;
    void (StreamSubscriptions::*body)(uint64_t, const nlohmann::json&);
  };
  static constexpr Route kRoutes[] = {
      {"onPeerSubscriptionRequest", &StreamSubscriptions::peerSubscriptionRequest},
      {"onPeerUnsubscriptionRequest", &StreamSubscriptions::peerUnsubscriptionRequest},
      {"onPeerBlockStreamsRequest", &StreamSubscriptions::peerBlockStreamsRequest},
      {"onPeerUnblockStreamsRequest", &StreamSubscriptions::peerUnblockStreamsRequest},
  };
  static const nlohmann::json kNoPayload;
  const nlohmann::json& payload = message ? message->payload() : kNoPayload;
  for (const Route& route : kRoutes) {
    if (std::strcmp(route.name, taskName) == 0) {
      (subscriptions_.*route.body)(connectionId, payload);
      markRoutingChanged();
      return;
    }
  }
  ZT_LOG_E("Zentrail", "%s: no such peer stream request (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}
