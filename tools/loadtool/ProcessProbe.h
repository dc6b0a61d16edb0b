// Reads a server process's cost from /proc: CPU time of all its threads, its write calls
// and context switches, its resident and peak resident memory, and its open descriptors.
// Every read answers nullopt when the process is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace LoadTool {

// user + system CPU seconds of the whole process (fields 14 and 15 of /proc/<pid>/stat).
inline std::optional<double> processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name may hold spaces; the fields after it are counted from its ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status in KiB, e.g. "VmRSS" or "VmHWM".
inline std::optional<std::uint64_t> processMemoryKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// Write-family system calls of the whole process ("syscw" of /proc/<pid>/io: write and
// writev, which is how TLS records reach a socket; sendto and sendmsg are not counted).
// Reading another process's io file needs the right to trace it (same user or root).
inline std::optional<std::uint64_t> processWriteCalls(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("syscw:", 0) == 0) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

struct ContextSwitches {
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
};

// Context switches summed over the threads alive now (/proc/<pid>/task/*/status): the
// process's own status file counts its main thread only. The server's threads live for
// its whole run, so the difference of two samples is the run's.
inline std::optional<ContextSwitches> processContextSwitches(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return std::nullopt;
  ContextSwitches sum;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum.voluntary += std::stoull(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) sum.involuntary += std::stoull(line.substr(27));
    }
  }
  return sum;
}

// Entries of /proc/<pid>/fd (the process must be ours or readable to us).
inline std::optional<int> processOpenDescriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace LoadTool
