/*
 * Keeps a per-token schedule of reflector restarts: onFailure sets the backoff and due time,
 * takeDue hands out and unschedules what has fallen due, and isScheduled reports the pending
 * state.
 */
#include "router/ReflectorRestarts.h"

#include <algorithm>

int64_t ReflectorRestarts::onFailure(uint16_t token, int64_t nowMs) {
  State& state = states_[token];
  // A repeated failure keeps the pending restart and answers only the time left, or 0 when already
  // overdue.
  if (state.scheduled) return std::max<int64_t>(state.dueMs - nowMs, 0);
  const bool ranLongEnough = state.restartedMs < 0 || nowMs - state.restartedMs >= kMaxDelayMs;
  // Example: restarted at 10000 ms with a 1000 ms delay, failing at 12000 ms gives 2000 ms;
  // failing at 40000 ms or later starts over at 1000 ms.
  state.delayMs = state.delayMs == 0 || ranLongEnough ? kFirstDelayMs : std::min(state.delayMs * 2, kMaxDelayMs);
  state.dueMs = nowMs + state.delayMs;
  state.scheduled = true;
  return state.delayMs;
}

std::vector<uint16_t> ReflectorRestarts::takeDue(int64_t nowMs) {
  std::vector<uint16_t> due;
  for (auto& [token, state] : states_) {
    if (!state.scheduled || state.dueMs > nowMs) continue;
    state.scheduled = false;
    state.restartedMs = nowMs;
    due.push_back(token);
  }
  return due;
}

bool ReflectorRestarts::isScheduled(uint16_t token) const {
  auto found = states_.find(token);
  return found != states_.end() && found->second.scheduled;
}
