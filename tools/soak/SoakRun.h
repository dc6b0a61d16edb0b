// One bounded churn-and-soak run against a running router: the fan-out under pressure for
// the whole run, rounds of churn clients in waves beside it, a quiet point after each
// round (the router's descriptors and memory once the round's clients left), and at the
// end the fan-out drained and closed and the router's descriptors checked back at the
// baseline. The verdicts go into the result's "checks"; "ok" is true when all hold.
//
// runSoak() is called once, from the main thread; it returns within the duration plus the
// fan-out's drain and the settle time-outs (about two minutes at most beyond the duration).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "soak/SoakTypes.h"

namespace Soak {

// The empty text when the options are usable.
std::string checkOptions(const Options& options);

nlohmann::json runSoak(const Options& options);

}  // namespace Soak
