// Connection: reading, deframing, dispatch by op, and the message handlers. All of it
// runs on the link's i/o thread, one read at a time.

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <string>

#include "net/Connection.h"
#include "net/ProtocolMessages.h"
#include "net/RoundTripRating.h"
#include "shared/Crypto/CertificateTypes.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/Signatures.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

using ProtocolUtils::InboundMessage;

namespace {

constexpr const char* kTag = "Connection";

// The decoded signature of peerAuth_Response fits this many bytes; a longer hex text
// is refused before decoding.
constexpr size_t kMaxSignatureBytes = 1024;

// Ops 20 to 22 are accepted and not read; each has its own line.
constexpr const char* kUnreadOpLines[] = {
    "todo: handleIncoming_udpStreamingSenderReport",
    "todo: handleIncoming_udpStreamingReceiverReport",
    "todo: handleIncoming_udpStreamingProbe_Request",
};

// Returns an upper-cased copy, one byte at a time. Each char is cast to unsigned char before
// std::toupper, because passing a negative char value to it is undefined. The peer hello uses
// this, so the far end's id is compared with the router id, and stored, in one letter case.
std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// When the header cannot be read, this yields 0 instead of failing. The message then goes through
// the same auth gate and table lookup as any other op.
uint16_t hostOrderOp(const ReferencedBuffer& message) {
  const std::optional<ProtocolUtils::MessageHeader> header = ProtocolUtils::headerOf(message);
  return header ? header->op : 0;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------

void Connection::cb_OnRead(bufferevent* bev, void* arg) {
  // This is the libevent read callback: arg is the Connection registered with the bufferevent.
  auto* link = static_cast<Connection*>(arg);
  // A false result is passed on as a BEV_EVENT_READING event, so a read or protocol failure takes
  // the same event path as a socket error, which closes the link.
  if (!link->processReadEvent(bev)) {
    ZT_LOG_D(kTag, "cb_OnRead() processReadEvent returned an error - closing");
    link->processEvent(bev, BEV_EVENT_READING);
  }
}

// Reads the input one chunk at a time until bufferevent_read returns 0. Each chunk goes one of
// three ways: into the WebSocket frame reader once the link is upgraded, into the upgrade
// handshake when it begins between messages, or straight into the deframer. The first failure
// returns false, and the caller then closes the link.
bool Connection::processReadEvent(bufferevent* bev) {
  checkIoThread();
  // Bytes that arrive before the link is started are discarded. Because they do not stay queued,
  // they can never be parsed later as the start of a message. Returning true keeps the link open.
  if (!started_.load()) {
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
    return true;
  }
  // The one chunk is reused on every pass; count says how much of it holds new bytes.
  ReadChunk chunk;
  for (;;) {
    const size_t count = bufferevent_read(bev, chunk.data(), chunk.size());
    if (count == 0) return true;
    // An outbound peer link that uses WebSocket must not read through here. Returning false closes
    // it.
    if (getType() == ctPeerOutbound && useWebSocket_.load()) {
      ZT_LOG_E(kTag, "{%p} processReadEvent called for WebSocket client - this should not happen",
               static_cast<void*>(this));
      return false;
    }
    const uint8_t* bytes = chunk.data();
    // Once upgraded, every byte is WebSocket framing. The session is handed this Connection, and
    // onWebSocketMessage feeds each complete payload into the deframer.
    if (webSocket_.isUpgraded()) {
      if (webSocket_.processFrames(bytes, count, *this) != WebSocketSession::ReadResult::ok) return false;
      continue;
    }
    // Only between messages: "GET /" inside a message's bytes is part of that message.
    if (deframer_.pendingBytes() == 0 && webSocket_.wantsUpgradeBytes(bytes, count)) {
      const WebSocketSession::UpgradeResult result = webSocket_.offerUpgrade(bytes, count);
      switch (result.outcome) {
        // The bytes are not given to the deframer; the next read carries on with the upgrade
        // request.
        case WebSocketSession::UpgradeOutcome::needMore:
          continue;
        case WebSocketSession::UpgradeOutcome::upgraded:
          // On the i/o thread, ahead of any frame: the flush that frames messages
          // runs on this thread too.
          bufferevent_write(bev, result.response.data(), result.response.size());
          continue;
        // The bytes the session held back while trying the upgrade are fed to the deframer as
        // ordinary protocol data. A stream that only began like "GET /" therefore loses nothing.
        case WebSocketSession::UpgradeOutcome::refused:
          if (!processReceivedBytes(reinterpret_cast<const uint8_t*>(result.refusedBytes.data()),
                                    result.refusedBytes.size())) {
            return false;
          }
          continue;
      }
    }
    // This is the plain path: no upgrade is in progress, or a message is partly read.
    if (!processReceivedBytes(bytes, count)) return false;
  }
}

// A complete WebSocket payload enters the same deframer as raw bytes, so framing and dispatch are
// the same on both transports.
bool Connection::onWebSocketMessage(const uint8_t* bytes, size_t length) {
  return processReceivedBytes(bytes, length);
}

// Turns the deframer result into keep (true) or close (false). messageRefused closes without a
// further log line here. badStream logs the deframer's own error text first.
bool Connection::processReceivedBytes(const uint8_t* bytes, size_t count) {
  switch (deframer_.feed(bytes, count, *this)) {
    case Deframer::Result::ok:
      return true;
    case Deframer::Result::messageRefused:
      return false;
    case Deframer::Result::badStream:
      ZT_LOG_E(kTag, "{%p} %s", static_cast<void*>(this), deframer_.errorText());
      return false;
  }
  // Any value outside the listed results also closes the link.
  return false;
}

// The deframer calls this once for each complete message. The dispatch result goes back to the
// deframer, which reports messageRefused when it is false.
bool Connection::onDeframedMessage(RefPtr<ReferencedBuffer> message) { return dispatchMessage(std::move(message)); }

void Connection::onMalformedMessage(const ProtocolUtils::MessageHeader& header, ProtocolUtils::WireError error) {
  // An op-9 message too short for its token: the token would be written past its
  // end further on. The stream itself is sound, so only the message goes.
  ZT_LOG_E(kTag, "{%p} %s (op=%u, payload size=%u) - dropped", static_cast<void*>(this),
           ProtocolUtils::wireErrorText(error), static_cast<unsigned>(header.op),
           static_cast<unsigned>(header.payloadSize));
}

// ---- Dispatch --------------------------------------------------------------------

Connection::Handler Connection::handlerFor(uint16_t op) {
  // A Row pairs a protocol op with the member handler that serves it.
  struct Row {
    ProtocolUtils::Op op;
    Handler handler;
  };
  using ProtocolUtils::Op;
  // Ops not listed (the router's own answers and notices, unassigned numbers) are
  // logged as unsupported and dropped; the link stays.
  static constexpr Row kRows[] = {
      {Op::registerStream, &Connection::handleIncoming_registerStream},
      {Op::unregisterStream, &Connection::handleIncoming_unregisterStream},
      {Op::blockStream, &Connection::handleIncoming_blockStream},
      {Op::unblockStream, &Connection::handleIncoming_unblockStream},
      {Op::forwardStreamMessage, &Connection::handleIncoming_forwardStreamMessage},
      {Op::roundtrip, &Connection::handleIncoming_roundtrip},
      {Op::roundtrip_Response, &Connection::handleIncoming_roundtrip_Response},
      {Op::peerHello, &Connection::handleIncoming_peerHello},
      {Op::peerHello_Response, &Connection::handleIncoming_peerHello_Response},
      {Op::peerStreamSubscribe, &Connection::handleIncoming_peerStreamSubscribe},
      {Op::peerStreamUnsubscribe, &Connection::handleIncoming_peerStreamUnsubscribe},
      {Op::udpStreamingRxOk, &Connection::handleIncoming_udpStreamingRxOk},
      {Op::udpStreamingUnavailable, &Connection::handleIncoming_udpStreamingUnavailable},
      {Op::hello, &Connection::handleIncoming_hello},
      {Op::udpStreamingSenderReport, &Connection::handleIncoming_udpStreamingSenderReport},
      {Op::udpStreamingReceiverReport, &Connection::handleIncoming_udpStreamingReceiverReport},
      {Op::udpStreamingProbe_Request, &Connection::handleIncoming_udpStreamingProbe_Request},
      {Op::loopDetectionCheck, &Connection::handleIncoming_loopDetectionCheck},
      {Op::peerAuth_Response, &Connection::handleIncoming_peerAuth_Response},
      {Op::apiMessage, &Connection::handleIncoming_apiMessage},
  };
  // The table is indexed by op number and sized so that apiMessage's number is its last index.
  // Every row's op number must be below kTableSize.
  static constexpr size_t kTableSize = ProtocolUtils::opNumber(Op::apiMessage) + 1;
  // The table is built once, at compile time. Every slot starts as handleUnsupported and the rows
  // then overwrite theirs, so a lookup is a single index.
  static constexpr std::array<Handler, kTableSize> kByOp = [] {
    std::array<Handler, kTableSize> table{};
    for (Handler& h : table) h = &Connection::handleUnsupported;
    for (const Row& row : kRows) table[ProtocolUtils::opNumber(row.op)] = row.handler;
    return table;
  }();
  // An op at or past the table size, for example opNumber(apiMessage) + 1, fails the bound test
  // and also gets handleUnsupported.
  return op < kByOp.size() ? kByOp[op] : &Connection::handleUnsupported;
}

// Counts the message, applies the authentication gate, then calls the handler for its op. A null
// message returns true and is not counted.
bool Connection::dispatchMessage(RefPtr<ReferencedBuffer> message) {
  if (!message) return true;
  RouterTrafficCounters& counters = host_->trafficCounters();
  // Relaxed order is enough here because these counters are plain tallies that order no other
  // data.
  counters.messagesIn.fetch_add(1, std::memory_order_relaxed);
  counters.bytesIn.fetch_add(message->length(), std::memory_order_relaxed);

  const uint16_t op = hostOrderOp(*message);
  // Until handleIncoming_peerAuth_Response sets authenticated_, every other op closes the link.
  // This holds for listed and unlisted ops alike, hello included.
  if (!authenticated_.load() && op != ProtocolUtils::opNumber(ProtocolUtils::Op::peerAuth_Response)) {
    ZT_LOG_E(kTag, "{%p} unauthenticated client attempting to perform an operation", static_cast<void*>(this));
    return false;
  }
  // Calls the handler through a pointer to member. A false result from the handler closes the link
  // through the deframer.
  return (this->*handlerFor(op))(std::move(message));
}

bool Connection::handleUnsupported(RefPtr<ReferencedBuffer> message) {
  // When the header cannot be read, a default-constructed header is logged instead. The method
  // still returns true, so the link stays open.
  const std::optional<ProtocolUtils::MessageHeader> header = ProtocolUtils::headerOf(*message);
  const ProtocolUtils::MessageHeader h = header.value_or(ProtocolUtils::MessageHeader{});
  ZT_LOG_E(kTag, "{%p} unsupported op v=%u, f=%u, o=%u, t=%u, s=%u", static_cast<void*>(this),
           static_cast<unsigned>(h.version), static_cast<unsigned>(h.flags), static_cast<unsigned>(h.op),
           static_cast<unsigned>(h.transaction), static_cast<unsigned>(h.payloadSize));
  return true;
}

// A payload that does not parse is logged with the handler's name, and the false result closes the
// link.
bool Connection::parseFor(InboundMessage& message, const char* handler) {
  if (message.parse()) return true;
  ZT_LOG_E(kTag, "{%p} %s - cannot parse payload", static_cast<void*>(this), handler);
  return false;
}

// The message is put on the heap so that ownership passes to the host's entry point; the host's
// bool becomes the link's result.
bool Connection::forwardParsedMessage(RefPtr<ReferencedBuffer> buffer, const char* handler,
                                      ParsedMessageEntry entry) {
  auto message = std::make_unique<InboundMessage>(std::move(buffer));
  if (!parseFor(*message, handler)) return false;
  // The router's task gets the parsed payload only; the buffer goes back to its pool.
  message->dropBuffer();
  return (host_->*entry)(id_, std::move(message));
}

// ---- Handlers --------------------------------------------------------------------

bool Connection::handleIncoming_registerStream(RefPtr<ReferencedBuffer> buffer) {
  // None of the getX results is checked below. Each variable keeps whatever the call left in it,
  // starting from the defaults set here.
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_registerStream")) return false;
  std::string leafId, missionId, streamId, deviceId, nodeId, rxAddress, txAddress;
  uint16_t clientToken = 0, rxPort = 0, txPort = 0;
  int32_t securityLevel = 0;
  bool forwardToUnicastMesh = false;
  message.getString("leafId", leafId);
  message.getString("missionId", missionId);
  message.getString("streamId", streamId);
  message.getUint16("clientToken", clientToken);
  message.getString("deviceId", deviceId);
  message.getString("nodeId", nodeId);
  message.getInt("securityLevel", securityLevel);
  message.getBool("forwardToUnicastMesh", forwardToUnicastMesh);
  message.getString("multicastReflectRxAddress", rxAddress);
  message.getUint16("multicastReflectRxPort", rxPort);
  message.getString("multicastReflectTxAddress", txAddress);
  message.getUint16("multicastReflectTxPort", txPort);
  // A false result from applyStreamIdPrivacy closes the link before anything is logged or
  // registered.
  if (!applyStreamIdPrivacy(streamId)) return false;
  ZT_LOG_D(kTag,
           "{%p} handleIncoming_registerStream(leaf='%s', device='%s', node='%s', streamId='%s', missionId='%s', "
           "clientToken=%u, scl=%u)",
           static_cast<void*>(this), Utils::clipForLog(leafId).c_str(), Utils::clipForLog(deviceId).c_str(),
           Utils::clipForLog(nodeId).c_str(), Utils::clipForLog(streamId).c_str(), Utils::clipForLog(missionId).c_str(),
           static_cast<unsigned>(clientToken), static_cast<unsigned>(securityLevel));
  // securityLevel is read as signed and cast to uint32_t, so -1 would reach the host as
  // 4294967295.
  return host_->onRegisterStream(id_, message.transaction(), leafId, deviceId, nodeId, streamId, clientToken,
                                 rxAddress, rxPort, txAddress, txPort, forwardToUnicastMesh,
                                 static_cast<uint32_t>(securityLevel));
}

bool Connection::handleIncoming_unregisterStream(RefPtr<ReferencedBuffer> buffer) {
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_unregisterStream")) return false;
  // If the field is absent, the host gets serverToken 0.
  uint16_t serverToken = 0;
  message.getUint16("serverToken", serverToken);
  ZT_LOG_D(kTag, "{%p} handleIncoming_unregisterStream(serverToken=%u)", static_cast<void*>(this),
           static_cast<unsigned>(serverToken));
  return host_->onUnregisterStream(id_, message.transaction(), serverToken);
}

bool Connection::handleIncoming_blockStream(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_blockStream",
                              &IConnectionHost::onPeerBlockStreamsRequest);
}

bool Connection::handleIncoming_unblockStream(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_unblockStream",
                              &IConnectionHost::onPeerUnblockStreamsRequest);
}

bool Connection::handleIncoming_peerStreamSubscribe(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_peerStreamSubscribe",
                              &IConnectionHost::onPeerSubscriptionRequest);
}

bool Connection::handleIncoming_peerStreamUnsubscribe(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_peerStreamUnsubscribe",
                              &IConnectionHost::onPeerUnsubscriptionRequest);
}

bool Connection::handleIncoming_loopDetectionCheck(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_loopDetectionCheck",
                              &IConnectionHost::onPeerLoopDetectionCheck);
}

bool Connection::handleIncoming_apiMessage(RefPtr<ReferencedBuffer> buffer) {
  return forwardParsedMessage(std::move(buffer), "handleIncoming_apiMessage", &IConnectionHost::onApiMessage);
}

bool Connection::handleIncoming_forwardStreamMessage(RefPtr<ReferencedBuffer> buffer) {
  // Not parsed: the buffer goes to the router as it is, header in host byte order.
  return host_->onForwardStreamMessage(IConnectionHost::kSourceLink, id_, std::move(buffer), isPeer(),
                                       meshLeaf_.load(), domainId_.load());
}

// The payload is not read. The method stores the far end's UDP receive state, then asks the host
// to recompute stream fan-out for this link.
bool Connection::handleIncoming_udpStreamingRxOk(RefPtr<ReferencedBuffer>) {
  farEndUdpRxOk_.store(true);
  host_->updateStreamFanOut(this);
  return true;
}

// This is the same as udpStreamingRxOk, but it clears the flag.
bool Connection::handleIncoming_udpStreamingUnavailable(RefPtr<ReferencedBuffer>) {
  farEndUdpRxOk_.store(false);
  host_->updateStreamFanOut(this);
  return true;
}

bool Connection::handleIncoming_udpStreamingSenderReport(RefPtr<ReferencedBuffer>) {
  ZT_LOG_E(kTag, "%s", kUnreadOpLines[0]);
  return true;
}

bool Connection::handleIncoming_udpStreamingReceiverReport(RefPtr<ReferencedBuffer>) {
  ZT_LOG_E(kTag, "%s", kUnreadOpLines[1]);
  return true;
}

bool Connection::handleIncoming_udpStreamingProbe_Request(RefPtr<ReferencedBuffer>) {
  ZT_LOG_E(kTag, "%s", kUnreadOpLines[2]);
  return true;
}

// This is the answering side of a round trip. clientTs goes back unchanged, together with this
// router's receive time in steady nanoseconds, taken after parsing.
bool Connection::handleIncoming_roundtrip(RefPtr<ReferencedBuffer> buffer) {
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_roundtrip")) return false;
  uint64_t clientTs = 0;
  message.getUint64("clientTs", clientTs);
  bool udpRxOk = false;
  // Only a field that is present and true refreshes lastUdpRxOkTime_ (in steady milliseconds) and
  // fan-out. A false or absent field leaves the last time as it was.
  if (message.getBool("skuUdpRxOk", udpRxOk) && udpRxOk) {
    lastUdpRxOkTime_.store(Utils::steadyNowMs());
    host_->updateStreamFanOut(this);
  }
  const uint64_t receivedNs = static_cast<uint64_t>(Utils::steadyNowNs());
  return host_->onRoundtrip(id_, message.transaction(), clientTs, receivedNs);
}

bool Connection::handleIncoming_roundtrip_Response(RefPtr<ReferencedBuffer> buffer) {
  // now is read before parsing, so the time spent parsing does not add to rtMs.
  const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_roundtrip_Response")) return false;
  uint64_t clientTs = 0, serverRxNs = 0, serverTxNs = 0;
  message.getUint64("clientTs", clientTs);
  message.getUint64("serverIoRxTsNs", serverRxNs);
  message.getUint64("serverIoTxTsNs", serverTxNs);
  // A clientTs later than now closes the link, instead of letting the unsigned subtraction below
  // wrap to a huge round trip.
  if (now < clientTs) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!",
             static_cast<void*>(this), static_cast<unsigned long long>(now),
             static_cast<unsigned long long>(clientTs));
    return false;
  }
  // procMs stays at -1 when either server timestamp is 0. For example, rx 5000000 ns and tx
  // 7500000 ns give 2.5 ms.
  float procMs = -1.0f;
  if (serverRxNs != 0 && serverTxNs != 0) procMs = static_cast<float>(static_cast<double>(serverTxNs - serverRxNs) / 1e6);
  // For example, now 10250 and clientTs 10120 give rtMs 130, which is then rated and stored.
  const uint32_t rtMs = static_cast<uint32_t>(now - clientTs);
  const uint32_t rtRating = ProtocolUtils::roundTripRating(rtMs);
  procMs_.store(procMs);
  rtMs_.store(rtMs);
  rtRating_.store(rtRating);
  return host_->onRoundtripResponse(id_, rtMs, rtRating);
}

// The two strings are set under mutex_, because they cannot be stored atomically. domainId_ is
// atomic and is stored after the lock is released.
void Connection::storeFarEndDomain(const std::string& domainName, uint64_t domainId, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    domainName_ = domainName;
    name_ = name;
  }
  domainId_.store(domainId);
}

bool Connection::handleIncoming_peerHello(RefPtr<ReferencedBuffer> buffer) {
  // A link names its peer once, by the first hello (or, dialled, by its entry): a
  // further hello would tie the same link to the trackers of other peers as well.
  const std::string knownPeerId = getPeerId();
  if (isPeer() || !knownPeerId.empty()) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerHello - the link already belongs to peer '%s' - closing",
             static_cast<void*>(this), Utils::clipForLog(knownPeerId).c_str());
    return false;
  }
  // Capabilities and round-trip figures are reset before parsing, so they stay reset even when the
  // hello is refused.
  capabilities_.resetCapabilities();
  rtMs_.store(0);
  rtRating_.store(0);
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_peerHello")) return false;
  try {
    std::string id, name, domainName;
    message.getString("id", id);
    message.getString("name", name);
    message.getString("domainName", domainName);
    id = upperCase(std::move(id));
    // A hello carrying this router's own id is refused and closes the link.
    if (id == host_->getRouterId()) {
      ZT_LOG_E(kTag, "{%p} far-end is this zt - ignoring", static_cast<void*>(this));
      return false;
    }
    if (!host_->isDomainAllowed(domainName)) {
      ZT_LOG_E(kTag, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", static_cast<void*>(this),
               Utils::clipForLog(domainName).c_str());
      return false;
    }
    const uint64_t domainId = host_->getDomainId(domainName);
    bool isMeshLeaf = false;
    message.getBool("isMeshLeaf", isMeshLeaf);
    // Traffic is allowed only when the far end is a mesh leaf or belongs to this router's own
    // domain.
    setAllowsTraffic(isMeshLeaf || domainId == host_->getOwnDomainId());
    nlohmann::json capabilities;
    message.getJson("capabilities", capabilities);
    // Negotiation may throw; the catch below logs the error and closes the link.
    capabilities_.negotiateCapabilities(capabilities, host_->getUdpStreamingCryptoType());
    if (capabilities_.supportsUdpStreaming()) host_->sendServerMediaStreamingInfo(id_);
    nlohmann::json restrictions;
    if (message.getJson("groupRestrictions", restrictions)) capabilities_.readGroupRestrictions(restrictions);
    // Type, peer id and domain are all set before onPeerHello, so the host already sees this link
    // as an inbound peer.
    setType(ctPeerInbound);
    setPeerId(id);
    storeFarEndDomain(domainName, domainId, name);
    // forceMeshLeaf_ makes the link a mesh leaf whatever the far end sent.
    meshLeaf_.store(isMeshLeaf || forceMeshLeaf_.load());
    ZT_LOG_D(kTag, "{%p} handleIncoming_peerHello(id=%s, dn=%s (%llu), isDomainLeaf=%d, gri=%d, grs=%zu)",
             static_cast<void*>(this), Utils::clipForLog(id).c_str(), Utils::clipForLog(domainName).c_str(),
             static_cast<unsigned long long>(domainId),
             isMeshLeaf ? 1 : 0, static_cast<int>(capabilities_.groupRestrictionType()),
             capabilities_.restrictedGroups().size());
    // A refusal from the host closes the link. The upgrade window closes only after a hello
    // succeeds, and from then on no HTTP upgrade is offered on this link.
    if (!host_->onPeerHello(id_, message.transaction(), id, name, domainName, domainId)) return false;
    webSocket_.closeUpgradeWindow();
    return true;
  } catch (const std::exception& e) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerHello - %s", static_cast<void*>(this), e.what());
    return false;
  }
}

// This is the dialling side. A result that is not exactly "OK", including an absent one, closes
// the link without a log line.
bool Connection::handleIncoming_peerHello_Response(RefPtr<ReferencedBuffer> buffer) {
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_peerHello_Response")) return false;
  try {
    std::string result;
    message.getString("result", result);
    if (result != "OK") return false;
    bool isMeshLeaf = false;
    std::string domainName, name;
    message.getBool("isMeshLeaf", isMeshLeaf);
    message.getString("domainName", domainName);
    message.getString("name", name);
    const uint64_t domainId = host_->getDomainId(domainName);
    storeFarEndDomain(domainName, domainId, name);
    if (!host_->isDomainAllowed(domainName)) {
      ZT_LOG_W(kTag, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", static_cast<void*>(this),
               Utils::clipForLog(domainName).c_str());
      return false;
    }
    meshLeaf_.store(isMeshLeaf || forceMeshLeaf_.load());
    setAllowsTraffic(isMeshLeaf || domainId == host_->getOwnDomainId());
    nlohmann::json capabilities;
    message.getJson("capabilities", capabilities);
    capabilities_.negotiateCapabilities(capabilities, host_->getUdpStreamingCryptoType());
    // The host gets transaction 0 and the peer id this link already holds, not an id from the
    // response.
    if (!host_->onPeerHelloResponse(id_, 0, getPeerId(), name, domainName, domainId)) return false;
    webSocket_.closeUpgradeWindow();
    return true;
  } catch (const std::exception& e) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerHello_Response - %s", static_cast<void*>(this), e.what());
    return false;
  }
}

bool Connection::handleIncoming_hello(RefPtr<ReferencedBuffer> buffer) {
  // The client flags are cleared before parsing, so a refused hello leaves none set.
  capabilities_.clearClientHelloFlags();
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_hello")) return false;
  nlohmann::json capabilities;
  message.getJson("capabilities", capabilities);
  try {
    capabilities_.negotiateCapabilities(capabilities, host_->getUdpStreamingCryptoType());
  } catch (const std::exception& e) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_hello - %s", static_cast<void*>(this), e.what());
    return false;
  }
  if (capabilities_.supportsUdpStreaming()) host_->sendServerMediaStreamingInfo(id_);
  // After a client hello, the link no longer accepts an HTTP upgrade.
  webSocket_.closeUpgradeWindow();
  return true;
}

// This is the only op that dispatchMessage lets through before authentication. The far end proves
// itself by signing this link's challenge with the key of the certificate it sends.
bool Connection::handleIncoming_peerAuth_Response(RefPtr<ReferencedBuffer> buffer) {
  InboundMessage message(std::move(buffer));
  if (!parseFor(message, "handleIncoming_peerAuth_Response")) return false;
  std::string certificatePem, signatureHex;
  message.getString("cert", certificatePem);
  message.getString("sig", signatureHex);
  void* self = static_cast<void*>(this);
  if (certificatePem.empty() || signatureHex.empty()) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(1)", self);
    return false;
  }
  // The far end's text is certificate PEM only: the reference forms ("@file://...",
  // "@certstore://...") would make the router read its own files for a stranger.
  Crypto::X509Ptr certificate;
  // Text that starts with '@' leaves certificate null, so it fails exactly like a PEM that does
  // not load.
  if (certificatePem.front() != '@') certificate = Crypto::loadCertificateFromPem(certificatePem);
  if (!certificate) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(2)", self);
    return false;
  }
  // X509_get_pubkey returns a new reference, which EvpPkeyPtr then owns.
  Crypto::EvpPkeyPtr publicKey(X509_get_pubkey(certificate.get()));
  if (!publicKey) {
    ZT_LOG_E(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(3)", self);
    return false;
  }
  std::array<uint8_t, kMaxSignatureBytes> signature{};
  // For example, a 512-byte signature is 1024 hex characters and is decoded, while 2050 characters
  // give length 0 and fail the check below.
  const size_t signatureLength = signatureHex.size() > 2 * kMaxSignatureBytes
                                     ? 0
                                     : Utils::hexTextToBytes(signatureHex.c_str(), signature.data(), signature.size());
  // What gets verified is the hex text of the challenge, not its raw bytes: the bytes {0x12, 0x34}
  // are checked as the text "1234".
  const std::vector<uint8_t> challenge = getAuthChallenge();
  const std::string challengeHex = Utils::toHex(challenge.data(), challenge.size());
  std::string error;
  if (signatureLength > 0 && Crypto::verifySignature(challengeHex.data(), challengeHex.size(), publicKey.get(),
                                                     signature.data(), signatureLength, error)) {
    // This is the only place that sets authenticated_. From then on, dispatchMessage passes every
    // op to its handler.
    authenticated_.store(true);
    ZT_LOG_I(kTag, "{%p} handleIncoming_peerAuth_Response - client has been authenticated", self);
    return true;
  }
  // A failed hex decode and a failed signature check both end here; the error text from
  // verifySignature is not logged.
  ZT_LOG_E(kTag, "{%p} handleIncoming_peerAuth_Response - invalid response(4)", self);
  return false;
}
