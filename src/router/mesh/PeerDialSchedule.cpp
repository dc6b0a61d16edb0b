/*
 * Dial times are computed from the two router ids, the clock and a random number passed in, and
 * nothing is kept between calls. idLess settles which end of a pair dials first, and pairHash
 * spreads the greater id's first dial. nextBackOff grows a failed link's delta by a tenth of its
 * ceiling per failure.
 */
#include "router/mesh/PeerDialSchedule.h"

#include <algorithm>

namespace PeerDialSchedule {

bool idLess(const std::string& a, const std::string& b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like)
  // and a prefix first.
  return a.compare(b) < 0;
}

uint64_t pairHash(const std::string& first, const std::string& second) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::string* text : {&first, &second}) {
    for (unsigned char byte : *text) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

int64_t firstConnectTime(const std::string& ownId, const std::string& peerId, int64_t nowMs) {
  if (idLess(ownId, peerId)) return nowMs + kLowerIdWaitMs;
  if (idLess(peerId, ownId)) {
    // A spread of exactly 0 returns 0, so the link dials at the first pass, as it does when the
    // ids are equal.
    const uint64_t spread = pairHash(ownId, peerId) % kTieBreakSpreadMs;
    return spread != 0 ? nowMs + static_cast<int64_t>(spread) : 0;
  }
  return 0;
}

BackOff nextBackOff(uint64_t previousDeltaMs, uint32_t maxDeltaSecs, uint64_t random) {
  const uint32_t m = maxDeltaSecs != 0 ? maxDeltaSecs : kDefaultMaxDeltaSecs;
  const uint64_t ceiling = static_cast<uint64_t>(m) * 1000;
  // m is at least 1, so each step is at least 100 ms and deltaMs is never 0 for the modulo below.
  // Example: m 15 and previous 0 give delta 1500; random 4000 then gives a wait of 1500 + 1000 =
  // 2500. The delta reaches the 15000 ceiling after ten failures.
  const auto grown = static_cast<uint64_t>(static_cast<double>(previousDeltaMs) + m * 0.1 * 1000);
  BackOff result;
  result.deltaMs = std::min(ceiling, grown);
  result.waitMs = result.deltaMs + random % result.deltaMs;
  return result;
}

int64_t alreadyLinkedConnectTime(const std::string& ownId, const std::string& peerId, int64_t nowMs) {
  return nowMs + (idLess(ownId, peerId) ? kLowerIdWaitMs : kGreaterIdAlreadyLinkedWaitMs);
}

}  // namespace PeerDialSchedule
