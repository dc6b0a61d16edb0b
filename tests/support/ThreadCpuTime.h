#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/FreePorts.h"

// CPU time (user and system) that the threads of process `pid` named `name` (such as the
// daemon's "ztMainQ") have used, from their /proc entries; nullopt when no such thread
// could be read. A bound on the work a task does: unlike its wall-clock time, a busy
// machine hardly changes it.
inline std::optional<std::chrono::milliseconds> threadCpuTime(pid_t pid, const std::string& name) {
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return std::nullopt;
  std::optional<std::chrono::milliseconds> total;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string comm = readWholeFile(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    // The fields after the name in parentheses: the state is the first, utime the twelfth.
    const std::string stat = readWholeFile(task.path().string() + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) continue;
    total = total.value_or(std::chrono::milliseconds(0)) +
            std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticksPerSecond));
  }
  return total;
}
