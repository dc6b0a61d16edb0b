/*
 * Queries the OS about the current process and machine: its id, whether a tracer is attached,
 * whether the effective user is root and how many hardware threads exist. It also lifts the
 * open-file soft limit to the hard limit and asks for the top priority for the calling thread. The
 * functions share no state.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "shared/UtilsProcess.h"

namespace Utils {

int getProcessId() { return static_cast<int>(::getpid()); }

bool isDebuggerPresent() {
  UniqueFile status(openFile("/proc/self/status", "r"));
  if (!status) return false;
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      long tracer = 0;
      // Only the first TracerPid line decides; a zero id or an unparsable value counts as no
      // tracer.
      return std::sscanf(line + 10, "%ld", &tracer) == 1 && tracer != 0;
    }
  }
  return false;
}

bool isProcessElevated() { return ::geteuid() == 0; }

uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // When raising fails, the old soft limit is returned; zero means the limit could not even be
  // read.
  return static_cast<uint64_t>(limit.rlim_cur);
}

int hardwareConcurrency() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? -1 : static_cast<int>(count);
}

bool raiseThreadPriority() {
  // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread only.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, -20) == 0;
}

}  // namespace Utils
