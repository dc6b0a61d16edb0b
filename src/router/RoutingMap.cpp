/*
 * Keeps a two-way map between stream keys and 16-bit server tokens, the routing entry of each
 * token, and the multicast reflectors shared by stream key. allocateStreamToken and
 * releaseStreamToken manage keys and tokens. The caller creates and erases entries on its own, and
 * clearRoutes empties entries and reflectors but leaves the tokens allocated. Each client list
 * keeps a vector for order and an id set for lookup, and the two change together.
 */
#include "router/RoutingMap.h"

#include <utility>

bool ClientList::add(RefPtr<IConnection> link) {
  // A null link or an id already in the set is rejected before anything changes. The id is
  // inserted first and the vector grows only when that insert succeeded, so the set and the vector
  // keep the same members.
  if (!link || !ids_.insert(link->getId()).second) return false;
  links_.push_back(std::move(link));
  return true;
}

bool ClientList::remove(const IConnection* link) {
  // The id set decides whether the link is listed, and the vector is then scanned by pointer. The
  // scan stops at the first match because add never lists a link twice.
  if (link == nullptr || ids_.erase(link->getId()) == 0) return false;
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->get() == link) {
      links_.erase(it);
      break;
    }
  }
  return true;
}

void ClientList::clear() {
  links_.clear();
  ids_.clear();
}

ptrdiff_t RoutingMapEntry::peerRouteIndex(const IConnection* link) const {
  for (size_t i = 0; i < peerRoutes.size(); ++i) {
    if (peerRoutes[i].link.get() == link) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

std::optional<uint16_t> RoutingMap::allocateStreamToken(const std::string& key, bool& isNew) {
  auto found = streamTokens_.find(key);
  // A known key returns its token and leaves isNew untouched, so callers must clear it beforehand
  // to tell a reused token from a new one.
  if (found != streamTokens_.end()) return found->second;
  // A full token space would make the search below go round for ever.
  if (tokenKeys_.size() >= kTokenSpace) return std::nullopt;
  // The counter moves on before each test, so the search begins one past the last token handed
  // out. Example: counter 65534 and token 65535 taken: step 0 tries 65535 (taken), step 1 wraps to
  // 0 (skipped), step 2 finds 1 free and returns it.
  for (size_t step = 0; step <= kTokenSpace; ++step) {
    ++nextStreamToken_;  // 16-bit: 65535 is followed by 0, which is skipped
    if (nextStreamToken_ == 0 || tokenKeys_.count(nextStreamToken_) != 0) continue;
    // Both maps are written together, which keeps the rule that a token is in use exactly when one
    // key maps to it.
    tokenKeys_.emplace(nextStreamToken_, key);
    streamTokens_.emplace(key, nextStreamToken_);
    isNew = true;
    return nextStreamToken_;
  }
  return std::nullopt;
}

void RoutingMap::releaseStreamToken(uint16_t token) {
  auto found = tokenKeys_.find(token);
  if (found == tokenKeys_.end()) return;
  // The key is erased through the token's entry before that entry is removed, because erasing
  // first would leave found dangling.
  streamTokens_.erase(found->second);
  tokenKeys_.erase(found);
}

std::optional<uint16_t> RoutingMap::tokenForKey(const std::string& key) const {
  auto found = streamTokens_.find(key);
  if (found == streamTokens_.end()) return std::nullopt;
  return found->second;
}

std::string RoutingMap::streamKeyForToken(uint16_t token) const {
  auto found = tokenKeys_.find(token);
  // An empty string stands for a token that has no key.
  return found == tokenKeys_.end() ? std::string() : found->second;
}

RoutingMapEntry* RoutingMap::findEntry(uint16_t token) {
  auto found = routes_.find(token);
  return found == routes_.end() ? nullptr : &found->second;
}

const RoutingMapEntry* RoutingMap::findEntry(uint16_t token) const {
  auto found = routes_.find(token);
  return found == routes_.end() ? nullptr : &found->second;
}

RoutingMapEntry& RoutingMap::createEntry(uint16_t token, const std::string& key, int32_t staticEntry) {
  // operator[] either inserts an entry or reuses an existing one, and the assignment then resets
  // any old clients, peer routes and counters.
  RoutingMapEntry& entry = routes_[token];
  entry = RoutingMapEntry();
  entry.staticEntry = staticEntry;
  entry.streamKey = key;
  return entry;
}

void RoutingMap::eraseEntry(uint16_t token) { routes_.erase(token); }

bool RoutingMap::isStreamTokenInUse(uint16_t token) const {
  const RoutingMapEntry* entry = findEntry(token);
  // A static entry counts as in use even when no client or peer route is left.
  return entry != nullptr && (!entry->clients.empty() || !entry->peerRoutes.empty() || entry->staticEntry != 0);
}

bool RoutingMap::listsAsClient(const IConnection& link) const {
  const uint16_t first = link.getFirstStreamToken();
  // Token 0 means the link holds no stream, so no lookup is needed. The first token is checked
  // before the full set because it usually answers.
  if (first == 0) return false;
  const RoutingMapEntry* entry = findEntry(first);
  const uint64_t id = link.getId();
  if (entry != nullptr && entry->clients.contains(id)) return true;
  for (uint16_t token : link.getStreamTokens()) {
    entry = findEntry(token);
    if (entry != nullptr && entry->clients.contains(id)) return true;
  }
  return false;
}

ReflectorEntry* RoutingMap::findReflector(const std::string& key) {
  auto found = reflectors_.find(key);
  return found == reflectors_.end() ? nullptr : &found->second;
}

ReflectorEntry& RoutingMap::addReflector(const std::string& key, std::unique_ptr<IReflectorSocket> socket) {
  ReflectorEntry& entry = reflectors_[key];
  entry.useCount = 1;
  entry.socket = std::move(socket);
  return entry;
}

void RoutingMap::removeReflector(const std::string& key) {
  auto found = reflectors_.find(key);
  if (found == reflectors_.end()) return;
  // The socket is stopped before erase destroys it together with its entry.
  if (found->second.socket) found->second.socket->stop();
  reflectors_.erase(found);
}

void RoutingMap::clearRoutes() {
  // Entries first: they borrow the reflector sockets.
  std::unordered_map<uint16_t, RoutingMapEntry> routes;
  // The swap leaves routes_ empty while the old entries, and the link references they hold, are
  // being destroyed.
  routes.swap(routes_);
  routes.clear();
  for (auto& [key, reflector] : reflectors_) {
    if (reflector.socket) reflector.socket->stop();
  }
  reflectors_.clear();
}

size_t RoutingMap::linkReferenceCount() const {
  size_t count = 0;
  // Each client and each peer route holds one link reference, so the sum is the number of
  // references held.
  for (const auto& [token, entry] : routes_) count += entry.clients.size() + entry.peerRoutes.size();
  return count;
}
