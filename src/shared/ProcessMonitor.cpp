#include "shared/ProcessMonitor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "shared/Platform.h"
#include "shared/UtilsProcess.h"

namespace Sys {

namespace {

constexpr const char* kProcStatPath = "/proc/stat";

// Weight of the previous smoothed value; the new sample gets 1 - this, computed in
// double precision (0.19999999999999996).
constexpr double kSmoothingKeep = 0.8;

// The sampler reads quickly while the router starts, then settles to a slow pace.
constexpr uint64_t kFirstReadingGapMs = 100;
constexpr uint64_t kEarlyIntervalMs = 500;
constexpr uint64_t kSettledIntervalMs = 5000;
constexpr int kEarlyCycles = 10;

// /proc/stat columns after the name, in order.
enum Column { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal };
constexpr size_t kMinColumns = 4;  // user nice system idle: every kernel has them

std::string readProcStat() { return Utils::readFileToString(kProcStatPath); }

}  // namespace

CpuLoad::CpuLoad() : source_(readProcStat) {}

CpuLoad::CpuLoad(Source source) : source_(source ? std::move(source) : Source(readProcStat)) {}

CpuLoad::Sample CpuLoad::parse(const std::string& text) {
  Sample sample;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "cpuN" with N a number; the total line "cpu " and other lines are not ours.
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    char* end = nullptr;
    const long number = std::strtol(line.c_str() + 3, &end, 10);
    if (end == nullptr || (*end != ' ' && *end != '\t') || number < 0 || number > 1000000) continue;
    std::vector<uint64_t> columns;
    const char* p = end;
    while (columns.size() < 8) {
      while (*p == ' ' || *p == '\t') ++p;
      if (*p < '0' || *p > '9') break;
      columns.push_back(std::strtoull(p, &end, 10));
      p = end;
    }
    if (columns.size() < kMinColumns) continue;
    columns.resize(8, 0);
    ProcessorTimes times;
    times.idle = columns[kIdle] + columns[kIowait];
    times.kernel = columns[kSystem] + columns[kIrq] + columns[kSoftirq] + columns[kSteal] + times.idle;
    times.user = columns[kUser] + columns[kNice];
    sample[static_cast<int>(number)] = times;
  }
  return sample;
}

double CpuLoad::sample() {
  Sample now = parse(source_());
  if (now.empty()) return -1;

  double result = -1;
  if (hasPrevious_) {
    double sum = 0;
    int counted = 0;
    for (const auto& [number, times] : now) {
      const auto before = previous_.find(number);
      if (before == previous_.end()) continue;
      const uint64_t totalNow = times.kernel + times.user;
      const uint64_t totalBefore = before->second.kernel + before->second.user;
      // Counters that went back (a processor reset by hot-plugging) say nothing about
      // the interval; unsigned differences would read as a huge load.
      if (totalNow <= totalBefore) continue;
      const uint64_t t = totalNow - totalBefore;
      // iowait may decrease on some kernels: keep idle within [0, t].
      uint64_t idleDelta = times.idle > before->second.idle ? times.idle - before->second.idle : 0;
      if (idleDelta > t) idleDelta = t;
      const uint64_t busy = t - idleDelta;
      sum += static_cast<double>(busy) * 100.0 / static_cast<double>(t);
      ++counted;
    }
    if (counted > 0) result = sum / counted;
  }
  previous_ = std::move(now);
  hasPrevious_ = true;
  return result;
}

double CpuLoad::roundPercent(double x) {
  if (x < 0) return -1;
  if (x > 100) x = 100;
  return std::round(x * 100) / 100;
}

ProcessMonitor::ProcessMonitor(CpuLoad::Source source) : cpuLoad_(std::move(source)) {}

ProcessMonitor::~ProcessMonitor() { stop(); }

void ProcessMonitor::start() {
  if (running_.load()) return;
  wake_.reset();
  running_.store(true);
  thread_ = std::thread(&ProcessMonitor::threadBody, this);
}

void ProcessMonitor::stop() {
  running_.store(false);
  wake_.notify();
  if (thread_.joinable()) thread_.join();
}

void ProcessMonitor::update() {
  const double x = cpuLoad_.sample();
  if (std::isnan(x) || std::isinf(x) || x < 0) return;
  const double r = CpuLoad::roundPercent(x);
  currentLoad_.store(r);
  if (!hasSmoothed_) {
    smoothedLoad_.store(r);
    hasSmoothed_ = true;
    return;
  }
  const double w = 1.0 - kSmoothingKeep;
  smoothedLoad_.store(CpuLoad::roundPercent(kSmoothingKeep * smoothedLoad_.load() + w * r));
}

void ProcessMonitor::threadBody() {
  Platform::setThreadName("processMonitor");
  // The first reading only gives the counters to compare the next one with.
  update();
  wake_.waitFor(kFirstReadingGapMs);
  for (int cycle = 0; running_.load(); ++cycle) {
    update();
    wake_.waitFor(cycle < kEarlyCycles ? kEarlyIntervalMs : kSettledIntervalMs);
  }
}

}  // namespace Sys
