#include "router/reports/StreamStatsExport.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "router/reports/RouteMapAndLinkGraph.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/ReplacingFile.h"
#include "shared/UtilsProcess.h"

namespace RouterReports {
namespace {
constexpr const char* kTag = "Zentrail";

// One CSV line of an entry. The stream key is the far end's text: a double quote in it
// is doubled and it is written whole (line ends and NULs included, inside its quotes),
// so no key can end its field early or add rows of its own.
std::string csvLine(unsigned long long timestamp, const StreamStatsEntry& entry) {
  std::string line = std::to_string(timestamp) + ",\"";
  for (char c : entry.id) {
    if (c == '"') line += '"';
    line += c;
  }
  line += "\"," + std::to_string(entry.rxBlobs) + "," + std::to_string(entry.rxBytes) + "," +
          std::to_string(entry.txBlobs) + "," + std::to_string(entry.txBytes) + "\n";
  return line;
}
}  // namespace

std::vector<StreamStatsEntry> takeStreamStatsSnapshot(RoutingMap& routing, bool resetCounters) {
  std::vector<uint16_t> tokens;
  tokens.reserve(routing.entryCount());
  for (const auto& [token, entry] : routing.entries()) tokens.push_back(token);
  std::sort(tokens.begin(), tokens.end());

  std::vector<StreamStatsEntry> entries;
  entries.reserve(tokens.size());
  for (uint16_t token : tokens) {
    RoutingMapEntry& entry = *routing.findEntry(token);
    if (entry.streamKey.empty()) continue;
    entries.push_back({entry.streamKey, entry.rxBlobs, entry.rxBytes, entry.txBlobs, entry.txBytes});
    if (resetCounters) {
      entry.rxBlobs = 0;
      entry.rxBytes = 0;
      entry.txBlobs = 0;
      entry.txBytes = 0;
    }
  }
  return entries;
}

nlohmann::json buildStreamStatsDocument(const std::vector<StreamStatsEntry>& entries, const std::string& id,
                                        const std::string& name, int64_t timestampMs) {
  nlohmann::json stats = nlohmann::json::array();
  for (const StreamStatsEntry& entry : entries) {
    stats.push_back({{"id", entry.id},
                     {"rxBlobs", entry.rxBlobs},
                     {"rxBytes", entry.rxBytes},
                     {"txBlobs", entry.txBlobs},
                     {"txBytes", entry.txBytes}});
  }
  return {{"entryCount", static_cast<uint64_t>(entries.size())},
          {"exportTimestampMs", static_cast<uint64_t>(std::max<int64_t>(timestampMs, 0))},
          {"id", id},
          {"name", name},
          {"streamStats", std::move(stats)},
          {"version", "1.0"}};
}

std::string streamStatsFileName(const std::string& pattern, uint32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%06u", number);
  return Utils::replaceAll(pattern, "${file_num}", digits);
}

bool writeStreamStatsFile(const std::string& fileName, int32_t format, const std::vector<StreamStatsEntry>& entries,
                          const std::string& id, const std::string& name, int64_t timestampMs) {
  // A reader of the file (a name without "${file_num}" is rewritten each time) sees the
  // previous export or this one whole, never a part of it.
  Utils::ReplacingFile file(fileName);
  if (!file) return false;
  bool ok = true;
  const auto timestamp = static_cast<unsigned long long>(std::max<int64_t>(timestampMs, 0));
  if (format == 0) {
    if (std::fputs("exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n", file.get()) < 0) {
      ZT_LOG_E(kTag, "failed to write CSV header to file");
      ok = false;
    }
    for (const StreamStatsEntry& entry : entries) {
      if (!ok) break;
      const std::string line = csvLine(timestamp, entry);
      if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) {
        ZT_LOG_E(kTag, "failed to write CSV stream stats entry to file");
        ok = false;
      }
    }
  } else if (format == 1) {
    const std::string text = dumpIndented(buildStreamStatsDocument(entries, id, name, timestampMs), 4);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      ZT_LOG_E(kTag, "failed to write JSON stream stats to file");
      ok = false;
    }
  } else {
    ZT_LOG_E(kTag, "unsupported export format: %d", format);
    ok = false;
  }
  // A full disk shows only when the buffered bytes are flushed; an export that failed
  // leaves the previous file as it was.
  if (ok && !file.commit()) ok = false;
  if (ok) {
    ZT_LOG_D(kTag, "successfully exported %zu stream stats entries to file: %s (format: %d)", entries.size(),
             fileName.c_str(), format);
  } else {
    ZT_LOG_E(kTag, "failed to export stream stats to file: %s", fileName.c_str());
  }
  return ok;
}

}  // namespace RouterReports
