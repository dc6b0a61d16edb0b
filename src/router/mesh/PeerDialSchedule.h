#pragma once

#include <cstdint>
#include <string>

// When a router dials its peers: the first-dial tie-break of a pair and the back-off
// after failed dials. Pure functions of their arguments (clock and random number are
// passed in), so every rule is tested without time passing.
namespace PeerDialSchedule {

// Every wait after a dial, in milliseconds.
inline constexpr int64_t kLowerIdWaitMs = 3000;
inline constexpr int64_t kGreaterIdAlreadyLinkedWaitMs = 2000;
inline constexpr uint64_t kTieBreakSpreadMs = 2000;
// Used when "maxOutboundPeerConnectionIntervalDeltaSecs" is 0.
inline constexpr uint32_t kDefaultMaxDeltaSecs = 15;

// Byte order of router ids; a prefix is less than the longer id.
bool idLess(const std::string& a, const std::string& b);

// 64-bit FNV-1a over the bytes of `first` followed by those of `second`.
uint64_t pairHash(const std::string& first, const std::string& second);

// The first connect time of an outbound link (0 means at the first dial pass): the
// greater id dials first, within 2 s spread by the pair's hash; the lesser waits 3 s.
int64_t firstConnectTime(const std::string& ownId, const std::string& peerId, int64_t nowMs);

// The back-off after a failed dial.
struct BackOff {
  uint64_t deltaMs = 0;  // the link's new back-off delta
  uint64_t waitMs = 0;   // from now to the next dial: delta + random mod delta
};
// `maxDeltaSecs` 0 is treated as the default (the caller warns once at start).
BackOff nextBackOff(uint64_t previousDeltaMs, uint32_t maxDeltaSecs, uint64_t random);

// The redial after an outbound link that was not a failure (the peer is linked another
// way): the lesser id waits 3 s, the greater 2 s.
int64_t alreadyLinkedConnectTime(const std::string& ownId, const std::string& peerId, int64_t nowMs);

}  // namespace PeerDialSchedule
