#pragma once

#include <mutex>
#include <string>

#include "config/PeeringConfiguration.h"

// Recognises and checks a new peering document, and keeps the last accepted text (which
// the peer hello embeds, without private keys).
//
// Threads: load runs on the watcher's thread, the configuration-check signal's thread
// or at start; the text is read by the hello on "ztMainQ". The last accepted text is
// guarded by textMutex_, held only to compare, store or copy it. Because load stores
// the text and the caller posts the apply step while holding the hand-over lock
// (handOverMutex(), taken by the caller around load and post), lists are applied on
// "ztMainQ" in the order in which their texts were accepted.
class PeeringLoader {
 public:
  PeeringLoader() = default;
  PeeringLoader(const PeeringLoader&) = delete;
  PeeringLoader& operator=(const PeeringLoader&) = delete;

  // True when `text` differs from the last accepted text and is valid: parsed, every
  // peer with an id, an address and a port from 1 to 65535. Disabled peers are left
  // out of `out`. A text that fails is not remembered (the same text is checked again
  // at the next notification).
  bool load(const std::string& text, ConfigurationObjects::PeeringConfiguration& out);

  // The last accepted text ("" before the first).
  std::string lastText() const;
  // The last accepted document as JSON for the hello: every "key" member removed at any
  // depth. Null when there is none or it is not JSON.
  nlohmann::json documentForHello() const;
  // Forgets the last accepted text (start).
  void reset();

  // Held by callers across load and the post of the apply step.
  std::mutex& handOverMutex() { return handOverMutex_; }

 private:
  std::mutex handOverMutex_;
  mutable std::mutex textMutex_;
  std::string lastText_;  // guarded by textMutex_
};
