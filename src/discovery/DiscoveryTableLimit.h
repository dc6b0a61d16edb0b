#pragma once

#include <cstddef>
#include <cstdint>

// The bound of one table the discovery manager fills from what it hears. Whoever can
// send a datagram to its ports decides how many groups, services and assets it names,
// and nothing authenticates them, so without a bound spoofed traffic grows memory until
// the entries age out. A full table drops new entries (known ones are still refreshed)
// and says so at most once a minute, since a flood would otherwise fill the log instead.
//
// Not thread-safe: the manager calls it under its mutex, with its own clock.
class DiscoveryTableLimit {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr int64_t kWarningIntervalMs = 60 * 1000;

  // `table` names the table in the warning ("discovered-group"); `entries` what it holds
  // ("groups"). Both must outlive the limit (string literals).
  DiscoveryTableLimit(const char* table, const char* entries) : table_(table), entries_(entries) {}

  // True when a table holding `size` entries has room for a new one; otherwise the drop
  // is counted and warned about when the last warning is a minute old. `self` is the
  // manager, for the line's "{%p}".
  bool admits(size_t size, int64_t nowMs, const void* self);

 private:
  const char* table_;
  const char* entries_;
  bool warned_ = false;
  int64_t lastWarningMs_ = 0;
  uint64_t droppedSinceWarning_ = 0;
};
