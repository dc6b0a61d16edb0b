// Samples the router process's resident memory and open descriptors: periodically on a
// thread of its own (each sample also printed as one JSON line to standard error, so a long
// run shows its progress), and on demand.
//
// Threads: start(), stop() and samples() from the run's thread; sampleNow() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace Soak {

struct ProcessSample {
  double atS = 0;  // since the sampler was made
  std::string phase;
  std::uint64_t rssKb = 0;
  int descriptors = 0;

  nlohmann::json toJson() const;
};

class ProcessSampler {
 public:
  ProcessSampler(int pid, std::chrono::milliseconds interval);
  ~ProcessSampler() { stop(); }
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  void start();
  void stop();
  // What the periodic samples are labelled with from now on.
  void setPhase(const std::string& phase);
  // One sample now; nullopt when the process is gone.
  std::optional<ProcessSample> sampleNow(const std::string& phase) const;
  // Samples until the descriptors are at most `atMost` or the time-out passes; the last one.
  std::optional<ProcessSample> settle(const std::string& phase, int atMost, std::chrono::milliseconds timeout) const;
  bool processAlive() const;
  // The periodic samples so far (call after stop()).
  const std::vector<ProcessSample>& samples() const { return samples_; }

 private:
  void loop();

  // Constant after construction.
  const int pid_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point origin_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by mutex_
  std::string phase_ = "start";          // guarded by mutex_
  std::vector<ProcessSample> samples_;   // written by the thread until stop()
};

}  // namespace Soak
