// Connection: the accessors of the link's state.

#include <sys/socket.h>

#include <cstring>

#include <event2/bufferevent_ssl.h>

#include "net/Connection.h"
#include "shared/UtilsNet.h"

namespace {

// The router's search, for the far-end identity matchers.
LinkCapabilities::ContentSearch searchOf(IConnectionHost* host) {
  // The search holds only the host pointer, so it is usable only while that host lives; each call
  // hands the text and pattern to the router's regexContentSearch.
  return [host](const std::string& text, const std::string& pattern) {
    return host->regexContentSearch(text, pattern);
  };
}

}  // namespace

// ---- Identity and far end ------------------------------------------------------------

bool Connection::isPeer() const {
  // The type is read once, so both comparisons test the same value.
  const ConnectionType type = getType();
  return type == ctPeerOutbound || type == ctPeerInbound;
}

std::string Connection::getDisplayName() const {
  // Every client shows as "Client"; a peer shows its peer id, or "Peer" while no id has been set.
  if (isClient()) return "Client";
  std::string peerId = getPeerId();
  return peerId.empty() ? std::string("Peer") : peerId;
}

std::string Connection::getAddress() const {
  // Returned as a copy under mutex_, since dialQuic writes the address under the same lock from
  // the i/o thread.
  std::lock_guard lock(mutex_);
  return address_;
}

// onQuicHandshakeComplete stores the material under mutex_, so a reader gets either the old or the
// new value whole.
KeyingMaterial Connection::getKeyingMaterial() const {
  std::lock_guard lock(mutex_);
  return keyingMaterial_;
}

void Connection::setPeerId(const std::string& id) {
  std::lock_guard lock(mutex_);
  peerId_ = id;
}

std::string Connection::getPeerId() const {
  std::lock_guard lock(mutex_);
  return peerId_;
}

void Connection::setName(const std::string& name) {
  std::lock_guard lock(mutex_);
  name_ = name;
}

std::string Connection::getName() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::string Connection::getDomainName() const {
  std::lock_guard lock(mutex_);
  return domainName_;
}

bool Connection::isNonLeafPeerOfDomain(uint64_t domainId) const {
  // Clients are excluded whatever their domain id; a peer qualifies only if its domain matches and
  // it is not a mesh leaf.
  return isPeer() && getDomainId() == domainId && !isMeshLeaf();
}

// The descriptor is cleared by onQuicHandshakeComplete when it cannot be filled from the peer
// certificate, so an empty one is possible after a finished handshake.
ConfigurationObjects::CertificateDescriptor Connection::getCertificateDescriptor() const {
  std::lock_guard lock(mutex_);
  return certificate_;
}

// Null when the link has no buffered event.
SSL* Connection::ssl() const { return bev_ ? bufferevent_openssl_get_ssl(bev_.get()) : nullptr; }

// ---- Outbound dial -------------------------------------------------------------------

void Connection::setHost(const std::string& host) {
  // The configured host is kept apart from currentHost_, the name startQuicOutbound actually
  // resolves.
  std::lock_guard lock(mutex_);
  configuredHost_ = host;
}

std::string Connection::getHost() const {
  std::lock_guard lock(mutex_);
  return configuredHost_;
}

void Connection::setPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  configuredPath_ = path;
}

std::string Connection::getPath() const {
  std::lock_guard lock(mutex_);
  return configuredPath_;
}

void Connection::setSni(const char* serverName) {
  std::lock_guard lock(mutex_);
  // A null name is stored as empty, and dialQuic sets a server name only when it is non-empty, so
  // null and empty both send none.
  sni_ = serverName == nullptr ? "" : serverName;
}

std::string Connection::getSni() const {
  std::lock_guard lock(mutex_);
  return sni_;
}

void Connection::setProtocol(int32_t protocol) {
  // Both the configured and the current protocol take the value; setQuicStream uses this to mark a
  // link as QUIC.
  configuredProtocol_.store(protocol);
  currentProtocol_.store(protocol);
}

// ---- Stream bookkeeping ----------------------------------------------------------------

void Connection::addStreamToken(uint16_t token) {
  std::lock_guard lock(mutex_);
  // A std::set ignores a token already present and keeps tokens ordered.
  streamTokens_.insert(token);
}

void Connection::removeStreamToken(uint16_t token) {
  std::lock_guard lock(mutex_);
  streamTokens_.erase(token);
}

uint16_t Connection::getFirstStreamToken() const {
  std::lock_guard lock(mutex_);
  // With no tokens the answer is 0; otherwise it is the smallest token.
  return streamTokens_.empty() ? 0 : *streamTokens_.begin();
}

std::set<uint16_t> Connection::getStreamTokens() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk the tokens without holding mutex_.
  return streamTokens_;
}

void Connection::addPeerSubscription(const std::string& key) {
  std::lock_guard lock(mutex_);
  peerSubscriptions_.insert(key);
}

void Connection::removePeerSubscription(const std::string& key) {
  std::lock_guard lock(mutex_);
  peerSubscriptions_.erase(key);
}

bool Connection::getFirstPeerSubscription(std::string& key) const {
  std::lock_guard lock(mutex_);
  // When empty, `key` is left untouched; otherwise it gets the lexicographically smallest
  // subscription.
  if (peerSubscriptions_.empty()) return false;
  key = *peerSubscriptions_.begin();
  return true;
}

std::set<std::string> Connection::getPeerSubscriptions() const {
  std::lock_guard lock(mutex_);
  return peerSubscriptions_;
}

void Connection::addSubscribedPeerKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  subscribedPeerKeys_.insert(key);
}

void Connection::removeSubscribedPeerKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  subscribedPeerKeys_.erase(key);
}

bool Connection::hasSubscribedPeerKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return subscribedPeerKeys_.count(key) != 0;
}

void Connection::clearSubscribedPeerKeys() {
  std::lock_guard lock(mutex_);
  subscribedPeerKeys_.clear();
}

std::set<std::string> Connection::getSubscribedPeerKeys() const {
  std::lock_guard lock(mutex_);
  return subscribedPeerKeys_;
}

// ---- UDP streaming ---------------------------------------------------------------------

void Connection::resetUdpStreaming() {
  // The capabilities' streaming state is cleared first, then the session state, whose reset ends
  // by telling the host.
  capabilities_.resetUdpStreaming();
  resetUdpStreamingSession();
}

void Connection::resetUdpStreamingSession() {
  // A length of 0 marks that no UDP remote address is known; the counters and times restart at
  // zero.
  udpRemoteAddress_ = sockaddr_storage{};
  udpRemoteAddressLength_ = 0;
  lastUdpRxCtr_.store(0);
  udpTxCtr_.store(0);
  lastUdpRxTime_.store(0);
  lastUdpRxOkTime_.store(0);
  farEndUdpRxOk_.store(false);
  // The host recomputes the stream fan-out only after every field above is reset, so it sees the
  // cleared session.
  host_->updateStreamFanOut(this);
}

void Connection::setUdpRemoteAddress(const sockaddr_storage& address) {
  udpRemoteAddress_ = address;
  // The length follows from the address family, so the stored address and its length always agree.
  udpRemoteAddressLength_ = Utils::socketAddressLength(address.ss_family);
}

// ---- Authentication ------------------------------------------------------------------

bool Connection::hasAuthChallenge() const {
  std::lock_guard lock(mutex_);
  return !authChallenge_.empty();
}

size_t Connection::getAuthChallengeLength() const {
  std::lock_guard lock(mutex_);
  return authChallenge_.size();
}

std::vector<uint8_t> Connection::getAuthChallenge() const {
  std::lock_guard lock(mutex_);
  return authChallenge_;
}

void Connection::setAuthChallenge(const uint8_t* challenge, size_t length) {
  std::lock_guard lock(mutex_);
  // A null pointer or a zero length clears the challenge, which makes hasAuthChallenge false.
  if (challenge == nullptr || length == 0) {
    authChallenge_.clear();
  } else {
    authChallenge_.assign(challenge, challenge + length);
  }
}

// ---- Far-end certificate policy --------------------------------------------------------

bool Connection::applyStreamIdPrivacy(std::string& streamId) const {
  const int privacyType = host_->getStreamIdPrivacyType();
  // A privacy type of 0 leaves the stream id unchanged and reports success; any other type is
  // applied with the far end's certificate.
  if (privacyType == 0) return true;
  return capabilities_.applyStreamIdPrivacy(privacyType, getCertificateDescriptor(), streamId);
}

bool Connection::farEndSubjectMatches(const std::string& pattern) const {
  // Each matcher works on a fresh copy of the certificate descriptor and uses the router's regex
  // search.
  return LinkCapabilities::farEndSubjectMatches(getCertificateDescriptor(), pattern, searchOf(host_));
}

bool Connection::farEndIssuerMatches(const std::string& pattern) const {
  return LinkCapabilities::farEndIssuerMatches(getCertificateDescriptor(), pattern, searchOf(host_));
}

bool Connection::farEndSerialMatches(const std::string& pattern) const {
  return LinkCapabilities::farEndSerialMatches(getCertificateDescriptor(), pattern, searchOf(host_));
}

bool Connection::farEndFingerprintMatches(const std::string& pattern) const {
  return LinkCapabilities::farEndFingerprintMatches(getCertificateDescriptor(), pattern, searchOf(host_));
}

bool Connection::farEndEnterpriseOidMatches(const std::string& pattern) const {
  return LinkCapabilities::farEndEnterpriseOidMatches(getCertificateDescriptor(), pattern, searchOf(host_));
}
