/*
 * Handles a client's stream registration and unregistration on the router. A request is checked
 * against the security level, the group policy and the extended restrictions on the far end's
 * certificate. The upper-cased stream key then gets a 16-bit token in the RoutingMap, the client
 * is answered (optionally with a signature made with the TLS identity), and linked peer routers
 * are asked to subscribe. registerStreamToken records each routing change in a
 * RegistrationChanges, so undoRegistration can take back exactly those steps when the request
 * fails before any peer was told. removeConnectionStreamToken is the reverse path: it drops a link
 * from a stream, withdraws the subscription from the peers the remaining routes no longer need,
 * and frees the entry and token once nothing holds them. Peer subscriptions go out through
 * PeerGroupBatch and are remembered per link, so a key the link already records is not sent again.
 */
#include "router/StreamRegistration.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "net/Connection.h"
#include "net/ProtocolMessages.h"
#include "router/mesh/PeerGroupBatch.h"
#include "shared/Crypto/ByteArray.h"
#include "shared/Crypto/Signatures.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "Zentrail";

// Only the ASCII letters a to z change, so the result does not depend on the locale, and UTF-8
// bytes pass through untouched.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The size check comes first, so keys of different lengths are rejected without building two
// upper-cased copies.
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && upperAscii(a) == upperAscii(b);
}

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// The far-end identity matcher of a Connection; other links match nothing.
bool connectionMatcher(const IConnection& link, int32_t elementsType, const std::string& pattern) {
  const auto* connection = dynamic_cast<const Connection*>(&link);
  if (connection == nullptr) return false;
  switch (elementsType) {
    case ConfigurationObjects::retCertificateSubjectElement:
      return connection->farEndEnterpriseOidMatches(pattern);
    case ConfigurationObjects::retCertificateSerialNumber:
      return connection->farEndSerialMatches(pattern);
    case ConfigurationObjects::retCertificateFingerprint:
      return connection->farEndFingerprintMatches(pattern);
    case ConfigurationObjects::retCertificateSubject:
      return connection->farEndSubjectMatches(pattern);
    case ConfigurationObjects::retCertificateIssuer:
      return connection->farEndIssuerMatches(pattern);
    default:
      return false;
  }
}

// A zero return from send adds nothing to either counter; otherwise one message and its byte count
// are added with relaxed atomics, because only the totals matter.
void countSent(IRoutingHost& host, size_t bytes) {
  if (bytes == 0) return;
  RouterTrafficCounters& counters = host.trafficCounters();
  counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
  counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace

// Every argument is held by reference, so the routing map, connection map, configuration,
// restriction set, peer trackers and host must all outlive this object.
StreamRegistration::StreamRegistration(RoutingMap& routing, const ConnectionMap& connections,
                                       const ConfigurationObjects::ZentrailServer& configuration,
                                       const std::set<std::string>& groupRestrictionIds, PeerTrackerMap& peers,
                                       IRoutingHost& host)
    : routing_(routing),
      connections_(connections),
      configuration_(configuration),
      groupRestrictionIds_(groupRestrictionIds),
      peers_(peers),
      host_(host),
      farEndMatcher_(connectionMatcher) {}

// ---- Task bodies ------------------------------------------------------------------------

void StreamRegistration::registerStream(const StreamRegistrationRequest& r) {
  // The link may have closed before this task ran; then nothing is registered and no answer is
  // sent. The RefPtr keeps the link alive for the rest of the task.
  IConnection* found = connections_.find(r.connectionId);
  if (found == nullptr) return;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);

  ZT_LOG_D(kTag, "onRegisterStream(%llu, '%s', ''%s', %s', '%s', %u, %s, %d, %s, %d, %d)", ull(r.connectionId),
           Utils::clipForLog(r.leafId).c_str(), Utils::clipForLog(r.deviceId).c_str(),
           Utils::clipForLog(r.nodeId).c_str(), Utils::clipForLog(r.streamId).c_str(),
           static_cast<unsigned>(r.clientToken), Utils::clipForLog(r.rxAddress).c_str(), static_cast<int>(r.rxPort),
           Utils::clipForLog(r.txAddress).c_str(), static_cast<int>(r.txPort), r.forwardToUnicastMesh ? 1 : 0);

  // Null means success. Otherwise it holds the text that goes back as the answer's result.
  const char* failure = nullptr;
  uint16_t token = 0;
  std::string key;
  std::string sig;
  bool signedAnswer = false;
  // Filled in by registerStreamToken step by step, so a later failure can undo only what was
  // actually done.
  RegistrationChanges changes;
  bool subscribed = false;
  try {
    if (r.leafId.empty()) {
      failure = kNoLeaf;
    } else if (r.streamId.empty()) {
      failure = kNoStream;
    } else {
      // Upper-casing makes registrations that differ only in letter case share one key and one
      // token.
      key = upperAscii(r.streamId);
      if (r.securityLevel > configuration_.maxSecurityLevel) {
        ZT_LOG_W(kTag, "onRegisterStream denying registration of %s due to its security classification level of %u",
                 Utils::clipForLog(key).c_str(), r.securityLevel);
        failure = kSecurityLevelTooHigh;
      } else if (!isGroupIdAllowed(key)) {
        ZT_LOG_W(kTag, "onRegisterStream will NOT allow %s", Utils::clipForLog(key).c_str());
        failure = kNotAllowed;
      } else {
        // Returns null when the far end passes, or when no extended restriction names this key.
        failure = checkExtendedGroupRestrictions(*link, key);
      }
    }
    if (failure == nullptr) {
      ZT_LOG_D(kTag, "onRegisterStream will allow %s", Utils::clipForLog(key).c_str());
      int scope = 0;
      // Client registrations carry no peer token, static flag or reflector options. The call sets
      // scope to 1, so every linked peer except this link is asked to subscribe.
      token = registerStreamToken(key, 0, link.get(), scope, r.rxAddress, r.rxPort, r.txAddress, r.txPort, 0,
                                  ReflectorOptions(), &changes);
      if (token == 0) {
        failure = kNoTokenAvailable;
      } else if (!link->wantsNoMessageSigning() && !configuration_.disableMessageSigning) {
        if (signAnswer(*link, r.clientToken, token, sig)) {
          signedAnswer = true;
        } else {
          ZT_LOG_E(kTag, "failed to sign registration message");
          failure = "";
        }
      }
      if (failure == nullptr) {
        // From here peers have been told, so a later failure no longer triggers undoRegistration.
        subscribed = true;
        sendStreamTokenSubscriptionToPeers(key, token, link.get(), scope);
      }
    }
  } catch (const std::exception&) {
    failure = kGeneralFailure;
  }
  // A client told it is not registered must not be: no data for it, no token held.
  if (failure != nullptr && !subscribed) {
    try {
      undoRegistration(key, *link, changes);
    } catch (const std::exception&) {
      // Nothing more can be taken back; the answer still goes.
    }
  }

  // An answer is always sent. The server token and signature are added only on success, and the
  // client token is echoed so the client can match the answer to its request.
  ProtocolUtils::OutboundMessage answer(host_.primaryBufferPool(), ProtocolUtils::Op::registerStream_Response,
                                        *link);
  answer.setString("result", failure == nullptr ? "OK" : failure);
  answer.setUint16("clientToken", r.clientToken);
  if (failure == nullptr) {
    answer.setUint16("serverToken", token);
    if (signedAnswer) answer.setString("sig", sig);
  }
  countSent(host_, answer.send(r.transaction));
}

// Unknown connections are ignored without an answer, in the same way as in registerStream.
void StreamRegistration::unregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) {
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) return;
  RefPtr<IConnection> link = RefPtr<IConnection>::ref(found);
  ZT_LOG_D(kTag, "onUnregisterStream(%llu, %u)", ull(connectionId), static_cast<unsigned>(serverToken));

  const char* result = "OK";
  try {
    // The link's set first: the fan-out decision below looks the link's streams up there.
    link->removeStreamToken(serverToken);
    removeConnectionStreamToken(link.get(), serverToken);
  } catch (const std::exception&) {
    result = kGeneralFailure;
  }
  ProtocolUtils::OutboundMessage answer(host_.primaryBufferPool(), ProtocolUtils::Op::unregisterStream_Response,
                                        *link);
  answer.setString("result", result);
  countSent(host_, answer.send(transaction));
}

// ---- Routing map operations ---------------------------------------------------------------

uint16_t StreamRegistration::registerStreamToken(const std::string& key, int32_t staticEntry, IConnection* source,
                                                 int& subscribeScope, const std::string& rxAddress, int32_t rxPort,
                                                 const std::string& txAddress, int32_t txPort, uint16_t peerToken,
                                                 const ReflectorOptions& reflectorOptions,
                                                 RegistrationChanges* changes) {
  // Lets callers pass a null changes pointer, with the records going to a local that is thrown
  // away.
  RegistrationChanges unused;
  RegistrationChanges& changed = changes != nullptr ? *changes : unused;
  subscribeScope = 1;
  RefPtr<IConnection> keep = RefPtr<IConnection>::ref(source);

  // The routes another link of the same peer router holds on this stream go first:
  // after a reconnect only the new link carries that peer's streams. Only this stream's
  // entry is looked at: a peer subscribes its streams one key at a time, so a walk over
  // the whole map here would make a long subscription list cost the square of its
  // length on the main queue. The old link's routes on other streams went when the new
  // link said its hello, or go with the old link. This may free the stream's token, so
  // it runs before the token is looked up.
  if (source != nullptr && source->getType() != ctClient && source->isPeer()) {
    std::optional<uint16_t> existing = routing_.tokenForKey(key);
    const RoutingMapEntry* entry = existing ? routing_.findEntry(*existing) : nullptr;
    // Only a peer link that has no route on this entry yet triggers the cleanup, so a repeated
    // subscription from the same link leaves the other links alone.
    if (entry != nullptr && entry->peerRouteIndex(source) < 0) {
      const std::string peerId = source->getPeerId();
      if (!peerId.empty()) {
        std::vector<std::pair<RefPtr<IConnection>, uint16_t>> duplicates;
        collectDuplicatePeerRoutes(*existing, *entry, peerId, source, duplicates);
        removeDuplicatePeerRoutes(peerId, *source, duplicates);
      }
    }
  }

  bool isNew = false;
  // isNew tells whether the key received a fresh token rather than the one it already had;
  // undoRegistration releases the token only in the fresh case.
  std::optional<uint16_t> allocated = routing_.allocateStreamToken(key, isNew);
  if (!allocated) {
    ZT_LOG_E(kTag, "no stream token available for %s - all %zu tokens are in use", Utils::clipForLog(key).c_str(),
             RoutingMap::kTokenSpace);
    return 0;
  }
  const uint16_t token = *allocated;
  changed.token = token;
  changed.newToken = isNew;

  RoutingMapEntry* entry = routing_.findEntry(token);
  // An existing key finds its entry here. A fresh token that already has an entry means the token
  // table and the entries disagree, and the process is aborted instead of mixing two streams.
  if (entry == nullptr) {
    entry = &routing_.createEntry(token, key, staticEntry);
    changed.newEntry = true;
  } else if (isNew) {
    ZT_LOG_F(kTag, "stream tokens and routing map are out of sync!");
    Platform::abortProcess();
  }

  // The addressing is set only when all four values are given and the entry has none yet, so the
  // first registrant that supplies them wins and later ones cannot change them.
  if (!rxAddress.empty() && !txAddress.empty() && rxPort > 0 && txPort > 0 && entry->rxAddress.empty() &&
      entry->txAddress.empty() && entry->rxPort == 0 && entry->txPort == 0) {
    entry->rxAddress = rxAddress;
    entry->rxPort = rxPort;
    entry->txAddress = txAddress;
    entry->txPort = txPort;
    changed.addressing = true;
  }

  if (source != nullptr) {
    if (source->getType() == ctClient) {
      // add returns false when the client is already on the entry; then nothing is recorded and
      // the fan-out is not recomputed.
      if (entry->clients.add(keep)) {
        changed.linkAdded = true;
        // In the link's set before the decision, which finds the link's streams there.
        if (peerToken == 0) {
          source->addStreamToken(token);
          changed.linkTokenAdded = true;
        }
        host_.updateStreamFanOut(source);
      }
    } else if (source->isPeer()) {
      // A second registration by the same peer link is logged and ignored, leaving its first route
      // and peer token in place.
      if (entry->peerRouteIndex(source) >= 0) {
        ZT_LOG_W(kTag, "attempt to reregister '%s' by %llu", Utils::clipForLog(key).c_str(), ull(source->getId()));
      } else {
        entry->peerRoutes.push_back(PeerRoute{keep, peerToken, source->getPeerId()});
        changed.linkAdded = true;
        changed.linkTokenAdded = peerToken == 0;
      }
    }
  }

  // At most one reflector per entry; an entry that already has one skips this even when the new
  // addressing would be allowed.
  if (configuration_.allowMulticastForwarding && entry->reflector == nullptr &&
      isMulticastAllowed(rxAddress, rxPort, txAddress, txPort)) {
    ZT_LOG_D(kTag, "may need to create a reflector");
    changed.reflector =
        attachReflector(*entry, ReflectorRequest{key, token, rxAddress, rxPort, txAddress, txPort,
                                                 reflectorOptions.interfaceName, reflectorOptions.additionalTx,
                                                 reflectorOptions.directionRestriction});
  }

  if (source != nullptr && peerToken == 0) source->addStreamToken(token);
  return token;
}

RegistrationChanges::ReflectorUse StreamRegistration::attachReflector(RoutingMapEntry& entry,
                                                                     ReflectorRequest request) {
  // Reflectors are shared per stream key and counted. The returned ruShared or ruCreated tells
  // undoRegistration whether to decrement the count or remove the reflector.
  if (ReflectorEntry* existing = routing_.findReflector(request.streamKey)) {
    ++existing->useCount;
    entry.reflector = existing->socket.get();
    return RegistrationChanges::ruShared;
  }
  // Past the cap the stream is still registered, only without a reflector.
  if (routing_.reflectorCount() >= RoutingMap::kMaxReflectors) {
    ZT_LOG_E(kTag, "too many reflectors - max is %zu", RoutingMap::kMaxReflectors);
    return RegistrationChanges::ruNone;
  }
  // With no factory set, or when the factory returns nothing, registration also goes on without a
  // reflector.
  if (!reflectorFactory_) return RegistrationChanges::ruNone;
  std::unique_ptr<IReflectorSocket> socket = reflectorFactory_(request);
  if (!socket) return RegistrationChanges::ruNone;
  entry.reflector = routing_.addReflector(request.streamKey, std::move(socket)).socket.get();
  return RegistrationChanges::ruCreated;
}

void StreamRegistration::undoRegistration(const std::string& key, IConnection& link,
                                          const RegistrationChanges& changes) {
  // A zero token means allocation never happened, so there is nothing to take back.
  if (changes.token == 0) return;
  if (RoutingMapEntry* entry = routing_.findEntry(changes.token)) {
    // clients.remove returns false for a link that is not a client, and the link is then looked
    // for among the peer routes instead.
    if (changes.linkAdded && !entry->clients.remove(&link)) {
      const ptrdiff_t index = entry->peerRouteIndex(&link);
      if (index >= 0) entry->peerRoutes.erase(entry->peerRoutes.begin() + index);
    }
    if (changes.reflector != RegistrationChanges::ruNone) {
      entry->reflector = nullptr;
      ReflectorEntry* reflector = routing_.findReflector(key);
      // A reflector this request created is removed outright; a shared one only loses the use this
      // request added.
      if (changes.reflector == RegistrationChanges::ruCreated) {
        routing_.removeReflector(key);
      } else if (reflector != nullptr) {
        --reflector->useCount;
      }
    }
    if (changes.addressing) {
      entry->rxAddress.clear();
      entry->rxPort = 0;
      entry->txAddress.clear();
      entry->txPort = 0;
    }
    // The entry is erased only when this request created it, so other links already on an existing
    // stream keep their entry.
    if (changes.newEntry) routing_.eraseEntry(changes.token);
  }
  if (changes.newToken) routing_.releaseStreamToken(changes.token);
  if (changes.linkTokenAdded) link.removeStreamToken(changes.token);
  // The fan-out is recomputed for a client whose registration actually changed the entry.
  if (changes.linkAdded && link.getType() == ctClient) host_.updateStreamFanOut(&link);
}

// linkStays tells whether the link goes on living. Only then, and only if it was a client on the
// entry, is its fan-out recomputed.
void StreamRegistration::removeConnectionStreamToken(IConnection* link, uint16_t token, bool linkStays) {
  if (link == nullptr) return;
  try {
    RefPtr<IConnection> keep = RefPtr<IConnection>::ref(link);
    const std::string key = routing_.streamKeyForToken(token);
    // A token with no key is logged and left alone, since nothing can be withdrawn from peers
    // without the key.
    if (key.empty()) {
      ZT_LOG_W(kTag, "removeConnectionStreamToken cannot find key for token %u", static_cast<unsigned>(token));
      return;
    }
    RoutingMapEntry* entry = routing_.findEntry(token);
    if (entry == nullptr) return;

    // A link leaves both lists: a client that later said peerHello is a peer link now,
    // but its client entry still holds a reference.
    const bool wasClient = entry->clients.remove(link);
    const ptrdiff_t index = entry->peerRouteIndex(link);
    if (index >= 0) entry->peerRoutes.erase(entry->peerRoutes.begin() + index);
    if (wasClient && linkStays) host_.updateStreamFanOut(link);

    // Static entries keep their peer subscriptions, entry and token however many links leave them.
    if (entry->staticEntry != 0) return;

    const uint64_t ownDomain = host_.getOwnDomainId();
    const size_t clients = entry->clients.size();
    size_t leafPeers = 0;
    size_t localDomainPeers = 0;
    std::set<uint64_t> remoteDomains;
    for (const PeerRoute& route : entry->peerRoutes) {
      // The leaving link is skipped, so the counts describe only the demand that remains.
      if (route.link.get() == link) continue;
      if (route.link->isMeshLeaf()) {
        ++leafPeers;
      } else if (route.link->getDomainId() == ownDomain) {
        ++localDomainPeers;
      } else {
        remoteDomains.insert(route.link->getDomainId());
      }
    }
    // Domains are counted once each, not routes. For example, routes from two peers both in domain
    // 7 give 1 and scope 3, while peers in domains 7 and 9 give 2 and scope 0.
    const size_t remoteDomainPeers = remoteDomains.size();
    // Scope 0 withdraws from nobody, 1 from every linked peer, 2 only from peers in our own domain
    // and 3 only from peers in other domains. For example, no clients, no leaf peers, one
    // own-domain route and no remote ones give scope 2. With no routes left at all, scope stays 1.
    int scope = 1;
    if (clients > 0 || leafPeers > 0) {
      scope = 0;
    } else if (localDomainPeers > 0) {
      scope = remoteDomainPeers == 0 ? 2 : 0;
    } else if (remoteDomainPeers == 1) {
      scope = 3;
    } else if (remoteDomainPeers > 1) {
      scope = 0;
    }
    ZT_LOG_D(kTag,
             "removeConnectionStreamToken tt=%d, key=%s, clients=%zu, leafPeers=%zu, localDomainPeers=%zu, "
             "remoteDomainPeers=%zu",
             static_cast<int>(token), Utils::clipForLog(key).c_str(), clients, leafPeers, localDomainPeers,
             remoteDomainPeers);

    // The leaving link is asked too when it is still a linked peer: when its route was
    // what kept a subscription we hold there alive (a core between two leaves), nobody
    // else would ever withdraw it, and that peer would keep sending the stream under a
    // token we have freed and may hand to another stream.
    if (scope != 0) {
      for (auto& [id, tracker] : peers_) {
        // Only trackers that are linked and have a live link are asked. unregisterStreamWithPeer
        // also skips peers whose link does not record the key as subscribed.
        if (!tracker || !tracker->isLinked() || !tracker->liveLink) continue;
        RefPtr<IConnection> peer = tracker->liveLink;
        const bool ownDomainPeer = peer->getDomainId() == ownDomain;
        if (scope == 1 || (scope == 2 && ownDomainPeer) || (scope == 3 && !ownDomainPeer)) {
          unregisterStreamWithPeer(key, token, *peer);
        }
      }
    }

    // Looked up again rather than reusing the pointer taken before the peer messages were sent.
    entry = routing_.findEntry(token);
    if (entry == nullptr || !entry->clients.empty() || !entry->peerRoutes.empty()) return;
    ZT_LOG_D(kTag, "removeConnectionStreamToken detected that the stream is no longer in use");
    if (ReflectorEntry* reflector = routing_.findReflector(key)) {
      --reflector->useCount;
      // While other entries still use the shared reflector, only this entry is erased and the
      // reflector stays.
      if (reflector->useCount > 0) {
        routing_.eraseEntry(token);
        return;
      }
      if (reflector->useCount < 0) {
        ZT_LOG_E(kTag, "removeConnectionStreamToken reflector use count dropped below 0 for %s",
                 Utils::clipForLog(key).c_str());
      }
      ZT_LOG_D(kTag, "removeConnectionStreamToken removing the multicast reflector for %s",
               Utils::clipForLog(key).c_str());
      routing_.eraseEntry(token);
      routing_.removeReflector(key);
    }
    routing_.eraseEntry(token);
    routing_.releaseStreamToken(token);
  } catch (...) {
    // A failure while settling one stream must not stop the caller's loop over the rest.
  }
}

// ---- Restrictions -----------------------------------------------------------------------------

bool StreamRegistration::isGroupIdAllowed(const std::string& id) const {
  // An empty id is always refused. For example, under grapByType with a blacklist a listed id is
  // refused, while grapWhitelistOnly refuses every id unless the restriction type is a whitelist
  // that lists it.
  if (id.empty()) return false;
  const int32_t type = configuration_.groupRestrictions.type;
  const bool listed = groupRestrictionIds_.count(id) != 0;
  switch (configuration_.groupRestrictionAccessPolicyType) {
    case ConfigurationObjects::grapByType:
      switch (type) {
        case ConfigurationObjects::rtNone:
          return true;
        case ConfigurationObjects::rtWhitelist:
          return listed;
        case ConfigurationObjects::rtBlacklist:
          return !listed;
        default:
          ZT_LOG_F(kTag, "undefined groupRestrictions %d", static_cast<int>(type));
          return false;
      }
    case ConfigurationObjects::grapWhitelistOnly:
      switch (type) {
        case ConfigurationObjects::rtWhitelist:
          return listed;
        case ConfigurationObjects::rtNone:
        case ConfigurationObjects::rtBlacklist:
          return false;
        default:
          ZT_LOG_F(kTag, "undefined groupRestrictions %d", static_cast<int>(type));
          return false;
      }
    default:
      ZT_LOG_F(kTag, "undefined groupRestrictionAccessPolicyType %d",
               static_cast<int>(configuration_.groupRestrictionAccessPolicyType));
      return false;
  }
}

bool StreamRegistration::isMulticastAllowed(const std::string& rxAddress, int32_t rxPort,
                                             const std::string& txAddress, int32_t txPort) const {
  // Multicast needs the switch and a full, positive rx and tx address and port; anything less is
  // refused before the list is looked at.
  if (!configuration_.allowMulticastForwarding || rxAddress.empty() || txAddress.empty() || rxPort <= 0 ||
      txPort <= 0) {
    return false;
  }
  const auto& restrictions = configuration_.multicastRestrictions;
  if (restrictions.type == ConfigurationObjects::rtNone) return true;
  const bool allowList = restrictions.type == ConfigurationObjects::rtWhitelist;
  // An empty list allows everything under a blacklist and nothing under a whitelist.
  if (restrictions.elements.empty()) return !allowList;
  for (const auto& element : restrictions.elements) {
    // An element matches only when all four values are equal, with the addresses compared as exact
    // strings.
    if (element.rx.port == rxPort && element.tx.port == txPort && element.rx.address == rxAddress &&
        element.tx.address == txAddress) {
      return allowList;
    }
  }
  return !allowList;
}

const char* StreamRegistration::checkExtendedGroupRestrictions(const IConnection& link,
                                                               const std::string& key) const {
  // The first restriction whose id equals the key, ignoring ASCII case, decides alone; later
  // restrictions with the same id are never read.
  for (const auto& restriction : configuration_.extendedGroupRestrictions) {
    if (!equalsIgnoringAsciiCase(restriction.id, key)) continue;
    auto listMatches = [&](const ConfigurationObjects::StringRestrictionList& list) {
      for (const std::string& element : list.elements) {
        // With no matcher set nothing matches, so blacklists never refuse and any whitelist
        // refuses.
        if (farEndMatcher_ && farEndMatcher_(link, list.elementsType, element)) return true;
      }
      return false;
    };
    for (const auto& list : restriction.restrictions) {
      // Every blacklist is checked before any whitelist, so a far end listed in both is refused.
      if (list.type == ConfigurationObjects::rtBlacklist && listMatches(list)) {
        ZT_LOG_W(kTag,
                 "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                 "requirements (BL)",
                 Utils::clipForLog(key).c_str());
        return kOnBlacklist;
      }
    }
    bool allowListPresent = false;
    for (const auto& list : restriction.restrictions) {
      if (list.type != ConfigurationObjects::rtWhitelist) continue;
      allowListPresent = true;
      if (listMatches(list)) return nullptr;
    }
    // Whitelists were present and none matched. With no whitelist at all, a far end not on any
    // blacklist is allowed.
    if (allowListPresent) {
      ZT_LOG_W(kTag,
               "onRegisterStream denying registration of %s - far-end does not meet group restriction "
               "requirements (WL)",
               Utils::clipForLog(key).c_str());
      return kNotOnWhitelist;
    }
    return nullptr;
  }
  return nullptr;
}

// ---- Signing -------------------------------------------------------------------------------------

bool StreamRegistration::signAnswer(IConnection& link, uint16_t clientToken, uint16_t serverToken,
                                    std::string& sigHex) const {
  // The link's own TLS context is used when it has one, otherwise the router's default server
  // context; the identity's certificate and private key sign the answer.
  SSL_CTX* context = link.getSslCtx();
  if (context == nullptr) context = host_.defaultServerContext();
  if (context == nullptr) return false;
  X509* certificate = SSL_CTX_get0_certificate(context);
  EVP_PKEY* privateKey = SSL_CTX_get0_privatekey(context);

  const KeyingMaterial material = link.getKeyingMaterial();
  // The length is clamped to the bytes the material actually holds.
  const size_t materialLength = std::min(link.getKeyingMaterialLength(), material.size());
  uint8_t data[4 + ProtocolUtils::kKeyingMaterialSize];
  // The tokens go in low byte first, so clientToken 0x1234 becomes 0x34 0x12, and then come up to
  // kKeyingMaterialSize bytes of the link's exported keying material. This ties the signature to
  // this TLS session.
  data[0] = static_cast<uint8_t>(clientToken & 0xff);
  data[1] = static_cast<uint8_t>(clientToken >> 8);
  data[2] = static_cast<uint8_t>(serverToken & 0xff);
  data[3] = static_cast<uint8_t>(serverToken >> 8);
  std::memcpy(data + 4, material.data(), materialLength);

  ByteArray signature;
  std::string error;
  if (!Crypto::signUsingCertificate(data, 4 + materialLength, certificate, privateKey, signature, error)) {
    if (!error.empty()) ZT_LOG_E(kTag, "%s", error.c_str());
    return false;
  }
  // The signature goes into the answer as hex text under "sig".
  sigHex = Utils::toHex(signature.data(), signature.size());
  return true;
}

// ---- Stream subscriptions at peers ------------------------------------------------------------

void StreamRegistration::sendStreamTokenSubscriptionToPeers(const std::string& key, uint16_t token,
                                                            const IConnection* except, int scope) {
  // A token without an entry is logged and nothing is sent.
  if (routing_.findEntry(token) == nullptr) {
    ZT_LOG_E(kTag, "sendStreamTokenSubscriptionToPeers could not find stream token %u", static_cast<unsigned>(token));
    return;
  }
  const uint64_t ownDomain = host_.getOwnDomainId();
  for (auto& [id, tracker] : peers_) {
    // The link the registration came from is skipped, as are trackers without a live link, links
    // that do not allow traffic and trackers that are not linked.
    if (!tracker || !tracker->liveLink || tracker->liveLink.get() == except) continue;
    RefPtr<IConnection> peer = tracker->liveLink;
    if (!peer->allowsTraffic() || !tracker->isLinked()) continue;
    const bool ownDomainPeer = peer->getDomainId() == ownDomain;
    // Scope has the meaning described in removeConnectionStreamToken: 1 sends to every peer, 2
    // only to own-domain peers and 3 only to peers in other domains.
    if (scope == 1 || (scope == 2 && ownDomainPeer) || (scope == 3 && !ownDomainPeer)) {
      registerStreamWithPeer(key, token, *peer);
    }
  }
}

void StreamRegistration::registerStreamWithPeer(const std::string& key, uint16_t token, IConnection& link) {
  const std::string name = link.getDisplayName();
  if (!link.allowsTraffic()) {
    ZT_LOG_D(kTag, "peer %s does not allow traffic, not sending registration for %s", Utils::clipForLog(name).c_str(),
             Utils::clipForLog(key).c_str());
    return;
  }
  // A batch holding this single group, made per call, with the peer stream subscribe operation.
  PeerGroupBatch batch(host_, link, ProtocolUtils::Op::peerStreamSubscribe);
  addPeerSubscription(key, token, link, name, batch, "[2]");
}

void StreamRegistration::addPeerSubscription(const std::string& key, uint16_t token, IConnection& link,
                                             const std::string& name, PeerGroupBatch& batch, const char* caller) {
  // The checks run in order: local group policy, the peer's own group restrictions, a key already
  // subscribed at this link, a token no longer in use, and finally the message size.
  if (!isGroupIdAllowed(key)) {
    ZT_LOG_D(kTag, "skipping peer registration for %s to %s - locally restricted", Utils::clipForLog(key).c_str(),
             Utils::clipForLog(name).c_str());
    return;
  }
  if (!link.isGroupAllowed(key)) {
    ZT_LOG_D(kTag, "skipping peer registration for %s to %s - remotely restricted", Utils::clipForLog(key).c_str(),
             Utils::clipForLog(name).c_str());
    return;
  }
  if (link.hasSubscribedPeerKey(key)) return;
  if (!routing_.isStreamTokenInUse(token)) {
    ZT_LOG_D(kTag, "skipping %s to %s - no local, static, or peer demand", Utils::clipForLog(key).c_str(),
             Utils::clipForLog(name).c_str());
    return;
  }
  nlohmann::json group = subscriptionGroup(key, token);
  std::string text;
  if (!PeerGroupBatch::fitsAlone(group, text)) {
    logUnsendableKey(key, name);
    return;
  }
  // Marked before the group is added, so another call for the same key and link returns early
  // instead of subscribing twice.
  link.addSubscribedPeerKey(key);
  // caller is a short tag that prefixes the log line to show which path sent the subscription.
  ZT_LOG_D(kTag, "%sregistering for %s with peer %s", caller, Utils::clipForLog(key).c_str(),
           Utils::clipForLog(name).c_str());
  batch.add(std::move(group), text.size());
}

nlohmann::json StreamRegistration::subscriptionGroup(const std::string& key, uint16_t token) const {
  nlohmann::json group = {{"key", key}, {"token", token}};
  const RoutingMapEntry* entry = routing_.findEntry(token);
  // With forwardMulticastAddressing the entry's addressing is added even when it was never set, so
  // the peer then receives empty addresses and zero ports.
  if (configuration_.forwardMulticastAddressing && entry != nullptr) {
    group["multicastReflectRxAddress"] = entry->rxAddress;
    group["multicastReflectRxPort"] = entry->rxPort;
    group["multicastReflectTxAddress"] = entry->txAddress;
    group["multicastReflectTxPort"] = entry->txPort;
  }
  return group;
}

void StreamRegistration::logUnsendableKey(const std::string& key, const std::string& peerName) {
  // The key is clipped to 40 characters so that an oversized key does not flood the log.
  ZT_LOG_E(kTag, "skipping stream key of %zu bytes ('%s') with peer %s - it cannot fit in one message",
           key.size(), Utils::clipForLog(key, 40).c_str(), Utils::clipForLog(peerName).c_str());
}

void StreamRegistration::unregisterStreamWithPeer(const std::string& key, uint16_t token, IConnection& link) {
  // Only a key this link has marked as subscribed is withdrawn, so a stream the peer never heard
  // about sends nothing.
  if (!link.hasSubscribedPeerKey(key)) return;
  const std::string name = link.getDisplayName();
  ZT_LOG_D(kTag, "unregistering for %s with peer %s", Utils::clipForLog(key).c_str(), Utils::clipForLog(name).c_str());
  // The mark is dropped before the size check, so a key too large to withdraw is still forgotten
  // for this link.
  link.removeSubscribedPeerKey(key);
  // The withdrawal carries only key and token; unlike subscriptionGroup it never includes
  // addressing.
  nlohmann::json group = {{"key", key}, {"token", token}};
  std::string text;
  if (!PeerGroupBatch::fitsAlone(group, text)) {
    logUnsendableKey(key, name);
    return;
  }
  PeerGroupBatch batch(host_, link, ProtocolUtils::Op::peerStreamUnsubscribe);
  batch.add(std::move(group), text.size());
}

// Walks every entry and keeps only `keep`'s routes for this peer id. An empty id or a null link to
// keep does nothing.
void StreamRegistration::removeDuplicatePeerRoutingEntries(const std::string& peerId, const IConnection* keep) {
  if (peerId.empty() || keep == nullptr) return;
  std::vector<std::pair<RefPtr<IConnection>, uint16_t>> duplicates;
  for (const auto& [token, entry] : routing_.entries()) collectDuplicatePeerRoutes(token, entry, peerId, keep, duplicates);
  removeDuplicatePeerRoutes(peerId, *keep, duplicates);
}

void StreamRegistration::collectDuplicatePeerRoutes(uint16_t token, const RoutingMapEntry& entry,
                                                    const std::string& peerId, const IConnection* keep,
                                                    std::vector<std::pair<RefPtr<IConnection>, uint16_t>>& out) {
  for (const PeerRoute& route : entry.peerRoutes) {
    // A route counts as a duplicate when its link is a different peer link with the same peer id
    // as `keep`.
    if (route.link.get() != keep && route.link->isPeer() && route.link->getPeerId() == peerId) {
      out.emplace_back(route.link, token);
    }
  }
}

void StreamRegistration::removeDuplicatePeerRoutes(
    const std::string& peerId, const IConnection& keep,
    const std::vector<std::pair<RefPtr<IConnection>, uint16_t>>& duplicates) {
  // Collected first: a removal may erase the entry the routes were found in.
  for (const auto& [link, token] : duplicates) {
    ZT_LOG_D(kTag,
             "removeDuplicatePeerRoutingEntries removing stream %u from peer %s on connection %llu (keeping %llu)",
             static_cast<unsigned>(token), Utils::clipForLog(peerId).c_str(), ull(link->getId()), ull(keep.getId()));
    // Each removal also withdraws the stream from peers and frees it, following
    // removeConnectionStreamToken's rules, once no demand remains.
    removeConnectionStreamToken(link.get(), token);
  }
}
