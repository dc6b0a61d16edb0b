// The four peer link events. An outbound link object belongs to its tracker across
// dials and is in the connection map only from its established event to its loss; an
// inbound peer link is in the map from its admission to its loss, which releases it.

#include "router/mesh/PeerDialSchedule.h"
#include "router/mesh/PeerMesh.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

PeerConnectionTracker* PeerMesh::trackerByOutboundId(uint64_t connectionId) {
  for (auto& [id, tracker] : trackers_) {
    if (tracker->outboundLink && tracker->outboundLink->getId() == connectionId) return tracker.get();
  }
  return nullptr;
}

void PeerMesh::outboundEstablished(uint64_t connectionId) {
  PeerConnectionTracker* tracker = trackerByOutboundId(connectionId);
  if (tracker == nullptr) return;
  IConnection& link = *tracker->outboundLink;
  if (tracker->state != pcsInprogress) {
    link.stop();
    return;
  }
  // The back-off delta stays until the hello is answered: a far end that completes TLS
  // and then drops every link is a failing peer, and must not be redialled at the
  // shortest interval for ever.
  link.setConnectInProgress(false);
  link.setNextConnectTime(0);
  // The far end numbers its streams afresh in every session: a block from the last
  // session would silence a stream that now has that number.
  link.clearBlockedTokens();
  if (link.useWebSocket()) return;
  connections_.insert(connectionId, tracker->outboundLink);
  ZT_LOG_D(kTag, "sending hello to peer %llu", static_cast<unsigned long long>(connectionId));
  sendPeerHello(link, peeringSource_ ? peeringSource_() : nlohmann::json());
}

void PeerMesh::outboundLost(uint64_t connectionId) {
  const bool wasInMap = connections_.take(connectionId) != nullptr;
  selectDomainTrafficFlow();
  PeerConnectionTracker* tracker = trackerByOutboundId(connectionId);
  if (tracker == nullptr) return;
  RefPtr<IConnection> link = tracker->outboundLink;
  releaseStaleLiveLink(*link, tracker);
  const PeerConnectionState state = tracker->state;
  link->stop();
  link->setLinked(false);
  const int64_t now = host_.meshNowMs();
  if (state == pcsLinkedInbound) {
    link->setConnectInProgress(false);
    if (PeerDialSchedule::idLess(settings_.ownId, tracker->id)) {
      link->setNextConnectTime(now + PeerDialSchedule::kLowerIdWaitMs);
    }
  } else if (state == pcsInprogress || state == pcsLinkedOutbound) {
    tracker->state = pcsNotLinked;
    tracker->liveLink = nullptr;
    tracker->lastRoundtripRequestMs = 0;
    if (state == pcsInprogress && wasInMap) {
      for (const auto& [id, other] : connections_.links()) {
        if (id == connectionId || other->getPeerId() != tracker->id) continue;
        ZT_LOG_I(kTag, "outbound closed after TLS while in progress for [%s] - treating as already-linked, not a failure",
                 tracker->id.c_str());
        link->setConnectInProgress(false);
        link->setReconnectDelayMs(0);
        link->setNextConnectTime(PeerDialSchedule::alreadyLinkedConnectTime(settings_.ownId, tracker->id, now));
        host_.unsubscribeAllPeerKeys(*link);
        return;
      }
    }
    ++tracker->failedConnections;
  }
  if (state != pcsLinkedInbound) applyBackOff(*link);
  host_.unsubscribeAllPeerKeys(*link);
}

void PeerMesh::inboundEstablished(uint64_t connectionId) {
  if (connections_.find(connectionId) == nullptr) {
    ZT_LOG_F(kTag, "inbound peer established but no connection object found!");
  }
}

void PeerMesh::releaseInboundLiveLink(PeerConnectionTracker& tracker) {
  tracker.liveLink = nullptr;
  if (tracker.state == pcsLinkedInbound) tracker.state = pcsNotLinked;
  if (tracker.state == pcsNotLinked && PeerDialSchedule::idLess(settings_.ownId, tracker.id)) {
    tracker.outboundLink->setNextConnectTime(host_.meshNowMs() + PeerDialSchedule::kLowerIdWaitMs);
    tracker.outboundLink->setConnectInProgress(false);
  }
}

bool PeerMesh::releaseStaleLiveLink(const IConnection& link, const PeerConnectionTracker* except) {
  bool released = false;
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    PeerConnectionTracker& tracker = *it->second;
    if (&tracker == except || tracker.liveLink.get() != &link) {
      ++it;
      continue;
    }
    released = true;
    if (!tracker.outboundLink) {
      it = trackers_.erase(it);
      continue;
    }
    if (tracker.state == pcsLinkedOutbound) tracker.state = pcsNotLinked;
    releaseInboundLiveLink(tracker);
    tracker.lastRoundtripRequestMs = 0;
    ++it;
  }
  return released;
}

void PeerMesh::inboundLost(uint64_t connectionId) {
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) return;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);
  link->setLinked(false);
  auto it = trackers_.find(link->getPeerId());
  const bool named = it != trackers_.end();
  // A link that was ever live for a tracker its peer id no longer names (a hello that
  // renamed it) must not stay there: that tracker would be linked to a stopped link
  // for good, never dialled again, and would turn its own peer away as a duplicate.
  const bool releasedStale = releaseStaleLiveLink(*link, named ? it->second.get() : nullptr);
  if (named) {
    PeerConnectionTracker& tracker = *it->second;
    if (tracker.outboundLink) {
      if (tracker.liveLink == link) releaseInboundLiveLink(tracker);
    } else {
      trackers_.erase(it);
    }
  }
  if (named || releasedStale) ZT_LOG_D(kTag, "inbound peer has dropped");
  host_.unsubscribeAllPeerKeys(*link);
  link->stop();
  connections_.take(connectionId);
}
