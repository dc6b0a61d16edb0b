#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

// Whether thread `tid` of this process sleeps in the kernel (state 'S': a futex, a
// condition variable, a poll). A test that checks that a call on another thread keeps
// waiting looks for this first, so it looks once the thread has reached its wait, on a
// slow machine as on a fast one. A sleep on the way there can only make the check come
// early (a fault may then go unseen), never fail a right wait. False when the thread
// has ended.
inline bool threadIsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const size_t nameEnd = text.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S';
}
