// The router's entry points and task bodies of the UDP streaming path and of the client
// round trip; the path itself is UdpStreaming.

#include "net/ProtocolMessages.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void Zentrail::openUdpStreamingSocket() {
  udp_.openSocket();
  updateStreamFanOutForAllClients();
}

void Zentrail::updateStreamFanOut(IConnection* link) {
  if (link == nullptr) return;
  if (mainQ_.isWorkerThread()) {
    udp_.updateStreamFanOut(*link);
    return;
  }
  // The routing map is read only on "ztMainQ"; the link is found again there by its id,
  // so no reference has to cross threads (a link may call this before it is held).
  const uint64_t connectionId = link->getId();
  const bool queued = mainQ_.submit(
      "updateStreamFanOut",
      [this, connectionId] {
        if (IConnection* found = connections_.find(connectionId)) udp_.updateStreamFanOut(*found);
      },
      0, 0, catNone);
  if (!queued && running_.load()) ZT_LOG_F(kTag, "TaskExecutor enqueue failure for updateStreamFanOut()");
}

void Zentrail::updateStreamFanOutForAllClients() {
  if (mainQ_.isWorkerThread()) {
    udp_.updateStreamFanOutForAllClients();
    return;
  }
  const bool queued = mainQ_.submit(
      "updateStreamFanOutForAllClients", [this] { udp_.updateStreamFanOutForAllClients(); }, 0, 0, catNone);
  if (!queued && running_.load()) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for updateStreamFanOutForAllClients()");
  }
}

void Zentrail::handleSendServerMediaStreamingInfo(uint64_t connectionId) {
  udp_.sendServerMediaStreamingInfo(connectionId);
}

void Zentrail::forwardStreamedMessage(IConnection& link, RefPtr<ReferencedBuffer> message) {
  fanOut_.forwardStreamMessage(IConnectionHost::kSourceLink, link.getId(), std::move(message), link.isPeer(),
                               link.isMeshLeaf(), 0);
}

void Zentrail::handleRoundtrip(uint64_t connectionId, uint32_t transaction, uint64_t clientTs,
                               uint64_t serverIoRxTsNs) {
  countTaskKind(tkRoundtrip);
  IConnection* link = connections_.find(connectionId);
  if (link == nullptr) return;
  ZT_LOG_D(kTag, "onRoundtrip(%llu, peer=%s, clientTs=%llu)", static_cast<unsigned long long>(connectionId),
           Utils::clipForLog(link->getPeerId()).c_str(), static_cast<unsigned long long>(clientTs));
  ProtocolUtils::OutboundMessage answer(*primaryBufferPool_, ProtocolUtils::Op::roundtrip_Response, *link);
  answer.setJson("clientTs", clientTs);
  answer.setJson("serverIoRxTsNs", serverIoRxTsNs);
  answer.setJson("serverIoTxTsNs", static_cast<uint64_t>(Utils::steadyNowNs()));
  const size_t length = answer.send(transaction);
  if (length > 0) {
    counters_.messagesOut.fetch_add(1, std::memory_order_relaxed);
    counters_.bytesOut.fetch_add(length, std::memory_order_relaxed);
  }
}
