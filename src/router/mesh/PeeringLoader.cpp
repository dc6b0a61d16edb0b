/*
 * Validates a peering text and remembers the last one accepted. load skips text equal to the
 * stored one, parses and checks every peer, drops disabled peers, then rechecks and stores under
 * textMutex_. documentForHello reparses the stored text with a depth bound and strips every "key"
 * member for embedding in hellos.
 */
#include "router/mesh/PeeringLoader.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/JsonConvert.h"
#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";

// Removes every "key" member of every object below `value`.
void removeKeys(nlohmann::json& value) {
  if (value.is_object()) {
    value.erase("key");
    for (auto& [name, member] : value.items()) removeKeys(member);
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) removeKeys(element);
  }
}
}  // namespace

bool PeeringLoader::load(const std::string& text, ConfigurationObjects::PeeringConfiguration& out) {
  if (text.empty()) return false;
  {
    std::lock_guard lock(textMutex_);
    // This early check avoids parsing an unchanged text. The lock is released during the parse.
    if (text == lastText_) {
      ZT_LOG_D(kTag, "loaded peering configuration but no change");
      return false;
    }
  }
  ConfigurationObjects::PeeringConfiguration parsed;
  if (!parsed.deserialize(text.c_str())) {
    ZT_LOG_E(kTag, "failed to deserialize peering configuration");
    return false;
  }
  for (const ConfigurationObjects::ZentrailPeer& peer : parsed.peers) {
    if (peer.id.empty()) {
      ZT_LOG_E(kTag, "peer '%s' has no id", peer.id.c_str());
      return false;
    }
    if (peer.host.address.empty()) {
      ZT_LOG_E(kTag, "peer '%s' has no address", peer.id.c_str());
      return false;
    }
    // Validation covers disabled peers too. A disabled entry with port 0 rejects the whole text.
    if (peer.host.port < 1 || peer.host.port > 65535) {
      ZT_LOG_E(kTag, "peer '%s' has invalid port %d", peer.id.c_str(), peer.host.port);
      return false;
    }
  }
  parsed.peers.erase(std::remove_if(parsed.peers.begin(), parsed.peers.end(),
                                    [](const ConfigurationObjects::ZentrailPeer& peer) { return !peer.enabled; }),
                     parsed.peers.end());
  std::lock_guard lock(textMutex_);
  // Checked again because another load may have stored this same text while the parse ran
  // unlocked. Of two concurrent loads of one text, only one returns true.
  if (text == lastText_) {
    ZT_LOG_D(kTag, "loaded peering configuration but no change");
    return false;
  }
  // The text is stored only here, so `out` and lastText_ stay unchanged on every failure.
  lastText_ = text;
  out = std::move(parsed);
  ZT_LOG_D(kTag, "loaded new peering configuration");
  return true;
}

std::string PeeringLoader::lastText() const {
  std::lock_guard lock(textMutex_);
  return lastText_;
}

nlohmann::json PeeringLoader::documentForHello() const {
  const std::string text = lastText();
  // Empty before the first accepted text and after reset.
  if (text.empty()) return nullptr;
  // Read as load read it: the depth bound keeps removeKeys and the hello's copies and
  // dump from recursing without limit.
  std::optional<nlohmann::json> document = ConfigurationObjects::JsonConvert::parseDocument(
      text, nullptr, ConfigurationObjects::JsonConvert::kMaxPeeringDocumentDepth);
  if (!document) return nullptr;
  removeKeys(*document);
  return std::move(*document);
}

void PeeringLoader::reset() {
  std::lock_guard lock(textMutex_);
  lastText_.clear();
}
