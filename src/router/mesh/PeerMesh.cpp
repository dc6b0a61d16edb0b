// The trackers, their outbound link objects, the dial pass and the application of
// peering lists. A tracker follows a changed entry in place when it can (a linked peer
// keeps its link); a changed dial target of an idle peer gets a fresh tracker.

#include "router/mesh/PeerMesh.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "router/mesh/PeerDialSchedule.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
constexpr const char* kDefaultWebSocketPath = "qvx-zentrail-v1";
constexpr const char* kStateNames[] = {"pcsNotLinked", "pcsInprogress", "pcsLinkedOutbound", "pcsLinkedInbound"};

// Upper-casing is ASCII only, and all other bytes pass through unchanged. Tracker keys and link
// peer ids are upper-cased, so a configured id matches whatever case the list uses.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}
}  // namespace

const char* peerConnectionStateName(int32_t state) {
  // Only the four indexes of kStateNames (0 to 3) are accepted. Any other value gives "unknown".
  return state >= 0 && state <= 3 ? kStateNames[state] : "unknown";
}

void PeerMesh::applyDefaultCertificate(ConfigurationObjects::ZentrailPeer& peer) const {
  // Both halves come from the router's own pair when either one is missing, so a lone certificate
  // or key is replaced rather than mixed with the router's.
  if (peer.certificate.certificate.empty() || peer.certificate.key.empty()) {
    peer.certificate.certificate = settings_.ownCertificate.certificate;
    peer.certificate.key = settings_.ownCertificate.key;
  }
}

// The entry's defaults (certificate pair and WebSocket path) are filled in place, so the caller's
// copy matches what the link uses. Returns null when the host makes no link, and throws on an
// unknown WebSocket TLS policy.
RefPtr<IConnection> PeerMesh::createOutboundPeerConnection(ConfigurationObjects::ZentrailPeer& peer) {
  applyDefaultCertificate(peer);
  bool webSocketTls = settings_.webSocketRequireTls;
  if (peer.protocol == ConfigurationObjects::ppWebSocket) {
    switch (peer.outboundWebSocketTlsPolicy) {
      case ConfigurationObjects::owtpOwnSetting:
        break;
      case ConfigurationObjects::owtpTls:
        webSocketTls = true;
        break;
      case ConfigurationObjects::owtpNoTls:
        webSocketTls = false;
        break;
      default:
        ZT_LOG_E(kTag, "invalid outbound WebSocket TLS policy for peer [%s]", peer.id.c_str());
        throw std::runtime_error("invalid outbound WebSocket TLS policy");
    }
    if (peer.path.empty()) peer.path = kDefaultWebSocketPath;
  }
  RefPtr<IConnection> link = host_.makeOutboundLink(peer);
  if (!link) return nullptr;
  link->setPeerId(upper(peer.id));
  link->setHost(peer.host.address);
  link->setPort(peer.host.port);
  link->setSni(peer.sni.c_str());
  link->setType(ctPeerOutbound);
  link->setNextConnectTime(PeerDialSchedule::firstConnectTime(settings_.ownId, upper(peer.id), host_.meshNowMs()));
  link->setReconnectDelayMs(0);
  link->setVerifyPeer(settings_.verifyPeers);
  link->setConnectionTimeoutSecs(peer.connectionTimeoutSecs);
  link->setForceIsMeshLeaf(peer.forceIsMeshLeaf);
  link->setOutboundLeafPolicy(peer.outboundLeafPolicy);
  // Traffic and linked stay off until a hello exchange succeeds on this link.
  link->setAllowsTraffic(false);
  link->setLinked(false);
  link->setProtocol(peer.protocol);
  if (peer.protocol == ConfigurationObjects::ppWebSocket) {
    link->setUseWebSocket(true);
    link->setUseTlsForWebSocket(webSocketTls);
    link->setPath(peer.path);
  }
  return link;
}

std::unique_ptr<PeerConnectionTracker> PeerMesh::createPeerTracker(const ConfigurationObjects::ZentrailPeer& entry) {
  // This works on a copy, so the defaults filled in by createOutboundPeerConnection land in
  // tracker->peer and not in the caller's entry.
  ConfigurationObjects::ZentrailPeer peer = entry;
  RefPtr<IConnection> link = createOutboundPeerConnection(peer);
  if (!link) return nullptr;
  auto tracker = std::make_unique<PeerConnectionTracker>();
  tracker->id = upper(peer.id);
  tracker->peer = peer;
  tracker->state = pcsNotLinked;
  tracker->outboundLink = std::move(link);
  return tracker;
}

bool PeerMesh::attachOutboundToPeerTracker(PeerConnectionTracker* tracker,
                                           const ConfigurationObjects::ZentrailPeer& entry) {
  if (tracker == nullptr) return false;
  // A tracker that already dials only has its target updated. Otherwise a new outbound link is
  // attached, and the tracker's current state, such as a live inbound link, is kept.
  if (tracker->outboundLink) {
    updateOutboundDialTarget(*tracker, entry);
    return true;
  }
  ConfigurationObjects::ZentrailPeer peer = entry;
  RefPtr<IConnection> link = createOutboundPeerConnection(peer);
  if (!link) return false;
  tracker->outboundLink = std::move(link);
  tracker->peer = peer;
  routing_.trafficCounters().connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  ZT_LOG_I(kTag, "attached outbound to existing peer [%s @ '%s':%d] - keeping %s", tracker->id.c_str(),
           peer.host.address.c_str(), peer.host.port, peerConnectionStateName(tracker->state));
  return true;
}

// connectionTimeoutSecs, forceIsMeshLeaf and outboundLeafPolicy are not compared.
// updateOutboundDialTarget applies them to the existing link.
bool PeerMesh::samePeerDialTarget(const ConfigurationObjects::ZentrailPeer& a,
                                  const ConfigurationObjects::ZentrailPeer& b) {
  return a.id == b.id && a.host.address == b.host.address && a.host.port == b.host.port && a.sni == b.sni &&
         a.protocol == b.protocol && a.path == b.path && a.outboundWebSocketTlsPolicy == b.outboundWebSocketTlsPolicy &&
         a.certificate.certificate == b.certificate.certificate && a.certificate.key == b.certificate.key;
}

// peer is taken by value so its defaults can be filled without touching the caller's entry. Both
// sides are compared after defaults, because tracker.peer was filled the same way.
void PeerMesh::updateOutboundDialTarget(PeerConnectionTracker& tracker, ConfigurationObjects::ZentrailPeer peer) {
  applyDefaultCertificate(peer);
  if (peer.protocol == ConfigurationObjects::ppWebSocket && peer.path.empty()) peer.path = kDefaultWebSocketPath;
  const ConfigurationObjects::ZentrailPeer& old = tracker.peer;
  const bool isLive = tracker.outboundLink && tracker.outboundLink == tracker.liveLink;
  // These fields need a new link object. A live outbound link keeps running: the new entry is
  // stored with changePending, and dialPass rebuilds the link once the tracker is not linked. An
  // idle link is rebuilt now.
  if (peer.protocol != old.protocol || peer.path != old.path ||
      peer.outboundWebSocketTlsPolicy != old.outboundWebSocketTlsPolicy ||
      peer.certificate.certificate != old.certificate.certificate || peer.certificate.key != old.certificate.key) {
    if (isLive) {
      tracker.peer = peer;
      tracker.changePending = true;
      ZT_LOG_I(kTag, "stashing cert/protocol change for [%s] until reconnect (live outbound)", tracker.id.c_str());
    } else {
      rebuildOutboundConnection(tracker, peer);
    }
    return;
  }
  if (IConnection* link = tracker.outboundLink.get()) {
    link->setHost(peer.host.address);
    link->setPort(peer.host.port);
    link->setSni(peer.sni.c_str());
    link->setConnectionTimeoutSecs(peer.connectionTimeoutSecs);
    link->setForceIsMeshLeaf(peer.forceIsMeshLeaf);
    link->setOutboundLeafPolicy(peer.outboundLeafPolicy);
    // The path of a live WebSocket link is not touched. Host, port, SNI and the other settings
    // apply from its next dial.
    if (peer.protocol == ConfigurationObjects::ppWebSocket && !isLive) link->setPath(peer.path);
    if (!samePeerDialTarget(peer, old)) {
      ZT_LOG_I(kTag, "updated outbound dial target for [%s] to '%s':%d sni='%s' (state=%s)", tracker.id.c_str(),
               peer.host.address.c_str(), peer.host.port, peer.sni.c_str(), peerConnectionStateName(tracker.state));
    }
  }
  tracker.peer = std::move(peer);
}

void PeerMesh::rebuildOutboundConnection(PeerConnectionTracker& tracker,
                                         const ConfigurationObjects::ZentrailPeer& entry) {
  int64_t nextConnect = 0;
  int64_t delta = 0;
  // The old link's next connect time and back-off delta carry over, so a rebuild neither dials at
  // once nor resets the back-off.
  if (RefPtr<IConnection> old = std::move(tracker.outboundLink)) {
    nextConnect = old->getNextConnectTime();
    delta = old->getReconnectDelayMs();
    host_.unsubscribeAllPeerKeys(*old);
    old->closeSocket();
    old->stop();
    connections_.take(old->getId());
  }
  ConfigurationObjects::ZentrailPeer peer = entry;
  RefPtr<IConnection> link = createOutboundPeerConnection(peer);
  // On failure the tracker is left without an outbound link, and changePending is unchanged.
  if (!link) {
    ZT_LOG_E(kTag, "failed to rebuild outbound for [%s] after cert/protocol change", tracker.id.c_str());
    return;
  }
  link->setNextConnectTime(nextConnect);
  link->setReconnectDelayMs(delta);
  tracker.outboundLink = std::move(link);
  tracker.peer = peer;
  tracker.changePending = false;
  routing_.trafficCounters().connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  ZT_LOG_I(kTag, "replaced unused outbound for [%s] with updated cert/protocol", tracker.id.c_str());
}

PeerConnectionTracker* PeerMesh::findTracker(const std::string& id) {
  auto found = trackers_.find(id);
  return found == trackers_.end() ? nullptr : found->second.get();
}

// A dial pass counts dials in progress across all trackers and collects idle trackers whose next
// connect time is before now. It starts at most min(kMaxDialsPerPass, the room left under
// kMaxDialsInProgress) of them.
void PeerMesh::dialPass() {
  if (trackers_.empty()) return;
  const int64_t now = host_.meshNowMs();
  std::vector<PeerConnectionTracker*> due;
  size_t inProgress = 0;
  for (auto& [id, tracker] : trackers_) {
    const IConnection* dial = tracker->outboundLink.get();
    // A link whose transport is still being freed counts against the cap too, whatever the
    // tracker's state.
    if (dial != nullptr && ((tracker->state == pcsInprogress && dial->isConnectInProgress()) ||
                            dial->isTransportBeingFreed())) {
      ++inProgress;
    }
    if (tracker->state != pcsNotLinked) continue;
    // A stashed certificate or protocol change is applied here, before the due check, because the
    // tracker is idle now. The peer is copied first, since the rebuild reassigns tracker->peer.
    if (tracker->changePending && (!tracker->outboundLink || tracker->outboundLink != tracker->liveLink)) {
      const ConfigurationObjects::ZentrailPeer peer = tracker->peer;
      rebuildOutboundConnection(*tracker, peer);
    }
    IConnection* link = tracker->outboundLink.get();
    // A next connect time of 0 is due at once. A time equal to now waits for a later pass.
    if (link == nullptr || link->getNextConnectTime() >= now) continue;
    due.push_back(tracker.get());
  }
  // Example: with as many dials in progress as kMaxDialsInProgress, room is 0 and nothing is
  // started, but every due tracker stays due for later passes.
  const size_t room = inProgress < kMaxDialsInProgress ? kMaxDialsInProgress - inProgress : 0;
  const size_t dials = std::min(kMaxDialsPerPass, room);
  if (due.size() > dials) {
    ZT_LOG_D(kTag, "%zu peer dials in progress: %zu of %zu due peers dialled in this pass", inProgress, dials,
             due.size());
    // Oldest due first: a peer left for a later pass is ahead of every peer that falls
    // due after it (a failed dial backs off into the future), so each one gets its turn.
    auto dueEarlier = [](const PeerConnectionTracker* a, const PeerConnectionTracker* b) {
      return a->outboundLink->getNextConnectTime() < b->outboundLink->getNextConnectTime();
    };
    // nth_element only partitions the list. The first `dials` entries are the earliest due, in no
    // set order among themselves.
    std::nth_element(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(dials), due.end(), dueEarlier);
    due.resize(dials);
  }
  for (PeerConnectionTracker* tracker : due) {
    IConnection* link = tracker->outboundLink.get();
    // The state and flag are set before start, because outboundEstablished stops any link whose
    // tracker is not pcsInprogress.
    tracker->state = pcsInprogress;
    link->setConnectInProgress(true);
    if (link->getEventBase() == nullptr) link->setEventBase(host_.pickIoPool());
    if (!link->start()) outboundStartFailed(*tracker);
  }
}

// This is handled as a failed dial: the tracker goes back to pcsNotLinked, its failure count rises
// and the link backs off.
void PeerMesh::outboundStartFailed(PeerConnectionTracker& tracker) {
  IConnection& link = *tracker.outboundLink;
  ZT_LOG_W(kTag, "could not start the outbound link to [%s @ '%s':%d]", tracker.id.c_str(),
           tracker.peer.host.address.c_str(), tracker.peer.host.port);
  link.stop();
  link.setLinked(false);
  connections_.take(link.getId());
  tracker.state = pcsNotLinked;
  tracker.liveLink = nullptr;
  tracker.lastRoundtripRequestMs = 0;
  ++tracker.failedConnections;
  applyBackOff(link);
}

void PeerMesh::applyBackOff(IConnection& link) {
  // Example with maxOutboundDeltaSecs 0, which means 15 s: a previous delta of 3000 ms gives 4500
  // ms, and the wait is 4500 plus the random number mod 4500.
  const uint64_t previous = static_cast<uint64_t>(link.getReconnectDelayMs());
  const PeerDialSchedule::BackOff next =
      PeerDialSchedule::nextBackOff(previous, settings_.maxOutboundDeltaSecs, host_.meshRandom64());
  link.setConnectInProgress(false);
  link.setReconnectDelayMs(static_cast<int64_t>(next.deltaMs));
  link.setNextConnectTime(host_.meshNowMs() + static_cast<int64_t>(next.waitMs));
  ZT_LOG_D(kTag, "onOutboundPeerConnectionLost actual delay is %llums - deltas=%llu/%llu",
           static_cast<unsigned long long>(next.waitMs), static_cast<unsigned long long>(previous),
           static_cast<unsigned long long>(next.deltaMs));
}

void PeerMesh::retireLink(IConnection& link) {
  // keep holds the link for the whole call, so removing it from the map cannot release it while it
  // is still in use.
  RefPtr<IConnection> keep = RefPtr<IConnection>::ref(&link);
  link.setLinked(false);
  host_.unsubscribeAllPeerKeys(link);
  link.stop();
  connections_.take(link.getId());
}

void PeerMesh::removeTracker(PeerTrackerMap::iterator it) {
  // The tracker is moved out before the erase so it lives until the end. Its live link is held
  // apart so that an inbound live link can be retired after the outbound one.
  std::unique_ptr<PeerConnectionTracker> tracker = std::move(it->second);
  trackers_.erase(it);
  RefPtr<IConnection> live = std::move(tracker->liveLink);
  if (RefPtr<IConnection> link = std::move(tracker->outboundLink)) {
    host_.unsubscribeAllPeerKeys(*link);
    link->closeSocket();
    link->stop();
    link->setLinked(false);
    connections_.take(link->getId());
    // A live outbound link was already torn down above, so it is not retired a second time.
    if (live == link) live = nullptr;
  }
  // A live inbound link of a peer no longer configured goes too: nothing would name
  // it any more, and its far end redials when the entry comes back.
  if (live) retireLink(*live);
  ZT_LOG_D(kTag, "removed peer connection to [%s]", tracker->id.c_str());
}

// A whole peering list is applied here. Every tracker with an outbound link is marked, each
// enabled entry other than the router itself unmarks the tracker it keeps, and whatever stays
// marked is removed. Inbound-only trackers are never marked, so a list never removes them.
bool PeerMesh::applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& configuration) {
  for (auto& [id, tracker] : trackers_) {
    if (tracker->outboundLink) tracker->markedForRemoval = true;
  }
  std::vector<std::unique_ptr<PeerConnectionTracker>> added;
  // New trackers wait in `added` until after the removal pass, so a replacement can take the id of
  // a tracker removed there.
  auto addNew = [&](const ConfigurationObjects::ZentrailPeer& peer) -> bool {
    std::unique_ptr<PeerConnectionTracker> tracker = createPeerTracker(peer);
    if (!tracker) return false;
    routing_.trafficCounters().connectionsTotal.fetch_add(1, std::memory_order_relaxed);
    tracker->markedForRemoval = false;
    added.push_back(std::move(tracker));
    return true;
  };
  for (ConfigurationObjects::ZentrailPeer peer : configuration.peers) {
    // The id is upper-cased before the own-id comparison and the lookup, so the case used in the
    // list does not matter.
    peer.id = upper(peer.id);
    if (!peer.enabled || peer.id == settings_.ownId) continue;
    applyDefaultCertificate(peer);
    PeerConnectionTracker* tracker = findTracker(peer.id);
    if (tracker == nullptr) {
      addNew(peer);
      continue;
    }
    // A linked peer keeps its tracker and link. An idle tracker with the same dial target is
    // updated in place. An idle tracker with a changed target is replaced by a new one, and is
    // kept only when the new tracker cannot be built.
    if (tracker->isLinked()) {
      if (tracker->outboundLink) {
        updateOutboundDialTarget(*tracker, peer);
      } else {
        attachOutboundToPeerTracker(tracker, peer);
      }
      tracker->markedForRemoval = false;
    } else if (!tracker->outboundLink) {
      attachOutboundToPeerTracker(tracker, peer);
      tracker->markedForRemoval = false;
    } else if (samePeerDialTarget(tracker->peer, peer)) {
      updateOutboundDialTarget(*tracker, peer);
      tracker->markedForRemoval = false;
    } else if (!addNew(peer)) {
      tracker->markedForRemoval = false;
    }
  }
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    auto next = std::next(it);
    // next is taken first because removeTracker erases the current entry.
    if (it->second->markedForRemoval) removeTracker(it);
    it = next;
  }
  for (std::unique_ptr<PeerConnectionTracker>& tracker : added) {
    const std::string id = tracker->id;
    auto [it, inserted] = trackers_.try_emplace(id, nullptr);
    // The id is already taken when the list names one peer more than once and each copy was added.
    // The later copy is stopped and dropped.
    if (!inserted) {
      ZT_LOG_W(kTag, "peer tracker [%s] already present while adding replacement - discarding new tracker",
               id.c_str());
      tracker->outboundLink->stop();
      continue;
    }
    it->second = std::move(tracker);
  }
  // Traffic selection runs again because removals can retire the link chosen for traffic. The
  // method always returns true.
  selectDomainTrafficFlow();
  routing_.markRoutingChanged();
  return true;
}

// Each outbound link is stopped, but the trackers, the connection map and subscriptions are left
// as they are.
void PeerMesh::stopOutboundLinks() {
  for (auto& [id, tracker] : trackers_) {
    if (tracker->outboundLink) tracker->outboundLink->stop();
  }
}

// The trackers are destroyed along with their references to links. No link is stopped or taken
// from the connection map here.
void PeerMesh::deletePeerTrackers() { trackers_.clear(); }
