/*
 * fitsAlone measures each group's JSON text once. The batch keeps a running payload size that
 * starts at the envelope bytes and adds one comma for each group after the first. add flushes
 * before a group that would pass kMaxGroups or the payload limit. flush sends the held array and
 * resets both the array and the size.
 */
#include "router/mesh/PeerGroupBatch.h"

#include <exception>
#include <utility>

#include "net/ProtocolMessages.h"

bool PeerGroupBatch::fitsAlone(const nlohmann::json& group, std::string& text) {
  try {
    // Written as the message will write it: a text that is not UTF-8 cannot go at all.
    text = group.dump();
  } catch (const std::exception&) {
    text.clear();
    return false;
  }
  return kEnvelopeBytes + text.size() <= ProtocolUtils::kMaxPayloadSize;
}

void PeerGroupBatch::add(nlohmann::json group, size_t textBytes) {
  const size_t separator = groups_.empty() ? 0 : 1;
  if (groups_.size() >= kMaxGroups || payloadBytes_ + separator + textBytes > ProtocolUtils::kMaxPayloadSize) {
    flush();
  }
  payloadBytes_ += (groups_.empty() ? 0 : 1) + textBytes;
  groups_.push_back(std::move(group));
}

void PeerGroupBatch::flush() {
  if (groups_.empty()) return;
  ProtocolUtils::OutboundMessage message(host_.primaryBufferPool(), op_, link_);
  message.setJson("groups", std::move(groups_));
  // The reset happens before sending, so the groups are dropped even when send reports 0 bytes.
  // Only sends that report bytes raise the counters.
  groups_ = nlohmann::json::array();
  payloadBytes_ = kEnvelopeBytes;
  const size_t bytes = message.send(0);
  if (bytes == 0) return;
  ++messages_;
  RouterTrafficCounters& counters = host_.trafficCounters();
  counters.messagesOut.fetch_add(1, std::memory_order_relaxed);
  counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
}
