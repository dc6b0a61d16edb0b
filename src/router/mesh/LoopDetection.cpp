/*
 * Checks each loop probe's path for this router's id and otherwise relays a copy to every other
 * live peer link, with a new hop appended. check reads the "path" array and scans its hops through
 * two helpers that throw on malformed members. Its single catch turns any such throw into one
 * error line, so a bad hop ends the whole probe. relay builds one outbound message per link and
 * adds each successful send to the routing host's message and byte counters.
 */
#include "router/mesh/LoopDetection.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "net/WireMessage.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kTag = "Zentrail";

// A hop's member as text; throws when it is missing or not a string.
const std::string& hopText(const nlohmann::json& hop, const char* key) {
  if (!hop.is_object()) throw std::runtime_error("hop is not an object");
  auto found = hop.find(key);
  if (found == hop.end() || !found->is_string()) throw std::runtime_error(std::string("hop without text ") + key);
  return found->get_ref<const std::string&>();
}

// A hop's member as an unsigned number; throws when it is missing or not a number.
uint64_t hopNumber(const nlohmann::json& hop, const char* key) {
  // Only ever called after hopText has already read the same hop, so the hop is known to be an
  // object here.
  auto found = hop.find(key);
  uint64_t value = 0;
  if (found == hop.end() || !ProtocolUtils::jsonToUint64(*found, value)) {
    throw std::runtime_error(std::string("hop without number ") + key);
  }
  return value;
}

}  // namespace

void LoopDetection::check(uint64_t connectionId, const ProtocolUtils::InboundMessage& message) {
  try {
    nlohmann::json path;
    if (!message.getJson("path", path) || !path.is_array()) {
      ZT_LOG_D(kTag, "onPeerLoopDetectionCheck did not receive a path array");
      return;
    }
    for (const nlohmann::json& hop : path) {
      // Hops of other routers are checked only for "i"; a hop whose "i" is missing or not text
      // throws and aborts the whole probe.
      if (hopText(hop, "i") != settings_.ownId) continue;
      // Read in full before the line is written: a malformed hop logs the error alone.
      const uint64_t sentVia = hopNumber(hop, "c");
      const std::string& peer = hopText(hop, "p");
      const uint64_t sentAt = hopNumber(hop, "ts");
      ZT_LOG_F(kTag,
               "onPeerLoopDetectionCheck path contains my id on connection %llu.  the message was sent via "
               "connection %llu to peer %s at %llu",
               static_cast<unsigned long long>(connectionId), static_cast<unsigned long long>(sentVia),
               Utils::clipForLog(peer).c_str(),
               static_cast<unsigned long long>(sentAt));
      return;
    }
    // Relaying adds a hop, so a 63-hop path goes out with 64 hops, while a 64-hop path would reach
    // 65 and is dropped.
    if (path.size() >= kMaxHops) {
      ZT_LOG_D(kTag, "onPeerLoopDetectionCheck dropped a path of %zu hops on connection %llu (at most %zu relayed)",
               path.size(), static_cast<unsigned long long>(connectionId), kMaxHops);
      return;
    }
    relay(connectionId, path);
  } catch (const std::exception&) {
    ZT_LOG_E(kTag, "onPeerLoopDetectionCheck failed to process message");
  }
}

void LoopDetection::relay(uint64_t connectionId, const nlohmann::json& path) {
  RouterTrafficCounters& counters = routing_.trafficCounters();
  for (const auto& [id, tracker] : trackers_) {
    RefPtr<IConnection> link = tracker->getLiveLink();
    // Skips links with no live connection and the link the probe arrived on, so no copy is sent
    // straight back to its sender.
    if (!link || link->getId() == connectionId) continue;
    // Each link gets its own copy because the appended hop names that link's id and peer.
    nlohmann::json relayed = path;
    relayed.push_back({{"i", settings_.ownId},
                       {"c", link->getId()},
                       {"p", link->getPeerId()},
                       {"ts", static_cast<uint64_t>(clock_.steadyNowMs())}});
    ProtocolUtils::OutboundMessage out(routing_.primaryBufferPool(), ProtocolUtils::Op::loopDetectionCheck, *link);
    out.setJson("path", std::move(relayed));
    // The size is measured on the serialised body, and checked per link because peer ids of
    // different lengths give different payload sizes.
    const size_t payloadSize = out.body().dump().size();
    if (payloadSize > ProtocolUtils::kMaxPayloadSize) {
      ZT_LOG_D(kTag, "onPeerLoopDetectionCheck dropped a copy for peer %s: %zu payload bytes do not fit in a message",
               Utils::clipForLog(link->getPeerId()).c_str(), payloadSize);
      continue;
    }
    const size_t length = out.send(0);
    // Only a nonzero send length is counted in the traffic counters.
    if (length > 0) {
      counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
      counters.bytesOut.fetch_add(length, std::memory_order_relaxed);
    }
  }
}
