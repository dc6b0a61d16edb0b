#pragma once

#include <cstdint>

namespace ProtocolUtils {

// The rating of a measured round trip: 100 for at most 1 ms, falling in steps to 5
// for at most 99 ms, and 1 from 100 ms on. Links rate the answers to their round-trip
// requests with it and the router reports and compares peers by it. Safe on any
// thread.
uint32_t roundTripRating(uint32_t rtMs);

}  // namespace ProtocolUtils
