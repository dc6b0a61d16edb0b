/*
 * Bounds one table at 4096 entries and rate-limits the warning that its drops are logged in.
 */
#include "discovery/DiscoveryTableLimit.h"

#include "shared/ILogger.h"

bool DiscoveryTableLimit::admits(size_t size, int64_t nowMs, const void* self) {
  // A drop is never counted while the table is below the bound.
  if (size < kMaxEntries) return true;
  ++droppedSinceWarning_;
  // Warns on the first drop, then at most once every 60 seconds. Example: the first drop logs a
  // count of 1; ten more drops within the minute stay silent; the next drop after the minute logs
  // 11, counting itself.
  if (warned_ && nowMs - lastWarningMs_ < kWarningIntervalMs) return false;
  ZT_LOG_W("DiscoveryManager", "{%p} %s table is full (%zu entries): new %s are dropped (%llu since the last warning)",
           self, table_, kMaxEntries, entries_, static_cast<unsigned long long>(droppedSinceWarning_));
  warned_ = true;
  lastWarningMs_ = nowMs;
  droppedSinceWarning_ = 0;
  return false;
}
