// The requests a peer link's far end sends the router, from their JSON text on: the
// stream subscription lists (op 14 subscribe, op 15 unsubscribe, op 5 block, op 7
// unblock), the loop probe (op 23) and the measured round trip of a peer whose id the
// far end chose. The router around them is the routing tests' fakes: a client link with
// two streams, the requesting peer link and a second linked peer that hears what the
// requests pass on.
//
// The first byte picks the request (low three bits) and, with bit 3, follows it with
// its opposite (subscribe then unsubscribe, block then unblock) on the same payload;
// the rest is the payload text. Whatever a request did, closing the link afterwards
// must leave it without a subscription and no route through it; a round-trip command
// must only ever carry a peer id that is safe in a command line.

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "FuzzSupport.h"
#include "config/ConfigurationObjects.h"
#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "router/ConnectionMap.h"
#include "router/PeerConnectionTracker.h"
#include "router/RoutingMap.h"
#include "router/StreamRegistration.h"
#include "router/mesh/LoopDetection.h"
#include "router/mesh/PeerRoundTrips.h"
#include "router/mesh/StreamSubscriptions.h"

namespace {

constexpr uint64_t kClientLink = 1;
constexpr uint64_t kRequester = 50;
constexpr uint64_t kOtherPeer = 51;

class FixedClock final : public IRouterClock {
 public:
  int64_t steadyNowMs() const override { return 424242; }
};

// The payload parsed as the link's handler parses it; null when it is not JSON.
std::unique_ptr<ProtocolUtils::InboundMessage> parsed(BufferPool& pool, uint16_t op, std::string_view text) {
  if (text.size() > ProtocolUtils::kMaxPayloadSize) return nullptr;
  RefPtr<ReferencedBuffer> buffer =
      ProtocolUtils::makeMessage(pool, op, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!buffer) return nullptr;
  auto message = std::make_unique<ProtocolUtils::InboundMessage>(std::move(buffer));
  if (!message->parse()) return nullptr;
  message->dropBuffer();
  return message;
}

struct Router {
  Router() : registration(routing, connections, configuration, groupIds, trackers, host) {
    configuration.disableMessageSigning = true;
    configuration.maxSecurityLevel = 2;
    connections.insert(kClientLink, makeRef<FakeLink>(kClientLink, ctClient));
    for (const char* stream : {"ALPHA", "BRAVO"}) {
      StreamRegistrationRequest request;
      request.connectionId = kClientLink;
      request.transaction = 1;
      request.leafId = "LEAF";
      request.streamId = stream;
      request.clientToken = 7;
      registration.registerStream(request);
    }
    requester = linkedPeer(kRequester, "PEER-A");
    other = linkedPeer(kOtherPeer, "PEER-B");
  }

  RefPtr<FakeLink> linkedPeer(uint64_t id, const std::string& peerId) {
    RefPtr<FakeLink> link = makeRef<FakeLink>(id, ctPeerInbound);
    link->peerId = peerId;
    connections.insert(id, link);
    auto tracker = std::make_unique<PeerConnectionTracker>();
    tracker->id = peerId;
    tracker->state = pcsLinkedInbound;
    tracker->setLiveLink(link.get());
    trackers[peerId] = std::move(tracker);
    return link;
  }

  ConfigurationObjects::ZentrailServer configuration;
  std::set<std::string> groupIds;
  FakeRoutingHost host;
  PeerTrackerMap trackers;
  RoutingMap routing;
  ConnectionMap connections;
  StreamRegistration registration;
  RefPtr<FakeLink> requester;
  RefPtr<FakeLink> other;
};

void streamRequest(Router& router, uint16_t op, const nlohmann::json& payload) {
  StreamSubscriptions subscriptions(router.routing, router.connections, router.configuration, router.registration,
                                    router.host);
  switch (op) {
    case 14: subscriptions.peerSubscriptionRequest(kRequester, payload); break;
    case 15: subscriptions.peerUnsubscriptionRequest(kRequester, payload); break;
    case 5: subscriptions.peerBlockStreamsRequest(kRequester, payload); break;
    case 7: subscriptions.peerUnblockStreamsRequest(kRequester, payload); break;
    default: std::abort();
  }
}

// The link goes: nothing of it may stay in the routing state.
void closeRequester(Router& router) {
  StreamSubscriptions subscriptions(router.routing, router.connections, router.configuration, router.registration,
                                    router.host);
  subscriptions.unsubscribeAllPeerKeys(*router.requester);
  if (!router.requester->getSubscribedPeerKeys().empty()) std::abort();
  std::string key;
  if (router.requester->getFirstPeerSubscription(key)) std::abort();
  for (const auto& [token, entry] : router.routing.entries()) {
    if (entry.peerRouteIndex(router.requester.get()) >= 0) std::abort();
    if (!router.routing.isTokenAllocated(token)) std::abort();
  }
}

void loopProbe(Router& router, const ProtocolUtils::InboundMessage& message) {
  MeshSettings settings;
  settings.ownId = "ROUTER-M";
  FixedClock clock;
  LoopDetection detection(settings, router.trackers, router.host, clock);
  detection.check(kRequester, message);
  // A copy goes only to the other peer, and only a payload that fits in one message.
  if (!router.requester->payloadsOf(23).empty()) std::abort();
  for (const std::string& copy : router.other->payloadsOf(23)) {
    if (copy.size() > ProtocolUtils::kMaxPayloadSize) std::abort();
    const nlohmann::json path = nlohmann::json::parse(copy).at("path");
    if (path.size() > LoopDetection::kMaxHops) std::abort();
  }
}

// The far end's own id, a measured time and a behaviour whose command names both.
void roundTrip(Router& router, Fuzz::Input& input) {
  const uint32_t rtMs = static_cast<uint32_t>(input.u16()) << 8 | input.byte();
  const uint8_t code = input.byte();
  router.requester->peerId = std::string(input.rest());
  ConfigurationObjects::ZentrailZtRtTimingBehavior behavior;
  behavior.atOrAboveMs = 0;
  behavior.behavior = static_cast<ConfigurationObjects::PeerRtBehaviorCode>(code % 8);
  behavior.runCmd = "rt ${peer} ${ms}";
  router.configuration.peerRtBehaviors = {behavior};
  std::vector<std::string> commands;
  FixedClock clock;
  PeerRoundTrips roundTrips(router.configuration, router.connections, router.trackers, router.host, clock,
                            [&commands](const std::string& line) { commands.push_back(line); });
  roundTrips.onResponse(kRequester, rtMs, code);
  const std::string& peerId = router.requester->peerId;
  for (const std::string& line : commands) {
    if (!PeerRoundTrips::isCommandSafePeerId(peerId)) std::abort();
    if (line != "rt " + peerId + " " + std::to_string(rtMs)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t pick = input.byte();
  static constexpr uint16_t kOps[] = {14, 15, 5, 7, 23, 11, 14, 5};
  static constexpr uint16_t kOpposite[] = {15, 14, 7, 5, 0, 0, 15, 7};
  const uint16_t op = kOps[pick & 7];

  Router router;
  if (op == 11) {
    roundTrip(router, input);
    return 0;
  }
  std::unique_ptr<ProtocolUtils::InboundMessage> message = parsed(router.host.pool, op, input.rest());
  if (!message) return 0;
  if (op == 23) {
    loopProbe(router, *message);
    return 0;
  }
  streamRequest(router, op, message->payload());
  if ((pick & 8) != 0) streamRequest(router, kOpposite[pick & 7], message->payload());
  closeRequester(router);
  return 0;
}
