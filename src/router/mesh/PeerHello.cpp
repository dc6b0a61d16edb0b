// The hello exchange that links a tracker to a link: the dialling router sends op 12,
// the dialled one answers op 13 with "result" "OK". An inbound hello always wins over a
// dial in progress; a second link for a linked peer is dropped.

#include <stdexcept>

#include "net/ProtocolMessages.h"
#include "net/WireMessage.h"
#include "router/mesh/PeerDialSchedule.h"
#include "router/mesh/PeerMesh.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "Zentrail";
constexpr const char* kCapabilities[] = {"peerRt", "api", "interDomainRouting1", "tokenBlocking"};

// The same four capability names go both in the hello and in its answer.
nlohmann::json capabilityList() {
  nlohmann::json list = nlohmann::json::array();
  for (const char* name : kCapabilities) list.push_back(name);
  return list;
}
}  // namespace

nlohmann::json PeerMesh::buildPeerHello(const IConnection& link, const nlohmann::json& peering) const {
  nlohmann::json hello = nlohmann::json::object();
  hello["id"] = settings_.ownId;
  hello["name"] = settings_.name;
  bool leaf = settings_.isMeshLeaf;
  // The link's outbound leaf policy overrides the router's own isMeshLeaf for this hello only. Any
  // other policy value keeps the router's setting.
  switch (link.getOutboundLeafPolicy()) {
    case ConfigurationObjects::olpLeaf:
      leaf = true;
      break;
    case ConfigurationObjects::olpNotLeaf:
      leaf = false;
      break;
    default:
      break;
  }
  hello["isMeshLeaf"] = leaf;
  hello["domainName"] = settings_.domainName;
  if (!settings_.extraDomains.empty()) hello["extraDomains"] = settings_.extraDomains;
  hello["capabilities"] = capabilityList();
  // groupRestrictions is sent only when there are restriction ids, as an object with "type" and
  // "elements".
  if (!settings_.groupRestrictionIds.empty()) {
    nlohmann::json elements = nlohmann::json::array();
    for (const std::string& id : settings_.groupRestrictionIds) elements.push_back(id);
    hello["groupRestrictions"] = {{"type", settings_.groupRestrictionType}, {"elements", elements}};
  }
  if (!peering.is_null()) {
    hello["peering"] = peering;
    // The whole hello must fit one message; a peering document too large for it is
    // left out rather than the hello not being sent at all.
    if (hello.dump().size() > ProtocolUtils::kMaxPayloadSize) {
      ZT_LOG_W(kTag, "peering document left out of the hello to [%s]: it would exceed the message size",
               Utils::clipForLog(link.getPeerId()).c_str());
      hello.erase("peering");
    }
  }
  return hello;
}

// The answer carries no extraDomains, groupRestrictions or peering. peerHello adds "result" to it
// before sending.
nlohmann::json PeerMesh::buildPeerHelloAnswer() const {
  nlohmann::json answer = nlohmann::json::object();
  answer["id"] = settings_.ownId;
  answer["name"] = settings_.name;
  answer["capabilities"] = capabilityList();
  answer["isMeshLeaf"] = settings_.isMeshLeaf;
  answer["domainName"] = settings_.domainName;
  return answer;
}

void PeerMesh::sendPeerHello(IConnection& link, const nlohmann::json& peering) {
  const nlohmann::json hello = buildPeerHello(link, peering);
  ProtocolUtils::OutboundMessage message(routing_.primaryBufferPool(), ProtocolUtils::Op::peerHello, link);
  // Each top-level field of the built hello becomes one field of the message. The counters move
  // only when send reports bytes written.
  for (auto& [key, value] : hello.items()) message.setJson(key.c_str(), value);
  const size_t bytes = message.send(0);
  if (bytes == 0) return;
  RouterTrafficCounters& counters = routing_.trafficCounters();
  counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
  counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
}

void PeerMesh::peerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                         const std::string& name, const std::string& domainName, uint64_t domainId) {
  // The connection must already be in the map. An unknown id is only logged.
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) {
    ZT_LOG_W(kTag, "onPeerHello(%llu) - CONNECTION NOT FOUND", static_cast<unsigned long long>(connectionId));
    return;
  }
  // link holds its own reference, so the object outlives its removal from the map during this
  // call, for example in retireLink below.
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);
  ZT_LOG_D(kTag, "onPeerHello(%llu, id=%s)", static_cast<unsigned long long>(connectionId),
           Utils::clipForLog(peerId).c_str());
  // Traffic stays off until selectDomainTrafficFlow picks a link at the end.
  link->setAllowsTraffic(false);
  if (!host_.canAcceptConnection()) {
    // Refused as a closure would end it: a refused hello must not keep its place in
    // the connection map, or a short overload would refuse the peer for ever.
    retireLink(*link);
    return;
  }
  link->setLinked(true);
  bool answer = false;
  // There are four outcomes. An unknown peer gets an inbound-only tracker. A tracker whose own
  // dial is not linked or still in progress yields to this link. A tracker whose outbound link is
  // in a linked state keeps that link and refuses this one. A tracker without an outbound link
  // switches to this link.
  PeerConnectionTracker* tracker = findTracker(peerId);
  if (tracker == nullptr) {
    // A tracker created here has no outboundLink, so applyPeeringConfiguration never marks it for
    // removal, and inboundLost erases it.
    auto created = std::make_unique<PeerConnectionTracker>();
    created->id = peerId;
    created->name = name;
    created->domainName = domainName;
    created->domainId = domainId;
    created->state = pcsLinkedInbound;
    created->setLiveLink(link.get());
    trackers_.emplace(peerId, std::move(created));
    host_.removeDuplicatePeerRoutingEntries(peerId, link.get());
    answer = true;
    ZT_LOG_D(kTag, "previously unknown inbound peer has registered for %s - state = PeerConnectionTracker::pcsLinkedInbound",
             Utils::clipForLog(peerId).c_str());
  } else {
    tracker->domainName = domainName;
    tracker->domainId = domainId;
    IConnection* outbound = tracker->outboundLink.get();
    // The inbound link wins here. The dial is taken from the map and stopped, and its back-off
    // delta is reset so its next loss starts from the beginning.
    if (outbound != nullptr && (tracker->state == pcsNotLinked || tracker->state == pcsInprogress)) {
      tracker->state = pcsLinkedInbound;
      tracker->setLiveLink(link.get());
      tracker->lastRoundtripRequestMs = 0;
      connections_.take(outbound->getId());
      outbound->stop();
      outbound->setConnectInProgress(false);
      outbound->setReconnectDelayMs(0);
      host_.removeDuplicatePeerRoutingEntries(peerId, link.get());
      answer = true;
      ZT_LOG_D(kTag, "inbound peer has registered for %s - state = PeerConnectionTracker::pcsLinkedInbound",
               Utils::clipForLog(peerId).c_str());
    } else if (outbound != nullptr) {
      // This is a duplicate, so no answer is sent, and the host is told this inbound link was
      // lost.
      link->setLinked(false);
      host_.postInboundPeerConnectionLost(connectionId);
      // Only a dial that is still connecting and is not the live link is stopped. A live outbound
      // link is left alone.
      if (tracker->liveLink.get() != outbound && outbound->isConnectInProgress()) {
        connections_.take(outbound->getId());
        outbound->stop();
        outbound->setConnectInProgress(false);
      }
      ZT_LOG_D(kTag, "duplicate inbound peer for %s while link established - dropping",
               Utils::clipForLog(peerId).c_str());
    } else {
      // A different earlier live link for this peer is retired, but only if it is still in the
      // connection map. The move clears liveLink in either case.
      if (tracker->liveLink && tracker->liveLink->getId() != connectionId) {
        RefPtr<IConnection> old = std::move(tracker->liveLink);
        if (connections_.find(old->getId()) != nullptr) {
          old->setLinked(false);
          host_.unsubscribeAllPeerKeys(*old);
          old->stop();
          connections_.take(old->getId());
        }
      }
      tracker->name = name;
      tracker->state = pcsLinkedInbound;
      tracker->setLiveLink(link.get());
      tracker->lastRoundtripRequestMs = 0;
      host_.removeDuplicatePeerRoutingEntries(peerId, link.get());
      answer = true;
      ZT_LOG_D(kTag, "inbound peer reconnected for %s - state = PeerConnectionTracker::pcsLinkedInbound",
               Utils::clipForLog(peerId).c_str());
    }
  }
  // This runs even for a dropped duplicate, because this link's traffic flag was cleared above.
  selectDomainTrafficFlow();
  if (!answer) return;
  // The answer goes out under the request's transaction number with "result" "OK". The peer's
  // streams are registered on this link after it.
  ProtocolUtils::OutboundMessage message(routing_.primaryBufferPool(), ProtocolUtils::Op::peerHello_Response, *link);
  const nlohmann::json payload = buildPeerHelloAnswer();
  for (auto& [key, value] : payload.items()) message.setJson(key.c_str(), value);
  message.setString("result", "OK");
  const size_t bytes = message.send(transaction);
  RouterTrafficCounters& counters = routing_.trafficCounters();
  counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
  counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
  host_.registerStreamsWithPeer(*link);
}

void PeerMesh::peerHelloResponse(uint64_t connectionId, const std::string& peerId, const std::string& name,
                                 const std::string& domainName, uint64_t domainId) {
  IConnection* found = connections_.find(connectionId);
  // A response for a connection not in the map is ignored without a log.
  if (found == nullptr) return;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);
  link->setAllowsTraffic(false);
  ZT_LOG_D(kTag, "onPeerHelloResponse(%llu, id=%s, mn=%s)", static_cast<unsigned long long>(connectionId),
           Utils::clipForLog(peerId).c_str(), Utils::clipForLog(domainName).c_str());
  PeerConnectionTracker* tracker = findTracker(peerId);
  // A response from a peer id that has no tracker retires the link.
  if (tracker == nullptr) {
    retireLink(*link);
    return;
  }
  // The tracker takes the names and domain from the response before its state is checked, whatever
  // the outcome.
  link->setLinked(true);
  tracker->domainName = domainName;
  tracker->domainId = domainId;
  tracker->name = name;
  selectDomainTrafficFlow();
  // Only a tracker that is still dialling becomes linked outbound. pcsLinkedInbound means an
  // inbound hello won in the meantime. Any other state is reported to the host as an outbound
  // loss, without stopping the link here.
  switch (tracker->state) {
    case pcsInprogress:
      // Linked: the next loss backs off from the start again.
      link->setReconnectDelayMs(0);
      tracker->state = pcsLinkedOutbound;
      tracker->setLiveLink(link.get());
      tracker->lastRoundtripRequestMs = 0;
      host_.removeDuplicatePeerRoutingEntries(peerId, link.get());
      if (host_.hasStreams()) {
        ZT_LOG_D(kTag, "onPeerHelloResponse sending outstanding subscriptions %s", tracker->id.c_str());
        host_.registerStreamsWithPeer(*link);
      }
      break;
    case pcsLinkedInbound:
      ZT_LOG_D(kTag, "onPeerHelloResponse: outbound peer %s obsolete - already pcsLinkedInbound",
               tracker->id.c_str());
      // This is cleared so that dialPass no longer counts the link among dials in progress.
      link->setConnectInProgress(false);
      retireLink(*link);
      break;
    default:
      ZT_LOG_W(kTag, "onPeerHelloResponse: outbound peer %s in unexpected state %d (%s) - dropping",
               tracker->id.c_str(), static_cast<int>(tracker->state), peerConnectionStateName(tracker->state));
      link->setLinked(false);
      host_.postOutboundPeerConnectionLost(connectionId);
      break;
  }
}

// Traffic is enabled on at most one link per call: the first, in the map's iteration order, that
// is a linked peer and not a non-leaf peer of the router's own domain. Links already allowed are
// not changed, and streams are registered on the chosen link.
void PeerMesh::selectDomainTrafficFlow() {
  const uint64_t ownDomain = routing_.getOwnDomainId();
  for (const auto& [id, link] : connections_.links()) {
    if (!link->isPeer() || !link->isLinked() || link->isNonLeafPeerOfDomain(ownDomain)) continue;
    ZT_LOG_D(kTag, "%s has been selected for traffic flow for its domain",
             Utils::clipForLog(link->getDisplayName()).c_str());
    link->setAllowsTraffic(true);
    host_.registerStreamsWithPeer(*link);
    return;
  }
}
