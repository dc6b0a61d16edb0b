#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

class ILogger;

// Process facts, clocks, commands, small file operations and HTTP request parsing.
// Every function may be called from any thread; runCommand blocks its caller (never
// call it on "ztMainQ").
namespace Utils {

// ---- Clocks (UtilsTime.cpp) -------------------------------------------------------

// CLOCK_MONOTONIC in nanoseconds: task timing and round-trip measurement.
int64_t steadyNowNs();

// The same clock in milliseconds: intervals, time-outs, ages and rates. Never goes back.
int64_t steadyNowMs();

// Wall-clock (CLOCK_REALTIME) milliseconds since 1970-01-01 00:00 UTC; follows clock changes.
int64_t systemNowMs();

// Measures an interval on the steady clock. Not shared between threads.
class Stopwatch {
 public:
  Stopwatch();
  virtual ~Stopwatch() = default;

  // Records the stop time; later calls keep the first one.
  void end();
  // Nanoseconds from start to stop, or to now while running.
  uint64_t elapsedNs() const;
  uint64_t elapsedMs() const { return elapsedNs() / 1000000; }

  uint64_t start;  // steady-clock nanoseconds at creation
  uint64_t stop;   // 0 while running
  bool running;    // true until end()
};

// ---- Commands (UtilsProcess.cpp) --------------------------------------------------

// Runs commandLine with /bin/sh -c in a process group of its own, standard output and
// standard error on one pipe, standard input from /dev/null, no other descriptor of
// this process inherited, default signal dispositions. Answers everything the command
// wrote (up to the first NUL byte) once the shell has ended, or "" on failure. The
// command line is handed to the shell unchanged: callers quote and expand it.
//
// Failures, each logged as an error through logger/logTag (logger may be null):
//  - an empty (or blank) command line;
//  - the shell cannot be started (pipe or posix_spawn failure);
//  - the shell reports the command missing or not executable (status 127 or 126);
//  - timeoutMs passes: "command '%s' timed out"; the whole process group is killed
//    and the shell reaped before the call returns, so nothing keeps running;
//  - cancel (may be null) becomes true: the group is killed and reaped likewise, the
//    answer is "" and an info line is logged. The flag is polled every ~50 ms.
std::string runCommand(ILogger* logger, const char* logTag, const char* commandLine, uint64_t timeoutMs,
                       const std::atomic<bool>* cancel = nullptr);

// ---- Files (UtilsFile.cpp) --------------------------------------------------------

// The whole file read in binary mode, ending at its first NUL byte; "" when it cannot
// be opened or read in full.
std::string readFileToString(const char* path);

// fopen with the descriptor closed on exec (so commands never inherit it); a 't' in
// mode (text mode) is accepted and means nothing here. Null on failure or null
// arguments. The caller owns the result: closeFile it, or hold it in a UniqueFile.
FILE* openFile(const char* path, const char* mode);

// Closes a file that is not null.
void closeFile(FILE* file);

struct FileCloser {
  void operator()(FILE* file) const { closeFile(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The system-wide data folder, "/etc", followed by "/" and subPath when subPath is
// given (not null, not empty).
std::string getProgramDataPath(const char* subPath);

// ---- Process facts (UtilsProcessFacts.cpp) ----------------------------------------

// The process id (the log prefix prints it).
int getProcessId();

// A tracer (debugger) is attached: TracerPid in /proc/self/status is not 0.
bool isDebuggerPresent();

// The process runs with root's effective user id.
bool isProcessElevated();

// The number of hardware threads; -1 when the system reports 0.
int hardwareConcurrency();

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit. Answers the
// soft limit in force afterwards (RLIM_INFINITY as is; 0 when it cannot be read).
uint64_t raiseOpenFileLimit();

// Gives the calling thread the highest scheduling priority (nice -20) that plain
// time-sharing allows; never a real-time class. True when that succeeded.
bool raiseThreadPriority();

// ---- HTTP requests (UtilsHttpRequest.cpp) -----------------------------------------

// One parsed HTTP request. Header names are stored lower case; read a value by its
// lower-case name from headers.
struct HttpRequest {
  std::string method;
  std::string uri;
  std::string version;
  std::map<std::string, std::string> headers;
  std::string body;

  // headers holds exactly that (lower-case) name.
  bool hasHeader(const char* name) const;

  // Checks, in order: "upgrade" is exactly "websocket"; "connection" is present;
  // its value contains "upgrade" in any case; "sec-websocket-key" is present. On the
  // first failure error gets its message and the answer is false; error is left
  // unchanged on success.
  bool isValidWebSocketUpgrade(std::string& error) const;
};

// Request line (method, uri, the rest as version), header lines up to an empty
// line, the rest as body. Never fails: missing parts are left empty.
HttpRequest parseHttpRequest(const std::string& request);

}  // namespace Utils
