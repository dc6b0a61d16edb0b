/*
 * Caches TLS client contexts keyed by transport (QUIC or not), certificate and key, so peers
 * sharing a key share one context. builder_ makes the contexts. findOrBuild runs it outside the
 * mutex and keeps the first result when two threads race. acquire leases an extra reference,
 * giving each entry's description only once. prepare builds ahead for a peer list; retainOnly
 * drops keys no peer needs, and clear drops everything.
 */
#include "router/mesh/OutboundTlsContexts.h"

#include <openssl/ssl.h>

#include <exception>
#include <iterator>
#include <set>

OutboundTlsContexts::Key OutboundTlsContexts::keyOf(const ConfigurationObjects::ZentrailPeer& peer) {
  return Key{peer.protocol == ConfigurationObjects::ppQuic, peer.certificate.certificate, peer.certificate.key};
}

OutboundTlsContexts::Entry* OutboundTlsContexts::findOrBuild(const Key& key,
                                                             const ConfigurationObjects::ZentrailPeer& peer,
                                                             std::unique_lock<std::mutex>& lock) {
  auto found = contexts_.find(key);
  if (found != contexts_.end()) return &found->second;
  // Building runs unlocked so other callers are not blocked. If it throws, the lock stays
  // released, which is why prepare relocks in its catch.
  lock.unlock();
  Built built = builder_(peer);  // may throw: the lock is retaken by nobody
  lock.lock();
  // A failed build is not cached, so the next acquire for the key tries again.
  if (!built.context) return nullptr;
  // Another thread may have built the same meanwhile: the first one stays.
  auto [it, inserted] = contexts_.try_emplace(key);
  if (inserted) it->second.built = std::move(built);
  return &it->second;
}

OutboundTlsContexts::Lease OutboundTlsContexts::acquire(const ConfigurationObjects::ZentrailPeer& peer) {
  std::unique_lock lock(mutex_);
  Entry* entry = findOrBuild(keyOf(peer), peer, lock);
  Lease lease;
  if (entry == nullptr) return lease;
  SSL_CTX* context = entry->built.context.get();
  // Takes a reference for the lease before handing the pointer over; if that fails, an empty lease
  // is returned.
  if (SSL_CTX_up_ref(context) != 1) return lease;
  lease.context.reset(context);
  lease.fingerprint = entry->built.fingerprint;
  // The description goes only to the first lease of each cached entry, so it is passed on once per
  // context.
  if (!entry->described) {
    entry->described = true;
    lease.description = entry->built.description;
  }
  return lease;
}

void OutboundTlsContexts::prepare(const std::vector<ConfigurationObjects::ZentrailPeer>& peers) {
  std::set<Key> seen;
  std::unique_lock lock(mutex_);
  for (const ConfigurationObjects::ZentrailPeer& peer : peers) {
    Key key = keyOf(peer);
    // Peers with the same key are built for only once per list.
    if (!seen.insert(key).second) continue;
    try {
      findOrBuild(key, peer, lock);
    } catch (const std::exception&) {
      // Reported again, at its place in the list, when the list is applied.
      lock.lock();
    }
  }
}

void OutboundTlsContexts::retainOnly(const std::vector<const ConfigurationObjects::ZentrailPeer*>& inUse) {
  std::set<Key> needed;
  for (const ConfigurationObjects::ZentrailPeer* peer : inUse) needed.insert(keyOf(*peer));
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    // Erasing yields the next iterator, so the loop never advances past a removed entry.
    it = needed.count(it->first) != 0 ? std::next(it) : contexts_.erase(it);
  }
}

void OutboundTlsContexts::clear() {
  std::lock_guard lock(mutex_);
  contexts_.clear();
}

size_t OutboundTlsContexts::size() const {
  std::lock_guard lock(mutex_);
  return contexts_.size();
}
