#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"

extern char** environ;

// Logs through the caller's logger, which may differ from processLogger or be null.
#define ZT_CMD_LOG(logger, level, method, tag, ...)                                   \
  do {                                                                                \
    if ((logger) != nullptr && (logger)->isLevelEnabled(level)) (logger)->method(tag, __VA_ARGS__); \
  } while (0)

namespace Utils {

namespace {

constexpr int kPollSliceMs = 50;
constexpr size_t kReadChunk = 8192;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// Fills setup for a child whose standard output and error are writeFd, whose standard
// input is /dev/null, which inherits no other descriptor, leads a new process group and
// starts with default signal handling (this process ignores SIGPIPE). Answers 0 or an
// errno value.
int prepareSpawn(SpawnSetup& setup, int writeFd) {
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return rc;
  setup.actionsReady = true;
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, writeFd, STDOUT_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, writeFd, STDERR_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) != 0) {
    return rc;
  }
  rc = posix_spawnattr_init(&setup.attributes);
  if (rc != 0) return rc;
  setup.attributesReady = true;
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  if ((rc = posix_spawnattr_setflags(&setup.attributes,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&setup.attributes, 0)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&setup.attributes, &noSignals)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) != 0) {
    return rc;
  }
  return 0;
}

bool isBlank(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' && *p != '\f') return false;
  }
  return true;
}

// Kills the shell's whole process group and reaps the shell. SIGKILL cannot be caught,
// so the wait is short; anything the shell started in its group dies with it.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects the output; once a NUL byte arrives the text is complete and later bytes are
// still read (so the command never blocks on a full pipe) but dropped.
struct Output {
  std::string text;
  bool ended = false;  // a NUL was seen
  bool eof = false;    // every writer closed the pipe

  void append(const char* bytes, size_t n) {
    if (ended) return;
    const void* nul = std::memchr(bytes, '\0', n);
    if (nul != nullptr) {
      n = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
      ended = true;
    }
    text.append(bytes, n);
  }

  // Reads what is waiting now, without blocking.
  void drain(int fd) {
    char chunk[kReadChunk];
    while (!eof) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno != EINTR) {
        return;  // EAGAIN: nothing more for now
      }
    }
  }
};

std::string trimmedTail(const std::string& text) {
  const size_t last = text.find_last_not_of(" \t\r\n");
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

}  // namespace

std::string runCommand(ILogger* logger, const char* logTag, const char* commandLine, uint64_t timeoutMs,
                       const std::atomic<bool>* cancel) {
  const Stopwatch watch;
  const char* tag = logTag != nullptr ? logTag : "";
  if (commandLine == nullptr || isBlank(commandLine)) {
    ZT_CMD_LOG(logger, ILogger::kError, e, tag, "cannot run an empty command line");
    return "";
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ZT_CMD_LOG(logger, ILogger::kError, e, tag, "pipe2() failed with error %d (%s) for '%s'", err,
               std::strerror(err), commandLine);
    return "";
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnSetup setup;
  pid_t pid = -1;
  int rc = prepareSpawn(setup, writeEnd.get());
  if (rc == 0) {
    char shell[] = "sh";
    char dashC[] = "-c";
    std::string command = commandLine;
    char* argv[] = {shell, dashC, command.data(), nullptr};
    rc = posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv, environ);
  }
  if (rc != 0) {
    ZT_CMD_LOG(logger, ILogger::kError, e, tag, "posix_spawn() failed with error %d (%s) for '%s'", rc,
               std::strerror(rc), commandLine);
    return "";
  }
  // Only the child may hold the write end now, so end of file means it (and anything
  // it started with the pipe) is done writing.
  writeEnd.reset();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  Output output;
  int status = 0;
  for (;;) {
    pollfd pfd{output.eof ? -1 : readEnd.get(), POLLIN, 0};
    const int pollRc = ::poll(&pfd, 1, kPollSliceMs);
    if (pollRc < 0 && errno != EINTR) {
      // Not expected with a valid descriptor; keep the slices from spinning.
      ::usleep(kPollSliceMs * 1000);
    }
    output.drain(readEnd.get());

    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      output.drain(readEnd.get());  // what the shell wrote just before it ended
      break;
    }
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      killAndReap(pid);
      ZT_CMD_LOG(logger, ILogger::kInfo, i, tag, "command '%s' cancelled", commandLine);
      return "";
    }
    if (watch.elapsedMs() >= timeoutMs) {
      killAndReap(pid);
      ZT_CMD_LOG(logger, ILogger::kError, e, tag, "command '%s' timed out", commandLine);
      return "";
    }
  }

  // The shell answers 127 for a command it cannot find and 126 for one it cannot
  // execute: the command never started, which callers treat like a failed start.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126)) {
    ZT_CMD_LOG(logger, ILogger::kError, e, tag, "command '%s' could not be started (exit status %d): %s",
               commandLine, WEXITSTATUS(status), trimmedTail(output.text).c_str());
    return "";
  }
  return output.text;
}

}  // namespace Utils
