// Task bodies of the features that build on the task road: admission, stream
// registration, fan-out, link closure, round trips, UDP streaming and the mesh. Until a
// feature is built here its body says so in the log and leaves the routing state as it
// was, so every task posted today runs to completion.

#include <unistd.h>

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void Zentrail::cb_acceptConnection(evconnlistener* /*listener*/, evutil_socket_t socket, sockaddr* /*address*/,
                                   int /*length*/, void* context) {
  auto* self = static_cast<Zentrail*>(context);
  int fd = static_cast<int>(socket);
  if (!self->mainQ_.submit("processIncomingConnection", [self, fd] { self->processIncomingConnection(fd); }, 0, 0,
                           catConnections)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for processIncomingConnection()");
    ::close(fd);
  }
}

void Zentrail::processIncomingConnection(int socket) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "processIncomingConnection: admission of connections is not available yet - closing socket %d",
           socket);
  counters_.connectionsDenied.fetch_add(1, std::memory_order_relaxed);
  if (socket >= 0) ::close(socket);
}

void Zentrail::handleConnectionClosed(uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  auto found = connections_.find(connectionId);
  if (found == connections_.end()) return;
  RefPtr<IConnection> link = std::move(found->second);
  connections_.erase(found);
  link->stop();
}

void Zentrail::handleRegisterStream(uint64_t connectionId, uint32_t /*transaction*/, const std::string& /*leafId*/,
                                    const std::string& /*deviceId*/, const std::string& /*nodeId*/,
                                    const std::string& streamId, uint16_t /*clientToken*/,
                                    const std::string& /*rxAddress*/, uint16_t /*rxPort*/,
                                    const std::string& /*txAddress*/, uint16_t /*txPort*/,
                                    bool /*forwardToUnicastMesh*/, uint32_t /*securityLevel*/) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "onRegisterStream: stream registration is not available yet (connection %llu, stream '%s')",
           static_cast<unsigned long long>(connectionId), streamId.c_str());
}

void Zentrail::handleUnregisterStream(uint64_t connectionId, uint32_t /*transaction*/, uint16_t serverToken) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "onUnregisterStream: stream registration is not available yet (connection %llu, token %u)",
           static_cast<unsigned long long>(connectionId), static_cast<unsigned>(serverToken));
}

void Zentrail::handleForwardStreamMessage(int /*sourceKind*/, uint64_t /*connectionId*/,
                                          RefPtr<ReferencedBuffer> message, bool /*fromPeer*/,
                                          bool /*fromMeshLeaf*/, uint64_t /*domainId*/) {
  countTaskKind(tkStreamData);
  // No routing map yet: nothing subscribes, so the packet reaches no one.
  message.reset();
}

void Zentrail::handleRoundtrip(uint64_t connectionId, uint32_t /*transaction*/, uint64_t /*clientTs*/,
                               uint64_t /*serverIoRxTsNs*/) {
  countTaskKind(tkRoundtrip);
  ZT_LOG_D(kTag, "onRoundtrip: round-trip answers are not available yet (connection %llu)",
           static_cast<unsigned long long>(connectionId));
}

void Zentrail::handleRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t /*rtRating*/) {
  countTaskKind(tkRoundtrip);
  ZT_LOG_D(kTag, "onRoundtripResponse: peer round trips are not available yet (connection %llu, %u ms)",
           static_cast<unsigned long long>(connectionId), rtMs);
}

void Zentrail::handleSendServerMediaStreamingInfo(uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_D(kTag, "sendServerMediaStreamingInfo: UDP streaming is not available yet (connection %llu)",
           static_cast<unsigned long long>(connectionId));
}

void Zentrail::updateStreamFanOut(IConnection* /*link*/) {
  // Without the UDP streaming path every client is reached over its link.
}

void Zentrail::handlePeerHello(uint64_t connectionId, uint32_t /*transaction*/, const std::string& peerId,
                               const std::string& /*name*/, const std::string& /*domainName*/,
                               uint64_t /*domainId*/, bool isResponse) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu, peer '%s')",
           isResponse ? "onPeerHelloResponse" : "onPeerHello", static_cast<unsigned long long>(connectionId),
           peerId.c_str());
}

void Zentrail::handlePeerLinkEvent(const char* taskName, uint64_t connectionId) {
  countTaskKind(tkLinkAndStreamEvents);
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

void Zentrail::handlePeerMessage(const char* taskName, uint64_t connectionId,
                                 std::unique_ptr<ProtocolUtils::InboundMessage> message) {
  countTaskKind(std::string_view(taskName) == "onPeerLoopDetectionCheck" ? tkLoopDetection : tkLinkAndStreamEvents);
  message.reset();
  ZT_LOG_W(kTag, "%s: router peering is not available yet (connection %llu)", taskName,
           static_cast<unsigned long long>(connectionId));
}

void Zentrail::cleanupStreams() {
  countTaskKind(tkLinkAndStreamEvents);
  // The routing map holds nothing yet.
}

void Zentrail::cleanupConnections() {
  countTaskKind(tkLinkAndStreamEvents);
  std::map<uint64_t, RefPtr<IConnection>> links;
  links.swap(connections_);
  for (auto& [id, link] : links) link->stop();
  links.clear();
}
