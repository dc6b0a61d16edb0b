/*
 * Handles the stream-subscription traffic of peer links. The sender side offers every known stream
 * to a peer, or withdraws the link's subscribed keys, through one PeerGroupBatch per operation.
 * The task bodies resolve the connection id to a peer link and walk the request's "groups" or
 * "tokens" array. The reader helpers validate each element and throw std::runtime_error, which the
 * task body catches. An error therefore ends the rest of the list, but elements handled before it
 * stay applied. unsubscribeAllPeerKeys clears a link's peer subscriptions and stream tokens
 * through registration_.
 */
#include "router/mesh/StreamSubscriptions.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "net/WireMessage.h"
#include "router/mesh/PeerGroupBatch.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "Zentrail";

// Casts for the %llu format, whose argument type may differ from uint64_t.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Only a-z change. Other bytes, including non-ASCII ones, pass through unchanged: "ab.é" becomes
// "AB.é".
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Readers of one request element. A required member that is missing or of the wrong
// type throws (ending the list); an optional one that is missing takes its default.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // A non-object element throws here, so every reader rejects it before looking up a key.
  if (!object.is_object()) throw std::runtime_error("element is not an object");
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string requiredText(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) throw std::runtime_error(std::string("no text ") + key);
  return value->get<std::string>();
}

std::string optionalText(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return "";
  if (!value->is_string()) throw std::runtime_error(std::string("mistyped ") + key);
  return value->get<std::string>();
}

// An unsigned value above `high` becomes high + 1 instead of wrapping through get<int64_t>. For
// example, 18446744073709551615 with high 65535 becomes 65536 and fails the range check rather
// than turning negative.
int64_t integerIn(const nlohmann::json& value, int64_t low, int64_t high, const char* what) {
  if (!value.is_number_integer()) throw std::runtime_error(std::string("mistyped ") + what);
  const int64_t number = value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)
                             ? high + 1
                             : value.get<int64_t>();
  if (number < low || number > high) throw std::runtime_error(std::string("out of range ") + what);
  return number;
}

// The range 0 to 65535 makes the cast exact.
uint16_t token16(const nlohmann::json& value) { return static_cast<uint16_t>(integerIn(value, 0, 65535, "token")); }

uint16_t requiredToken(const nlohmann::json& object) {
  const nlohmann::json* value = member(object, "token");
  if (value == nullptr) throw std::runtime_error("no token");
  return token16(*value);
}

// A missing member gives 0 without the range check.
int64_t optionalInteger(const nlohmann::json& object, const char* key, int64_t low, int64_t high) {
  const nlohmann::json* value = member(object, key);
  return value == nullptr ? 0 : integerIn(*value, low, high, key);
}

bool optionalBool(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw std::runtime_error(std::string("mistyped ") + key);
  return value->get<bool>();
}

// The request's list: the array under `key`; anything else throws.
const nlohmann::json& requestList(const nlohmann::json& payload, const char* key) {
  const nlohmann::json* list = member(payload, key);
  if (list == nullptr || !list->is_array()) throw std::runtime_error(std::string("no list ") + key);
  return *list;
}
}  // namespace

// ---- Senders -------------------------------------------------------------------------------

void StreamSubscriptions::registerStreamsWithPeer(IConnection& link) {
  // A link that does not allow traffic gets no registration at all.
  const std::string name = link.getDisplayName();
  if (!link.allowsTraffic()) {
    ZT_LOG_D(kTag, "peer %s does not allow traffic, not sending registration for %s", Utils::clipForLog(name).c_str(),
             "*");
    return;
  }
  ZT_LOG_D(kTag, "registering for all streams with peer %s", Utils::clipForLog(link.getPeerId()).c_str());
  PeerGroupBatch batch(host_, link, ProtocolUtils::Op::peerStreamSubscribe);
  for (const auto& [key, token] : routing_.streamTokens()) {
    registration_.addPeerSubscription(key, token, link, name, batch, "[1]");
  }
}

// Only keys the link itself subscribed are withdrawn. Each is removed from the link before its
// group is sized.
void StreamSubscriptions::unregisterStreamsWithPeer(IConnection& link) {
  const std::string name = link.getDisplayName();
  PeerGroupBatch batch(host_, link, ProtocolUtils::Op::peerStreamUnsubscribe);
  for (const auto& [key, token] : routing_.streamTokens()) {
    if (!link.hasSubscribedPeerKey(key)) continue;
    link.removeSubscribedPeerKey(key);
    ZT_LOG_D(kTag, "unregistering for %s with peer %s", "?", Utils::clipForLog(name).c_str());
    nlohmann::json group = {{"key", key}, {"token", token}};
    std::string text;
    // A group too large for a message alone is logged and skipped. Its key is already gone from
    // the link.
    if (!PeerGroupBatch::fitsAlone(group, text)) {
      StreamRegistration::logUnsendableKey(key, name);
      continue;
    }
    batch.add(std::move(group), text.size());
  }
}

void StreamSubscriptions::unsubscribePeerKey(IConnection& link, const std::string& key) {
  const std::optional<uint16_t> token = routing_.tokenForKey(key);
  // An unknown key, or a token with no routing entry, leaves everything unchanged.
  if (!token) return;
  if (routing_.findEntry(*token) == nullptr) {
    ZT_LOG_D(kTag, "unsubscribePeerKey - stream tokens and routing map are out of sync");
    return;
  }
  // One call takes the route off and settles the stream: removing the route here first
  // would leave that call a second removal that finds nothing.
  RefPtr<IConnection> keep = RefPtr<IConnection>::ref(&link);
  registration_.removeConnectionStreamToken(&link, *token);
}

void StreamSubscriptions::unsubscribeAllPeerKeys(IConnection& link) {
  // Bounded by the link's sets: each pass takes one element out.
  std::string key;
  // Removing each key after handling it guarantees the next getFirstPeerSubscription returns a
  // different key or false.
  while (link.getFirstPeerSubscription(key)) {
    unsubscribePeerKey(link, key);
    link.removePeerSubscription(key);
  }
  // The set is read once per pass, not once per token: a copy per token made a link
  // with many tokens cost the square of their number. Settling a stream adds no token
  // to the link, so a second pass finds the set empty.
  for (std::set<uint16_t> tokens = link.getStreamTokens(); !tokens.empty(); tokens = link.getStreamTokens()) {
    for (const uint16_t token : tokens) {
      link.removeStreamToken(token);
      registration_.removeConnectionStreamToken(&link, token);
    }
  }
}

// ---- Task bodies -----------------------------------------------------------------------------

RefPtr<IConnection> StreamSubscriptions::requestLink(uint64_t connectionId, const char* taskName) const {
  // An unknown id is ignored silently, while a non-peer link is logged. The returned reference
  // keeps the link alive for the whole task.
  IConnection* found = connections_.find(connectionId);
  if (found == nullptr) return nullptr;
  if (!found->isPeer()) {
    ZT_LOG_W(kTag, "%s(%llu) - not a peer link, ignored", taskName, ull(connectionId));
    return nullptr;
  }
  return RefPtr<IConnection>::ref(found);
}

void StreamSubscriptions::peerSubscriptionRequest(uint64_t connectionId, const nlohmann::json& payload) {
  RefPtr<IConnection> link = requestLink(connectionId, "onPeerSubscriptionRequest");
  if (!link) return;
  try {
    for (const nlohmann::json& group : requestList(payload, "groups")) subscribeOne(*link, group);
  } catch (const std::exception&) {
    ZT_LOG_E(kTag, "onPeerSubscriptionRequest(%llu) - exception", ull(connectionId));
  }
}

void StreamSubscriptions::subscribeOne(IConnection& link, const nlohmann::json& group) {
  // The level and key are read before the token. A group denied by level or group id returns
  // before its token or multicast members are read, so those members cannot throw.
  const uint32_t level = static_cast<uint32_t>(optionalInteger(group, "securityLevel", 0, UINT32_MAX));
  const std::string key = upperAscii(requiredText(group, "key"));
  if (level > configuration_.maxSecurityLevel) {
    ZT_LOG_W(kTag, "onPeerSubscriptionRequest denying registration of %s due to its security classification level of %u",
             Utils::clipForLog(key).c_str(), level);
    return;
  }
  if (!registration_.isGroupIdAllowed(key)) {
    ZT_LOG_D(kTag, "onPeerSubscriptionRequest will NOT allow %s", Utils::clipForLog(key).c_str());
    return;
  }
  const std::string name = link.getDisplayName();
  ZT_LOG_D(kTag, "onPeerSubscriptionRequest from %s will allow %s", Utils::clipForLog(name).c_str(),
           Utils::clipForLog(key).c_str());
  const uint16_t peerToken = requiredToken(group);
  std::string rxAddress = optionalText(group, "multicastReflectRxAddress");
  int32_t rxPort = static_cast<int32_t>(optionalInteger(group, "multicastReflectRxPort", INT32_MIN, INT32_MAX));
  std::string txAddress = optionalText(group, "multicastReflectTxAddress");
  int32_t txPort = static_cast<int32_t>(optionalInteger(group, "multicastReflectTxPort", INT32_MIN, INT32_MAX));
  const bool block = optionalBool(group, "block");
  // A disallowed reflection clears all four values. The subscription is still registered, just
  // without multicast reflection.
  if (!registration_.isMulticastAllowed(rxAddress, rxPort, txAddress, txPort)) {
    rxAddress.clear();
    txAddress.clear();
    rxPort = 0;
    txPort = 0;
  }
  ZT_LOG_D(kTag, "onPeerSubscriptionRequest(%llu) %s for '%s' [%u]", ull(link.getId()), Utils::clipForLog(name).c_str(),
           Utils::clipForLog(key).c_str(), static_cast<unsigned>(peerToken));
  int scope = 0;
  const uint16_t serverToken =
      registration_.registerStreamToken(key, 0, &link, scope, rxAddress, rxPort, txAddress, txPort, peerToken);
  // A zero token means registration failed. The throw ends the remaining groups, while earlier
  // groups stay subscribed.
  if (serverToken == 0) throw std::runtime_error("no stream token");
  ZT_LOG_D(kTag, "key=%s, peerToken=%u, serverToken=%u, block=%s", Utils::clipForLog(key).c_str(),
           static_cast<unsigned>(peerToken),
           static_cast<unsigned>(serverToken), block ? "true" : "false");
  // The link records the key and optional block before the stream is announced to other peers.
  link.addPeerSubscription(key);
  if (block) link.addBlockedToken(peerToken);
  registration_.sendStreamTokenSubscriptionToPeers(key, serverToken, &link, 1);
}

void StreamSubscriptions::peerUnsubscriptionRequest(uint64_t connectionId, const nlohmann::json& payload) {
  RefPtr<IConnection> link = requestLink(connectionId, "onPeerUnsubscriptionRequest");
  if (!link) return;
  try {
    const std::string name = link->getDisplayName();
    for (const nlohmann::json& group : requestList(payload, "groups")) {
      const std::string key = requiredText(group, "key");
      const uint16_t token = requiredToken(group);
      ZT_LOG_D(kTag, "onPeerUnsubscriptionRequest(%llu) %s for '%s' [%u]", ull(connectionId),
               Utils::clipForLog(name).c_str(), Utils::clipForLog(key).c_str(), static_cast<unsigned>(token));
      // The token is unblocked first, then the key's route is settled and its subscription is
      // dropped.
      link->removeBlockedToken(token);
      unsubscribePeerKey(*link, key);
      link->removePeerSubscription(key);
    }
  } catch (const std::exception&) {
    ZT_LOG_E(kTag, "onPeerUnsubscriptionRequest(%llu) - exception", ull(connectionId));
  }
}

void StreamSubscriptions::peerBlockStreamsRequest(uint64_t connectionId, const nlohmann::json& payload) {
  applyTokenRequest(connectionId, payload, "onPeerBlockStreamsRequest", &IConnection::addBlockedToken);
}

void StreamSubscriptions::peerUnblockStreamsRequest(uint64_t connectionId, const nlohmann::json& payload) {
  applyTokenRequest(connectionId, payload, "onPeerUnblockStreamsRequest", &IConnection::removeBlockedToken);
}

// `apply` is the IConnection member run for each token. A token out of range throws and stops the
// remaining tokens.
void StreamSubscriptions::applyTokenRequest(uint64_t connectionId, const nlohmann::json& payload, const char* taskName,
                                            void (IConnection::*apply)(uint16_t)) {
  RefPtr<IConnection> link = requestLink(connectionId, taskName);
  if (!link) return;
  try {
    const std::string name = link->getDisplayName();
    for (const nlohmann::json& value : requestList(payload, "tokens")) {
      const uint16_t token = token16(value);
      ZT_LOG_D(kTag, "%s(%llu) %s for token %u", taskName, ull(connectionId), Utils::clipForLog(name).c_str(),
               static_cast<unsigned>(token));
      ((*link).*apply)(token);
    }
  } catch (const std::exception&) {
    ZT_LOG_E(kTag, "%s(%llu) - exception", taskName, ull(connectionId));
  }
}
