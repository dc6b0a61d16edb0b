#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

class ILogger;

// The operator's console: one command line at a time from an input stream, after the
// initial commands given with -ic:. It starts and stops the router, asks it for its
// dumps, mutes and unmutes the log and runs shell commands. It returns on "q" or once a
// stop is requested.
//
// Threads: runs on the calling thread (the main thread in the daemon). The router
// commands only post tasks to the router, so their output comes later, interleaved with
// the prompt; "start" and "stop" call the router directly on this thread.

// What the console acts on: the router's operator entry points.
class IConsoleTarget {
 public:
  virtual ~IConsoleTarget() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void showStats() = 0;
  virtual void showConnections() = 0;
  virtual void showRouting() = 0;
  virtual void showConfiguration() = 0;
  virtual void showQueueFunctionCounts() = 0;
  virtual void devTest(int code) = 0;
};

// Everything the console touches outside itself, so tests drive it through streams.
struct ConsoleEnvironment {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  // The output is a terminal: "c" clears it with the terminal's escape sequence (on
  // anything else it writes nothing).
  bool outIsTerminal = false;
  // Pauses the console (the 2-second wait before the initial commands, idle waits).
  std::function<void(int64_t milliseconds)> sleepMs;
  // Runs a shell command and answers its status (system()); negative when it could not run.
  std::function<int(const std::string& command)> runShellCommand;
  // Polled before each prompt and after each command.
  std::function<bool()> stopRequested;
  // Muted and unmuted by "lm" and "lu"; may be null.
  ILogger* logger = nullptr;
  // May be null (no router): router commands then do nothing.
  IConsoleTarget* target = nullptr;
};

// The longest command: longer lines are discarded whole (with a warning), never cut.
constexpr size_t kMaxConsoleCommandLength = 1023;

// The console's loop. Once the input has ended the console stops prompting and waits
// for a stop request.
void runConsole(const ConsoleEnvironment& environment, std::vector<std::string> initialCommands);

// The daemon's console: standard input (read so that a stop request also ends a wait for
// a line), standard output, the process router, the process logger and system().
void runProcessConsole(const std::vector<std::string>& initialCommands);

// Reads a descriptor for an input stream, waiting at most 100 ms at a time so it can
// answer end of input once `stopRequested` says so, not only when the descriptor ends.
class StopAwareInputBuffer : public std::streambuf {
 public:
  StopAwareInputBuffer(int fd, std::function<bool()> stopRequested)
      : fd_(fd), stopRequested_(std::move(stopRequested)) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::function<bool()> stopRequested_;
  char buffer_[4096];
};
