#include "router/IoPool.h"

#include <event2/thread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/ILogger.h"
#include "shared/OmbrelSemaphore.h"
#include "shared/Platform.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

void IoPools::loopBody(event_base* base) {
  char name[64];
  snprintf(name, sizeof(name), "iod-%p", static_cast<void*>(base));
  Platform::setThreadName(name);
  ZT_LOG_D(kTag, "starting i/o event loop for %p", static_cast<void*>(base));
  event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
  ZT_LOG_D(kTag, "ended i/o event loop for %p", static_cast<void*>(base));
}

void IoPools::enableThreadSupport() {
  // Events are added and loops ended from other threads than the loop's own.
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

void IoPools::open(int32_t count) {
  enableThreadSupport();
  std::lock_guard<std::mutex> lock(mutex_);
  if (pools_) return;
  if (count < 1) count = 1;
  auto table = std::make_unique<std::vector<IoPool>>(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    IoPool& pool = (*table)[static_cast<size_t>(i)];
    pool.index = i;
    pool.users = 0;
    // No epoll change list: it defers a deletion's epoll_ctl to the pool's thread, after a
    // socket closed on another thread (the listener's, at stop) may already be gone.
    pool.eventBase.reset(event_base_new());
    if (!pool.eventBase) {
      // Nothing can route without its i/o loops; the process cannot go on.
      printf("Couldn't open event base\n");
      fflush(stdout);
      std::exit(1);
    }
  }
  for (IoPool& pool : *table) {
    event_base* base = pool.eventBase.get();
    // The loop thread must exist (not merely be requested) when open returns.
    pool.thread = std::thread(loopBody, base);
  }
  pools_ = std::move(table);
}

event_base* IoPools::pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pools_ || pools_->empty()) return nullptr;
  IoPool* best = &pools_->front();
  for (IoPool& pool : *pools_) {
    if (pool.users < best->users) best = &pool;
  }
  ++best->users;
  return best->eventBase.get();
}

void IoPools::close() {
  std::unique_ptr<std::vector<IoPool>> table;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pools_) return;
    for (IoPool& pool : *pools_) event_base_loopexit(pool.eventBase.get(), nullptr);
    table = std::move(pools_);
  }
  for (IoPool& pool : *table) {
    if (pool.thread.joinable()) pool.thread.join();
  }
  table.reset();  // frees the bases after their loops ended
}

bool IoPools::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pools_ != nullptr;
}

size_t IoPools::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pools_ ? pools_->size() : 0;
}

std::vector<int32_t> IoPools::userCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int32_t> counts;
  if (pools_) {
    for (const IoPool& pool : *pools_) counts.push_back(pool.users);
  }
  return counts;
}

event_base* IoPools::baseAt(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pools_ || index >= pools_->size()) return nullptr;
  return (*pools_)[index].eventBase.get();
}
