// Latency histogram in microseconds: exact below 1,024 us, then 512 sub-buckets per power
// of two (0.2 % resolution). One per worker thread, merged at the end; not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace LoadTool {

class LatencyHistogram {
 public:
  LatencyHistogram() : counts_(kLinear + 40 * kSub, 0) {}

  void record(std::uint64_t micros) {
    ++counts_[index(micros)];
    ++total_;
    if (micros > max_) max_ = micros;
  }

  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    if (other.max_ > max_) max_ = other.max_;
  }

  std::uint64_t total() const { return total_; }
  std::uint64_t max() const { return max_; }

  // The value at quantile q (0..1), in microseconds; 0 when empty.
  double quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return value(i);
    }
    return static_cast<double>(max_);
  }

 private:
  static constexpr std::size_t kLinear = 1024;
  static constexpr std::size_t kSub = 512;

  std::size_t index(std::uint64_t v) const {
    if (v < kLinear) return static_cast<std::size_t>(v);
    const int shift = (63 - std::countl_zero(v)) - 9;  // >= 1
    const std::size_t i = kLinear + static_cast<std::size_t>(shift - 1) * kSub + static_cast<std::size_t>((v >> shift) - kSub);
    return i < counts_.size() ? i : counts_.size() - 1;
  }

  static double value(std::size_t i) {
    if (i < kLinear) return static_cast<double>(i);
    const std::size_t k = i - kLinear;
    const int shift = static_cast<int>(k / kSub) + 1;
    const double low = static_cast<double>((kSub + k % kSub) << shift);
    return low + static_cast<double>(1ULL << shift) / 2;  // the middle of the bucket
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace LoadTool
