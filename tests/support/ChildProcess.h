#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A program a test starts (the daemon, the load tool), with standard output and error in
// a file and standard input from /dev/null. Every wait is bounded; the destructor kills a
// child that still runs.
class ChildProcess {
 public:
  explicit ChildProcess(std::string outputPath) : outputPath_(std::move(outputPath)) {}
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. `environment` ("NAME=value" entries) replaces this
  // process's environment when given.
  bool start(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment = std::nullopt);
  // Children started from now on get this soft and hard limit of open files, set
  // before the program runs (so it cannot raise it).
  void setOpenFilesLimit(std::optional<uint64_t> limit) { openFilesLimit_ = limit; }

  // The wait status once the child has ended; nullopt when it still runs at the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Polls the output for `text` until the deadline or the child's end.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool signal(int number);
  // SIGKILL and reap; nothing when the child is not running.
  void kill();

  std::string output() const;
  pid_t pid() const { return pid_; }
  // For a failure message, once the child has ended by itself or been reaped: how it
  // ended and the first line a sanitizer wrote to its output ("exit code 66, WARNING:
  // ThreadSanitizer: data race (pid=4242)"), else the first fatal line it logged. ""
  // while it runs, so a message can always append it.
  std::string endSummary();

 private:
  bool startWithLimit(std::vector<char*>& args, char** envp);

  std::string outputPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<uint64_t> openFilesLimit_;
};

// A wait status as a failure message reads it ("exit code 0", "signal 6", "still running").
std::string describeExitStatus(const std::optional<int>& status);

// The first report line a sanitizer wrote to `log` ("WARNING: ThreadSanitizer: ...",
// "==42==ERROR: AddressSanitizer: ...", "file.cpp:7:3: runtime error: ..."), without its
// line end; "" when there is none.
std::string firstSanitizerLine(const std::string& log);

// The first fatal line the router logged ("... F/Zentrail: evconnlistener_new_bind() for
// port 20480 failed ..."), which says why a process that ended with exit code 1 would
// not start; "" when there is none.
std::string firstFatalLogLine(const std::string& log);

// A child's output for a failure message: a log that flooded is shown by its head and tail.
std::string shortenedOutput(const std::string& log);
