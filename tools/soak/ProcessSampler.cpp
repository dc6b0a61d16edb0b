/*
 * Reads the router's VmRSS and open descriptor count through the LoadTool probes. A thread started
 * by start() takes one sample per interval under the current phase label, prints it and keeps it
 * until stop().
 */
#include "soak/ProcessSampler.h"

#include <signal.h>

#include <iostream>

#include "loadtool/ProcessProbe.h"

namespace Soak {

nlohmann::json ProcessSample::toJson() const {
  // Cut to tenths toward zero: 12.37 becomes 12.3.
  return {{"atS", static_cast<double>(static_cast<long long>(atS * 10)) / 10},
          {"phase", phase},
          {"rssKb", rssKb},
          {"descriptors", descriptors}};
}

ProcessSampler::ProcessSampler(int pid, std::chrono::milliseconds interval)
    : pid_(pid), interval_(interval), origin_(std::chrono::steady_clock::now()) {}

void ProcessSampler::start() {
  // Does nothing without a positive pid or when the thread is already running.
  if (pid_ > 0 && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void ProcessSampler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProcessSampler::setPhase(const std::string& phase) {
  std::lock_guard lock(mutex_);
  phase_ = phase;
}

// Signal 0 sends nothing; kill succeeds only while the pid exists and may be signalled.
bool ProcessSampler::processAlive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

std::optional<ProcessSample> ProcessSampler::sampleNow(const std::string& phase) const {
  if (pid_ <= 0) return std::nullopt;
  const auto rss = LoadTool::processMemoryKb(pid_, "VmRSS");
  const auto descriptors = LoadTool::processOpenDescriptors(pid_);
  if (!rss || !descriptors) return std::nullopt;
  ProcessSample s;
  s.atS = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
  s.phase = phase;
  s.rssKb = *rss;
  s.descriptors = *descriptors;
  return s;
}

std::optional<ProcessSample> ProcessSampler::settle(const std::string& phase, int atMost,
                                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = sampleNow(phase);
    // Returns at once when sampling fails. Otherwise it polls every 100 ms and, at the deadline,
    // returns the last sample even if it is still above atMost.
    if (!s || s->descriptors <= atMost || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ProcessSampler::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The phase is copied under the lock and the probe runs unlocked, so setPhase() never waits on
    // it. The predicated wait lets stop() cut an interval short.
    const std::string phase = phase_;
    lock.unlock();
    if (auto s = sampleNow(phase)) {
      std::cerr << nlohmann::json{{"sample", s->toJson()}}.dump() << std::endl;
      samples_.push_back(*s);
    }
    lock.lock();
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
  }
}

}  // namespace Soak
