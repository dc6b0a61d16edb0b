#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "config/PeeringConfiguration.h"
#include "shared/Crypto/CryptoInit.h"

// The client TLS contexts of outbound peer links, one per transport kind (QUIC or TLS)
// and certificate pair. Most entries of a peering list use the router's own
// certificate; a context of their own cost each entry tens of kilobytes and a logged
// certificate dump, so a list of thousands of peers exhausted memory and held
// "ztMainQ" for seconds. A configured context is only read from then on (SSL_new), so
// links on any i/o thread share it: each link owns one reference (SSL_CTX_up_ref) and
// this cache another, dropped when no entry needs the context any more.
//
// Threads: acquire and retainOnly on "ztMainQ"; prepare on the peering source's thread
// (watcher or signal), so that building - certificate references may read files - is
// done off the queue before a list is applied; clear at stop. mutex_ guards the map and
// is not held while a context is built.
class OutboundTlsContexts {
 public:
  // What the builder makes for an entry: the configured context and the texts that
  // describe its certificate.
  struct Built {
    Crypto::SslCtxPtr context;
    std::string description;  // the certificate described in full
    std::string fingerprint;
  };
  // Builds and configures a context for the entry's transport and certificate pair;
  // throws a std::runtime_error naming the failed step when it cannot (the caller that
  // needed the context logs it for its entry).
  using Builder = std::function<Built(const ConfigurationObjects::ZentrailPeer&)>;

  // A reference for one link. `description` is the full description the first time a
  // context is handed out (to be logged once) and empty afterwards.
  struct Lease {
    Crypto::SslCtxPtr context;
    std::string description;
    std::string fingerprint;
  };

  explicit OutboundTlsContexts(Builder builder) : builder_(std::move(builder)) {}
  OutboundTlsContexts(const OutboundTlsContexts&) = delete;
  OutboundTlsContexts& operator=(const OutboundTlsContexts&) = delete;

  // The shared context for the entry (its certificate pair as the link will use it),
  // built now when no one made it yet. Throws as the builder does.
  Lease acquire(const ConfigurationObjects::ZentrailPeer& peer);
  // Builds the contexts the entries will need that do not exist yet. An entry whose
  // context cannot be built is skipped: acquire meets and reports it again.
  void prepare(const std::vector<ConfigurationObjects::ZentrailPeer>& peers);
  // Drops the cache's reference on every context none of `inUse` needs.
  void retainOnly(const std::vector<const ConfigurationObjects::ZentrailPeer*>& inUse);
  void clear();
  size_t size() const;

 private:
  using Key = std::tuple<bool, std::string, std::string>;  // QUIC, certificate, key
  struct Entry {
    Built built;
    bool described = false;
  };
  static Key keyOf(const ConfigurationObjects::ZentrailPeer& peer);
  // The entry for `key`, built (outside the lock) when missing; null when none was made.
  Entry* findOrBuild(const Key& key, const ConfigurationObjects::ZentrailPeer& peer, std::unique_lock<std::mutex>& lock);

  const Builder builder_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> contexts_;  // guarded by mutex_
};
