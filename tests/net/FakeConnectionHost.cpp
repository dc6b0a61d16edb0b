/*
 * Each entry point a link calls becomes a Call that record() appends to one list under the mutex,
 * and a condition-variable broadcast wakes any test blocked in waitUntil. Refusing an entry only
 * changes what record() answers; the call is still stored. The wait helpers (waitFor, waitForLoss)
 * are predicates over that list run by waitUntil, while calls(), callsOf() and lossReports() take
 * the lock and read it once. Domain ids come from a name table that grows as names are first seen,
 * so they depend on the order of lookups.
 */
#include "FakeConnectionHost.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "net/IConnection.h"
#include "net/ProtocolMessages.h"

FakeConnectionHost::FakeConnectionHost() = default;
FakeConnectionHost::~FakeConnectionHost() = default;

void FakeConnectionHost::refuse(const std::string& entry) {
  std::lock_guard lock(mutex_);
  refused_.insert(entry);
}

// Returns a copy, so the caller can look at it after the lock is released while links keep
// recording.
std::vector<FakeConnectionHost::Call> FakeConnectionHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeConnectionHost::Call> FakeConnectionHost::callsOf(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.entry == entry) out.push_back(call);
  }
  return out;
}

// Locks once, through callsOf, and counts a filtered copy.
size_t FakeConnectionHost::count(const std::string& entry) const { return callsOf(entry).size(); }

// Counts matches afresh on every wake-up, so calls already recorded before the wait count toward
// n; with n of 0 it returns true at once.
bool FakeConnectionHost::waitFor(const std::string& entry, size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&](const std::vector<Call>& calls) {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const Call& c) { return c.entry == entry; })) >= n;
      },
      timeout);
}

// The predicate is checked before any sleep, so a condition that already holds returns true
// without waiting; at timeout the result is the predicate's last answer.
bool FakeConnectionHost::waitUntil(const std::function<bool(const std::vector<Call>&)>& done,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // record notifies while holding the same mutex, so no append can slip in between a failed check
  // and the sleep and be missed.
  return changed_.wait_for(lock, timeout, [&] { return done(calls_); });
}

namespace {

// A link's end counts whether it came as a plain close or as either kind of peer loss, so tests
// need not know which kind of link it was.
size_t countLosses(const std::vector<FakeConnectionHost::Call>& calls, uint64_t connectionId) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const FakeConnectionHost::Call& c) {
    return c.connectionId == connectionId &&
           (c.entry == "onConnectionClosed" || c.entry == "onInboundPeerConnectionLost" ||
            c.entry == "onOutboundPeerConnectionLost");
  }));
}

}  // namespace

size_t FakeConnectionHost::lossReports(uint64_t connectionId) const {
  std::lock_guard lock(mutex_);
  return countLosses(calls_, connectionId);
}

bool FakeConnectionHost::waitForLoss(uint64_t connectionId, std::chrono::milliseconds timeout) const {
  return waitUntil([&](const std::vector<Call>& calls) { return countLosses(calls, connectionId) > 0; }, timeout);
}

// Only the call list is emptied: refused entries and the domain ids already handed out stay. No
// waiter is woken, since a shorter list cannot make a count reach its target.
void FakeConnectionHost::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Refusal is looked up before the move, and the call is stored either way, so a test can see that
// a refused entry was tried.
bool FakeConnectionHost::record(Call call) {
  std::lock_guard lock(mutex_);
  const bool accepted = refused_.count(call.entry) == 0;
  calls_.push_back(std::move(call));
  // Waiters recheck their predicate on every append, not only on the entry they wait for.
  changed_.notify_all();
  return accepted;
}

// The message is read here and released when this returns, so a test keeps only the copied fields;
// hasBuffer records whether a buffer was attached, not its contents.
bool FakeConnectionHost::recordParsed(const char* entry, uint64_t connectionId,
                                      std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  Call call{entry, connectionId};
  call.args["payload"] = message->payload();
  call.args["op"] = message->op();
  call.args["transaction"] = message->transaction();
  call.args["hasBuffer"] = message->buffer() != nullptr;
  return record(std::move(call));
}

// ---- Link events ----------------------------------------------------------------------

void FakeConnectionHost::onConnectionClosed(uint64_t connectionId) { record({"onConnectionClosed", connectionId}); }

// Void entry points ignore record's answer, so refusing one still records it but changes nothing
// for the link.
void FakeConnectionHost::onInboundPeerConnectionEstablished(uint64_t connectionId) {
  record({"onInboundPeerConnectionEstablished", connectionId});
}

void FakeConnectionHost::onInboundPeerConnectionLost(uint64_t connectionId) {
  record({"onInboundPeerConnectionLost", connectionId});
}

// This is the only link event whose answer reaches the caller, so refusing it makes the outbound
// link see false.
bool FakeConnectionHost::onOutboundPeerConnectionEstablished(uint64_t connectionId) {
  return record({"onOutboundPeerConnectionEstablished", connectionId});
}

void FakeConnectionHost::onOutboundPeerConnectionLost(uint64_t connectionId) {
  record({"onOutboundPeerConnectionLost", connectionId});
}

// ---- Messages -------------------------------------------------------------------------

bool FakeConnectionHost::onRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                                          const std::string& deviceId, const std::string& nodeId,
                                          const std::string& streamId, uint16_t clientToken,
                                          const std::string& rxAddress, uint16_t rxPort,
                                          const std::string& txAddress, uint16_t txPort, bool forwardToUnicastMesh,
                                          uint32_t securityLevel) {
  Call call{"onRegisterStream", connectionId};
  call.args = {{"transaction", transaction}, {"leafId", leafId},       {"deviceId", deviceId},
               {"nodeId", nodeId},           {"streamId", streamId},   {"clientToken", clientToken},
               {"rxAddress", rxAddress},     {"rxPort", rxPort},       {"txAddress", txAddress},
               {"txPort", txPort},           {"forwardToUnicastMesh", forwardToUnicastMesh},
               {"securityLevel", securityLevel}};
  return record(std::move(call));
}

bool FakeConnectionHost::onUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) {
  Call call{"onUnregisterStream", connectionId};
  call.args = {{"transaction", transaction}, {"serverToken", serverToken}};
  return record(std::move(call));
}

// The buffer's bytes are copied as they are at call time, so later reuse of the buffer does not
// change the recorded call; networkOrder shows which byte order the header was in.
bool FakeConnectionHost::onForwardStreamMessage(int sourceKind, uint64_t connectionId,
                                                RefPtr<ReferencedBuffer> message, bool fromPeer,
                                                bool fromMeshLeaf, uint64_t domainId) {
  Call call{"onForwardStreamMessage", connectionId};
  call.args = {{"sourceKind", sourceKind},
               {"fromPeer", fromPeer},
               {"fromMeshLeaf", fromMeshLeaf},
               {"domainId", domainId},
               {"networkOrder", message->isNetworkOrder()}};
  call.bytes.assign(message->data(), message->data() + message->length());
  return record(std::move(call));
}

bool FakeConnectionHost::onPeerBlockStreamsRequest(uint64_t connectionId,
                                                   std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onPeerBlockStreamsRequest", connectionId, std::move(message));
}

bool FakeConnectionHost::onPeerUnblockStreamsRequest(uint64_t connectionId,
                                                     std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onPeerUnblockStreamsRequest", connectionId, std::move(message));
}

bool FakeConnectionHost::onPeerSubscriptionRequest(uint64_t connectionId,
                                                   std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onPeerSubscriptionRequest", connectionId, std::move(message));
}

bool FakeConnectionHost::onPeerUnsubscriptionRequest(uint64_t connectionId,
                                                     std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onPeerUnsubscriptionRequest", connectionId, std::move(message));
}

bool FakeConnectionHost::onPeerLoopDetectionCheck(uint64_t connectionId,
                                                  std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onPeerLoopDetectionCheck", connectionId, std::move(message));
}

bool FakeConnectionHost::onApiMessage(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return recordParsed("onApiMessage", connectionId, std::move(message));
}

bool FakeConnectionHost::onRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs,
                                     uint64_t serverIoRxTsNs) {
  Call call{"onRoundtrip", connectionId};
  call.args = {{"transaction", transaction}, {"clientTs", clientTs}, {"serverIoRxTsNs", serverIoRxTsNs}};
  return record(std::move(call));
}

bool FakeConnectionHost::onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) {
  Call call{"onRoundtripResponse", connectionId};
  call.args = {{"rtMs", rtMs}, {"rtRating", rtRating}};
  return record(std::move(call));
}

bool FakeConnectionHost::onPeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                                     const std::string& name, const std::string& domainName, uint64_t domainId) {
  Call call{"onPeerHello", connectionId};
  call.args = {{"transaction", transaction}, {"peerId", peerId},  {"name", name},
               {"domainName", domainName},   {"domainId", domainId}};
  return record(std::move(call));
}

bool FakeConnectionHost::onPeerHelloResponse(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                                             const std::string& name, const std::string& domainName,
                                             uint64_t domainId) {
  Call call{"onPeerHelloResponse", connectionId};
  call.args = {{"transaction", transaction}, {"peerId", peerId},  {"name", name},
               {"domainName", domainName},   {"domainId", domainId}};
  return record(std::move(call));
}

void FakeConnectionHost::sendServerMediaStreamingInfo(uint64_t connectionId) {
  record({"sendServerMediaStreamingInfo", connectionId});
}

// A null link is recorded with connection id 0.
void FakeConnectionHost::updateStreamFanOut(IConnection* link) {
  record({"updateStreamFanOut", link == nullptr ? 0 : link->getId()});
}

// ---- Facts ------------------------------------------------------------------------------

std::string FakeConnectionHost::getRouterId() const { return routerId; }

// Reads the public blockedDomains under the lock; names are compared exactly, with no case
// folding, unlike getDomainId.
bool FakeConnectionHost::isDomainAllowed(const std::string& domainName) {
  std::lock_guard lock(mutex_);
  return blockedDomains.count(domainName) == 0;
}

// An empty name maps to 0, and every other name to an id of 1 or more, so 0 never collides with a
// real domain.
uint64_t FakeConnectionHost::getDomainId(const std::string& domainName) {
  if (domainName.empty()) return 0;
  std::string key = domainName;
  // Upper-casing makes the lookup case-blind: "east" and "EAST" get the same id.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::lock_guard lock(mutex_);
  // The argument is computed before insertion, so new names get 1, 2, 3 in first-seen order, and
  // emplace leaves an existing entry unchanged; for example "east" gives 1, "West" gives 2, then
  // "EAST" gives 1 again.
  auto [it, inserted] = domains_.emplace(key, domains_.size() + 1);
  return it->second;
}

uint64_t FakeConnectionHost::getOwnDomainId() const { return ownDomainId; }
int FakeConnectionHost::getStreamIdPrivacyType() const { return streamIdPrivacyType; }
int32_t FakeConnectionHost::getUdpStreamingCryptoType() const { return udpStreamingCryptoType; }
ConfigurationObjects::TcpNetworkTxOptions FakeConnectionHost::tcpTxOptions() const { return txOptions; }

// No matching is done: the answer is true unless this entry was refused, whatever the text and
// pattern, and the call is recorded under connection id 0.
bool FakeConnectionHost::regexContentSearch(const std::string& text, const std::string& pattern) {
  Call call{"regexContentSearch", 0};
  call.args = {{"text", text}, {"pattern", pattern}};
  return record(std::move(call));
}
