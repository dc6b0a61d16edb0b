#pragma once

#include <cstdint>
#include <map>
#include <vector>

// When a multicast reflector whose receive socket failed is started again. A restart
// that fails at once, or a socket that keeps failing, must not make the main queue spin
// on restarts: the first restart waits 1 s, and each failure that follows a restart
// before the reflector has run for the longest delay doubles the wait, up to 30 s. A
// reflector that ran that long starts over at 1 s.
//
// Threads: "ztMainQ" only (the failure task and housekeeping). Times are the router's
// steady clock in milliseconds.
class ReflectorRestarts {
 public:
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kMaxDelayMs = 30000;

  // The reflector of `token` stopped receiving at `nowMs`: schedules its restart and
  // answers the wait. A failure reported again before the restart changes nothing.
  int64_t onFailure(uint16_t token, int64_t nowMs);
  // The tokens whose restart is due at `nowMs`; they leave the schedule (their delay
  // stays for the next failure).
  std::vector<uint16_t> takeDue(int64_t nowMs);
  // Forgets the token (its stream or reflector is gone).
  void forget(uint16_t token) { states_.erase(token); }
  void clear() { states_.clear(); }
  bool isScheduled(uint16_t token) const;

 private:
  struct State {
    int64_t delayMs = 0;
    int64_t dueMs = 0;
    int64_t restartedMs = -1;  // none yet
    bool scheduled = false;
  };
  std::map<uint16_t, State> states_;
};
