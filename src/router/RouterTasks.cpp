// The router's task road: every entry point copies its arguments and posts a named task
// to "ztMainQ"; the task bodies are the handle... members (their features' files).

#include "router/RouterTasks.h"

#include <exception>
#include <utility>

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
// Tag used by every log line in this file.
constexpr const char* kTag = "Zentrail";

// Flag sets passed to submit. Registration and roundtrip tasks use kLow, only stream data uses
// kRefusable, and everything else uses no flag.
constexpr uint32_t kNormal = 0;
constexpr uint32_t kLow = TaskExecutor::kLowPriority;
constexpr uint32_t kRefusable = TaskExecutor::kRefuseWhenFull;

// Reports a refused task by name at the F log level. The name is a string literal, so it is still
// valid when this runs.
void logRefused(const char* taskName) { ZT_LOG_F(kTag, "TaskExecutor enqueue failure for %s()", taskName); }

// Posts `task` and logs a refusal; the result says whether it was queued.
template <class F>
bool post(TaskExecutor& queue, const char* name, F&& task, uint32_t flags, int category) {
  // The callable is forwarded into the executor. Only a false from submit is logged, and anything
  // submit throws reaches the caller.
  if (queue.submit(name, std::forward<F>(task), flags, 0, category)) return true;
  logRefused(name);
  return false;
}
}  // namespace

// The message reference moves into the handler, so this record no longer owns the buffer once the
// handler has run.
void ForwardStreamMessageTask::operator()() {
  router->handleForwardStreamMessage(sourceKind, connectionId, std::move(message), fromPeer, fromMeshLeaf,
                                     domainId);
}

// ---- Link events ------------------------------------------------------------------------

void Zentrail::onConnectionClosed(uint64_t connectionId) {
  // Only the id is captured. The closing work happens later, in handleConnectionClosed on the main
  // queue.
  post(mainQ_, "onConnectionClosed", [this, connectionId] { handleConnectionClosed(connectionId); }, kNormal,
       catConnections);
}

// Both established events share one body. The callback's name is passed as the event text, and
// that is how the body tells them apart.
void Zentrail::onInboundPeerConnectionEstablished(uint64_t connectionId) {
  post(mainQ_, "onInboundPeerConnectionEstablished",
       [this, connectionId] { handlePeerLinkEvent("onInboundPeerConnectionEstablished", connectionId); }, kNormal,
       catConnections);
}

// Inbound loss has its own body, which after the peer handling also runs connection closure for
// the id.
void Zentrail::onInboundPeerConnectionLost(uint64_t connectionId) {
  post(mainQ_, "onInboundPeerConnectionLost",
       [this, connectionId] { handleInboundPeerConnectionLost(connectionId); }, kNormal, catConnections);
}

// Only this link event returns the post result, so its caller can see that the task was refused.
bool Zentrail::onOutboundPeerConnectionEstablished(uint64_t connectionId) {
  return post(mainQ_, "onOutboundPeerConnectionEstablished",
              [this, connectionId] { handlePeerLinkEvent("onOutboundPeerConnectionEstablished", connectionId); },
              kNormal, catConnections);
}

// Outbound loss only reaches the peer handling; unlike inbound loss, no connection closure follows
// here.
void Zentrail::onOutboundPeerConnectionLost(uint64_t connectionId) {
  post(mainQ_, "onOutboundPeerConnectionLost",
       [this, connectionId] { handlePeerLinkEvent("onOutboundPeerConnectionLost", connectionId); }, kNormal,
       catConnections);
}

// ---- Stream messages ----------------------------------------------------------------------

bool Zentrail::onRegisterStream(uint64_t connectionId, uint32_t transaction, const std::string& leafId,
                                const std::string& deviceId, const std::string& nodeId, const std::string& streamId,
                                uint16_t clientToken, const std::string& rxAddress, uint16_t rxPort,
                                const std::string& txAddress, uint16_t txPort, bool forwardToUnicastMesh,
                                uint32_t securityLevel) {
  // Every string is copied into the lambda because the caller's references may no longer exist
  // when the task runs. Registration is queued at low priority, while unregistration uses no flag.
  return post(
      mainQ_, "onRegisterStream",
      [this, connectionId, transaction, leafId, deviceId, nodeId, streamId, clientToken, rxAddress, rxPort,
       txAddress, txPort, forwardToUnicastMesh, securityLevel] {
        // The handler reads the lambda's own copies, which are destroyed with the task.
        handleRegisterStream(connectionId, transaction, leafId, deviceId, nodeId, streamId, clientToken, rxAddress,
                             rxPort, txAddress, txPort, forwardToUnicastMesh, securityLevel);
      },
      kLow, catStreams);
}

// The server token is passed as the client sent it; the check that it belongs to this connection
// happens in the body.
bool Zentrail::onUnregisterStream(uint64_t connectionId, uint32_t transaction, uint16_t serverToken) {
  return post(
      mainQ_, "onUnregisterStream",
      [this, connectionId, transaction, serverToken] { handleUnregisterStream(connectionId, transaction, serverToken); },
      kNormal, catStreams);
}

// A typed record is used instead of a lambda so the stream data task fits the executor's inline
// storage. sourceKind is narrowed to int32_t when it is stored.
bool Zentrail::onForwardStreamMessage(int sourceKind, uint64_t connectionId, RefPtr<ReferencedBuffer> message,
                                      bool fromPeer, bool fromMeshLeaf, uint64_t domainId) {
  // A full queue drops stream data without a word: the task (and with it the message's
  // reference) is destroyed inside submit, and the sending link stays up.
  mainQ_.submit("onForwardStreamMessage",
                ForwardStreamMessageTask{this, std::move(message), connectionId, domainId, sourceKind, fromPeer,
                                         fromMeshLeaf},
                kRefusable, 0, catStreamPackets);
  // The submit result is not checked, so this returns true whether the task was queued or refused.
  return true;
}

// Both timestamps are captured at post time, so they reflect when the caller took them, not when
// the task runs.
bool Zentrail::onRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs, uint64_t serverIoRxTsNs) {
  return post(
      mainQ_, "onRoundtrip",
      [this, connectionId, transaction, clientTs, serverIoRxTsNs] {
        handleRoundtrip(connectionId, transaction, clientTs, serverIoRxTsNs);
      },
      kLow, catRt);
}

// Roundtrip results go at low priority and are counted under catRt, the same category as roundtrip
// requests.
bool Zentrail::onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating) {
  return post(
      mainQ_, "onRoundtripResponse",
      [this, connectionId, rtMs, rtRating] { handleRoundtripResponse(connectionId, rtMs, rtRating); }, kLow, catRt);
}

// The flag is read on the calling thread when posting; the task posted here still runs if the flag
// is cleared afterwards.
void Zentrail::sendServerMediaStreamingInfo(uint64_t connectionId) {
  // The streaming path's own flag: a failed reopen clears it while links hello.
  if (!udp_.isEnabled()) return;
  post(mainQ_, "sendServerMediaStreamingInfo",
       [this, connectionId] { handleSendServerMediaStreamingInfo(connectionId); }, kNormal, catConnections);
}

// ---- Peer messages --------------------------------------------------------------------------

bool Zentrail::onPeerHello(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                           const std::string& name, const std::string& domainName, uint64_t domainId) {
  // The request and the response share handlePeerHello; the last argument is false here and true
  // in onPeerHelloResponse.
  return post(
      mainQ_, "onPeerHello",
      [this, connectionId, transaction, peerId, name, domainName, domainId] {
        handlePeerHello(connectionId, transaction, peerId, name, domainName, domainId, false);
      },
      kNormal, catConnections);
}

bool Zentrail::onPeerHelloResponse(uint64_t connectionId, uint32_t transaction, const std::string& peerId,
                                   const std::string& name, const std::string& domainName, uint64_t domainId) {
  return post(
      mainQ_, "onPeerHelloResponse",
      [this, connectionId, transaction, peerId, name, domainName, domainId] {
        handlePeerHello(connectionId, transaction, peerId, name, domainName, domainId, true);
      },
      kNormal, catConnections);
}

namespace {
// The peer requests that carry a parsed message: name, statistics category and body.
struct PeerMessageRoute {
  // Used both as the task name and as the first argument to the body, so it must be a string with
  // static lifetime.
  const char* name;
  int category;
  // A pointer to member, called on this router with the route's name, the connection id and the
  // owned message.
  void (Zentrail::*body)(const char*, uint64_t, std::unique_ptr<ProtocolUtils::InboundMessage>);
};
// All four routes share one body; the name passed to it is what tells the request kinds apart.
constexpr PeerMessageRoute kBlockStreams{"onPeerBlockStreamsRequest", Zentrail::catStreams,
                                         &Zentrail::handlePeerStreamRequest};
constexpr PeerMessageRoute kUnblockStreams{"onPeerUnblockStreamsRequest", Zentrail::catStreams,
                                           &Zentrail::handlePeerStreamRequest};
constexpr PeerMessageRoute kSubscription{"onPeerSubscriptionRequest", Zentrail::catStreams,
                                         &Zentrail::handlePeerStreamRequest};
constexpr PeerMessageRoute kUnsubscription{"onPeerUnsubscriptionRequest", Zentrail::catStreams,
                                           &Zentrail::handlePeerStreamRequest};
}  // namespace

// A request the main queue refuses is lost (its refusal is logged); the link that brought
// it stays up. Only a failure to post at all answers false.
#define ZT_POST_PEER_MESSAGE(route)                                                                        \
  [&]() {                                                                                                 \
    try {                                                                                                 \
      post(                                                                                               \
          mainQ_, route.name,                                                                             \
          [this, connectionId, message = std::move(message)]() mutable {                                  \
            (this->*route.body)(route.name, connectionId, std::move(message));                            \
          },                                                                                              \
          kNormal, route.category);                                                                       \
      return true;                                                                                        \
    } catch (const std::exception&) {                                                                     \
      return false;                                                                                       \
    }                                                                                                     \
  }()

bool Zentrail::onPeerBlockStreamsRequest(uint64_t connectionId,
                                         std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  // The macro expands to a lambda that runs at once and captures by reference, so message here is
  // this function's parameter. Its ownership moves into the task and the parameter is left empty.
  return ZT_POST_PEER_MESSAGE(kBlockStreams);
}

bool Zentrail::onPeerUnblockStreamsRequest(uint64_t connectionId,
                                           std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return ZT_POST_PEER_MESSAGE(kUnblockStreams);
}

bool Zentrail::onPeerSubscriptionRequest(uint64_t connectionId,
                                         std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return ZT_POST_PEER_MESSAGE(kSubscription);
}

bool Zentrail::onPeerUnsubscriptionRequest(uint64_t connectionId,
                                           std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  return ZT_POST_PEER_MESSAGE(kUnsubscription);
}

bool Zentrail::onPeerLoopDetectionCheck(uint64_t connectionId,
                                        std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  // With loop detection disabled the probe is not queued. The message is destroyed when the
  // parameter goes out of scope, and true keeps the link.
  if (configuration_.disableLoopDetection) return true;
  // A probe that cannot be queued is lost; the link that brought it stays up.
  try {
    // The post result is not used: a refusal is logged inside post and still answers true, and
    // only an exception from post reaches the catch.
    post(
        mainQ_, "onPeerLoopDetectionCheck",
        [this, connectionId, message = std::move(message)]() mutable {
          // The message moves from the task into the handler, so it is freed where the handler
          // lets it go, or with the task if the task never runs.
          handlePeerLoopDetectionCheck(connectionId, std::move(message));
        },
        kNormal, catConnections);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

#undef ZT_POST_PEER_MESSAGE

bool Zentrail::onApiMessage(uint64_t /*connectionId*/, std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  // Api messages are accepted and dropped.
  message.reset();
  return true;
}

// ---- Discovery listener, packet receiver ---------------------------------------------------

void Zentrail::onAssetDiscovered(const std::string& id, const std::string& json) {
  post(mainQ_, "onAssetDiscovered",
       [id, json] { ZT_LOG_D(kTag, "TODO: onAssetDiscovered %s=[%s]", id.c_str(), Utils::clipForLog(json).c_str()); },
       kNormal, catNone);
}

void Zentrail::onAssetRediscovered(const std::string& id, const std::string& json) {
  post(mainQ_, "onAssetRediscovered",
       [id, json] { ZT_LOG_D(kTag, "TODO: onAssetRediscovered %s=[%s]", id.c_str(), Utils::clipForLog(json).c_str()); },
       kNormal, catNone);
}

void Zentrail::onAssetUndiscovered(const std::string& id, const std::string& json) {
  post(mainQ_, "onAssetUndiscovered",
       [id, json] { ZT_LOG_D(kTag, "TODO: onAssetUndiscovered %s=[%s]", id.c_str(), Utils::clipForLog(json).c_str()); },
       kNormal, catNone);
}

void Zentrail::onGroupDiscovered(const std::string&, const std::string&) { ZT_LOG_E(kTag, "TODO: onGroupDiscovered"); }
void Zentrail::onGroupRediscovered(const std::string&, const std::string&) {
  ZT_LOG_E(kTag, "TODO: onGroupRediscovered");
}
void Zentrail::onGroupUndiscovered(const std::string&, const std::string&) {
  ZT_LOG_E(kTag, "TODO: onGroupUndiscovered");
}

void Zentrail::onForwardKavrelQueryToActiveDiscoveryManager(const std::string& /*body*/) {
  ZT_LOG_F(kTag, "TODO: onForwardKavrelQueryToActiveDiscoveryManager");
}

void Zentrail::onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string& twwConfiguration,
                                                                 const std::string& voiceGatewayConfiguration) {
  post(
      mainQ_, "onForwardTrelliswareQueryToActiveDiscoveryManager",
      [twwConfiguration, voiceGatewayConfiguration] {
        ZT_LOG_W(kTag, "TODO: onForwardTrelliswareQueryToActiveDiscoveryManager %s %s", twwConfiguration.c_str(),
                 voiceGatewayConfiguration.c_str());
      },
      kNormal, catNone);
}

// ---- Per-kind counters ------------------------------------------------------------------------

void Zentrail::countTaskKind(int kind) {
  // Kind 0, negative kinds and kinds at or above tkTaskKindLimit are ignored, so the index stays
  // within the array. Relaxed ordering is enough because each counter is read on its own.
  if (kind > 0 && kind < tkTaskKindLimit) taskKindCounts_[kind].fetch_add(1, std::memory_order_relaxed);
}

uint64_t Zentrail::taskKindCount(int kind) const {
  // Uses the same range check as countTaskKind, so an uncounted kind reads as 0 instead of
  // indexing outside the array.
  if (kind <= 0 || kind >= tkTaskKindLimit) return 0;
  return taskKindCounts_[kind].load(std::memory_order_relaxed);
}
