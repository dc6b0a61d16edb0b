#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/RoutingMap.h"

// The stream statistics export: a snapshot of every stream's data counters, written to
// a numbered file (CSV or JSON) and uploaded as JSON.
namespace RouterReports {

struct StreamStatsEntry {
  std::string id;  // the stream key
  uint64_t rxBlobs = 0;
  uint64_t rxBytes = 0;
  uint64_t txBlobs = 0;
  uint64_t txBytes = 0;
};

// "ztMainQ": the counters of every routing entry with a stream key, in ascending token
// order; with `resetCounters` they are zeroed once taken.
std::vector<StreamStatsEntry> takeStreamStatsSnapshot(RoutingMap& routing, bool resetCounters);

// {"entryCount", "exportTimestampMs", "id", "name", "streamStats": [...], "version": "1.0"}.
nlohmann::json buildStreamStatsDocument(const std::vector<StreamStatsEntry>& entries, const std::string& id,
                                        const std::string& name, int64_t timestampMs);

// Every "${file_num}" of `pattern` replaced by `number` as six decimal digits.
std::string streamStatsFileName(const std::string& pattern, uint32_t number);

// Writes `fileName` in `format` (0 CSV, 1 JSON indented by 4), replacing it whole only
// once all of it is written, and logs the outcome; a file that cannot be created is
// skipped without a line. True when written.
bool writeStreamStatsFile(const std::string& fileName, int32_t format, const std::vector<StreamStatsEntry>& entries,
                          const std::string& id, const std::string& name, int64_t timestampMs);

}  // namespace RouterReports
