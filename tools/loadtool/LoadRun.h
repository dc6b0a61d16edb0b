// One bounded load run against one server: connects every participant (spread over the
// worker threads, each with its own epoll set), lets the senders publish open-loop at a
// fixed rate or closed-loop within a window, lets stragglers drain, and reports what was
// delivered, lost, reordered or corrupted, the latency quantiles and the server's cost.
//
// run() is called once, from the main thread; it starts and joins the workers itself and
// returns within the set-up time-out + duration + drain time (plus a few seconds at most).
#pragma once

#include <nlohmann/json.hpp>

#include "loadtool/LoadTypes.h"

namespace LoadTool {

// Validates the options; the empty text when they are usable.
std::string checkOptions(const Options& options);

// The result as one JSON object; it has "error" (and no figures) when the run failed.
nlohmann::json runLoad(const Options& options);

}  // namespace LoadTool
