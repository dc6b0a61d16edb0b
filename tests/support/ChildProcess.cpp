/*
 * Starts a test's child program with standard output and error sent to one file and standard input
 * from /dev/null, then waits on it, signals it and sums up how it ended. start uses posix_spawn,
 * or startWithLimit when an open-files limit is set, which forks and sets the limit before exec.
 * pid_ and status_ hold the state: waitForExit and kill move the exit status into status_ and set
 * pid_ to -1. endSummary joins status_ with the first sanitizer or fatal line from the output
 * file.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "support/FreePorts.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace {
// The pointers point into the strings of texts, which must outlive the result. The trailing
// nullptr ends the array as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}
}  // namespace

// argv and environment are taken by value, so the strings behind the pointers live until the spawn
// is done.
bool ChildProcess::start(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment) {
  if (argv.empty()) return false;
  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp;
  if (environment) envp = pointersTo(*environment);
  // Clears the status of an earlier run so it is not reported for the new child.
  status_.reset();

  if (openFilesLimit_) return startWithLimit(args, environment ? envp.data() : environ);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is opened and truncated on the file, stderr is made a copy of it so both share one
  // offset, and stdin comes from /dev/null.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // pid_ -1 keeps signal, kill and waitForExit from acting on a child that never started.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::startWithLimit(std::vector<char*>& args, char** envp) {
  // posix_spawn cannot set a resource limit: fork, and in the child only calls that
  // are safe after fork in a threaded process, up to the exec.
  const int output = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) {
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
    return false;
  }
  // The limit is built before fork, so the child does no work but dup2, setrlimit and exec.
  const rlimit limit{static_cast<rlim_t>(*openFilesLimit_), static_cast<rlim_t>(*openFilesLimit_)};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Exit status 127 reports a failed setup or exec in the child. The parent cannot tell it apart
    // from the program's own exit 127.
    if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0 || ::dup2(input, STDIN_FILENO) < 0 ||
        ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  ::close(output);
  ::close(input);
  // If fork fails, pid_ is -1 and the call returns false.
  return pid_ > 0;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  waitUntil(
      [&] {
        int status = 0;
        // WNOHANG polls without blocking. Once reaped, pid_ is cleared so no later call waits on a
        // pid the system may have reused.
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = status;
          pid_ = -1;
        }
        // pid_ <= 0 also ends the wait for a child that was never started.
        return status_.has_value() || pid_ <= 0;
      },
      timeout);
  return status_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  // An exit ends the polling early, because a status held in the optional converts to true.
  waitUntil([&] { return output().find(text) != std::string::npos || waitForExit(std::chrono::milliseconds(0)); },
            timeout);
  // Checked again after the wait, since the wait ends both on a match and on exit.
  return output().find(text) != std::string::npos;
}

bool ChildProcess::signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait is used because SIGKILL cannot be caught, so the child will end.
  if (waitpid(pid_, &status, 0) == pid_) status_ = status;
  pid_ = -1;
}

std::string ChildProcess::output() const { return readWholeFile(outputPath_); }

std::string ChildProcess::endSummary() {
  // A child killed by kill() has no status kept; one never started has neither.
  if (pid_ > 0 && !waitForExit(std::chrono::milliseconds(0))) return "";
  // With no pid_ and no status, the child was never started or was reaped without a status.
  std::string summary = status_ ? describeExitStatus(status_) : "not running";
  const std::string log = output();
  std::string report = firstSanitizerLine(log);
  if (report.empty()) report = firstFatalLogLine(log);
  if (!report.empty()) summary += ", " + report;
  return summary;
}

// Decodes the POSIX wait status: a normal exit gives its code, a signal gives its number, and
// anything else is shown raw.
std::string describeExitStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

std::string firstSanitizerLine(const std::string& log) {
  // A report's headline names the sanitizer after "ERROR: " or "WARNING: "; lines such
  // as "AddressSanitizer:DEADLYSIGNAL" come before it and say less. UndefinedBehaviorSanitizer
  // heads its reports with the place and "runtime error:".
  std::string fallback;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    const bool headline = (line.find("ERROR: ") != std::string_view::npos ||
                           line.find("WARNING: ") != std::string_view::npos) &&
                          line.find("Sanitizer: ") != std::string_view::npos;
    if (headline || line.find(": runtime error: ") != std::string_view::npos) return std::string(line);
    // The first line naming a sanitizer is kept in case no headline or runtime error line follows.
    if (fallback.empty() && line.find("Sanitizer") != std::string_view::npos) fallback = line;
    start = end + 1;
  }
  return fallback;
}

std::string firstFatalLogLine(const std::string& log) {
  // A fatal line carries "F/" right after its bracketed field. The whole line around the first
  // such marker is returned.
  const size_t marker = log.find("] F/");
  if (marker == std::string::npos) return "";
  const size_t start = log.rfind('\n', marker);
  const size_t end = log.find('\n', marker);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, (end == std::string::npos ? log.size() : end) - from);
}

// Keeps the first 16 KiB and the last 48 KiB. A 100 KiB log loses the 36864 bytes between them,
// and the note gives that count.
std::string shortenedOutput(const std::string& log) {
  constexpr size_t kHead = 16 * 1024;
  constexpr size_t kTail = 48 * 1024;
  if (log.size() <= kHead + kTail) return log;
  return log.substr(0, kHead) + "\n[... " + std::to_string(log.size() - kHead - kTail) + " bytes left out ...]\n" +
         log.substr(log.size() - kTail);
}
