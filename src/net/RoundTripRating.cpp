/*
 * Rates a round-trip time by scanning a table of ascending, inclusive millisecond bounds.
 */
#include "net/RoundTripRating.h"

namespace ProtocolUtils {

namespace {

struct RatingStep {
  uint32_t maxMs;  // inclusive
  uint32_t rating;
};

constexpr RatingStep kRatingSteps[] = {
    {1, 100}, {4, 90}, {9, 80}, {14, 70}, {19, 60}, {24, 50},
    {29, 40}, {39, 30}, {49, 20}, {74, 10}, {99, 5},
};
constexpr uint32_t kSlowestRating = 1;

}  // namespace

uint32_t roundTripRating(uint32_t rtMs) {
  // The first bound at or above wins: 12 ms passes 1, 4 and 9 and gets 70 at 14.
  for (const RatingStep& step : kRatingSteps) {
    if (rtMs <= step.maxMs) return step.rating;
  }
  return kSlowestRating;
}

}  // namespace ProtocolUtils
