#include "shared/ConsoleLogger.h"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "shared/Platform.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

struct LevelInfo {
  const char* letter;
  const char* taskName;
  const char* colourKey;  // ANSI sequence of the level's console colour
  const char* emoji;      // blank, code point(s), blank
  int syslogPriority;     // -1: never sent to syslog
};

constexpr LevelInfo kLevels[] = {
    {"F", "f", "\033[37;1;41m", " \U0001F494 ", LOG_ERR},
    {"E", "e", "\033[31;1m", " \u2764\uFE0F ", LOG_ERR},
    {"W", "w", "\033[33;1m", " \U0001F49B ", LOG_WARNING},
    {"I", "i", "\033[32;1m", " \U0001F49A ", LOG_INFO},
    {"D", "d", "\033[37m", " \U0001F499 ", -1},
};
constexpr const char* kColourReset = "\033[0m";
constexpr const char* kSubmitFailure = "Logger failed to submit the i/o task";
constexpr size_t kEnvBufferBytes = 1024;

// Writes every byte of the vectors, continuing after partial writes and waiting for
// a non-blocking descriptor to drain, so a frame is never cut in the middle. False on
// an error (the rest is dropped).
bool writeFully(int fd, iovec* vectors, int count) {
  while (count > 0) {
    ssize_t written = ::writev(fd, vectors, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd waitFor{fd, POLLOUT, 0};
        if (::poll(&waitFor, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= vectors->iov_len) {
      left -= vectors->iov_len;
      ++vectors;
      --count;
    }
    if (count > 0) {
      vectors->iov_base = static_cast<char*>(vectors->iov_base) + left;
      vectors->iov_len -= left;
    }
  }
  return true;
}

// Sets *out from a yes/no variable: 'Y' or 'y' first means on, any other first
// character off. False when the variable is unset, empty or too long.
bool readYesNo(const char* name, bool* out) {
  char value[kEnvBufferBytes];
  if (!Utils::getEnv(name, value, sizeof value) || value[0] == '\0') return false;
  *out = value[0] == 'Y' || value[0] == 'y';
  return true;
}

}  // namespace

ConsoleLogger::ConsoleLogger(const char* eventSourceName, int consoleFd)
    : sourceName_(eventSourceName != nullptr ? eventSourceName : ""),
      consoleFd_(consoleFd),
      lineBuffer_(std::make_unique<char[]>(kLineBufferBytes)) {
  setMaxLevel(kInfo);
  setSyslog(false);

  bool flag = true;
  if (readYesNo("OMBREL_LOG_USE_COLORS", &flag)) {
    useColors_.store(flag);
    colorsFromEnvironment_ = true;
  }
  if (readYesNo("OMBREL_LOG_USE_EMOJI", &flag)) useEmoji_.store(flag);
  char value[kEnvBufferBytes];
  if (Utils::getEnv("OMBREL_LOG_LEVEL", value, sizeof value) && value[0] != '\0') {
    const int32_t level = Utils::toInt(value, 0);
    if (static_cast<uint32_t>(level) <= static_cast<uint32_t>(kDebug)) setMaxLevel(level);
  }

  ::openlog(sourceName_.c_str(), LOG_PID, LOG_DAEMON);
}

ConsoleLogger::~ConsoleLogger() {
  executor_.setAccepting(false);
  while (executor_.isRunning() && !executor_.isIdle()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  executor_.stop();
  ::closelog();
}

#define ZT_CONSOLE_LOGGER_WRITE(level)      \
  va_list args;                             \
  va_start(args, format);                   \
  write(level, tag, format, args);          \
  va_end(args)

void ConsoleLogger::d(const char* tag, const char* format, ...) { ZT_CONSOLE_LOGGER_WRITE(kDebug); }
void ConsoleLogger::i(const char* tag, const char* format, ...) { ZT_CONSOLE_LOGGER_WRITE(kInfo); }
void ConsoleLogger::w(const char* tag, const char* format, ...) { ZT_CONSOLE_LOGGER_WRITE(kWarning); }
void ConsoleLogger::e(const char* tag, const char* format, ...) { ZT_CONSOLE_LOGGER_WRITE(kError); }
void ConsoleLogger::f(const char* tag, const char* format, ...) { ZT_CONSOLE_LOGGER_WRITE(kFatal); }

#undef ZT_CONSOLE_LOGGER_WRITE

void ConsoleLogger::disable() {
  ILogger::disable();
  // Wait out a caller still formatting; later callers see the flag under the mutex
  // and start nothing. The worker is stopped without the mutex, since a line the
  // worker logs itself would need it.
  { std::lock_guard<std::mutex> lock(outputMutex_); }
  executor_.stop();
}

void ConsoleLogger::flush() { std::lock_guard<std::mutex> lock(outputMutex_); }

void ConsoleLogger::write(int level, const char* tag, const char* format, va_list args) {
  if (!isLevelEnabled(level)) return;
  const LevelInfo& info = kLevels[level];

  char threadName[1024];
  Platform::getThreadName(threadName, sizeof threadName);
  const uint32_t threadId = Platform::currentThreadId();

  std::lock_guard<std::mutex> lock(outputMutex_);
  // Disabled while this caller waited: the worker has been stopped on purpose.
  if (!isEnabled()) return;
  // Read under the mutex, so time stamps follow the order of the lines.
  const int64_t nowMs = Utils::systemNowMs();
  const time_t seconds = static_cast<time_t>(nowMs / 1000);
  tm local{};
  ::localtime_r(&seconds, &local);
  char* buffer = lineBuffer_.get();
  int prefix = std::snprintf(buffer, kFormatLimit, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s%s: ",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(nowMs % 1000), Utils::getProcessId(), threadId,
                             threadName, info.letter, tag != nullptr ? tag : "", suffix_.c_str());
  // snprintf answers the length it wanted: a prefix longer than the buffer leaves
  // room only for the terminating NUL, never a negative size.
  size_t length = prefix < 0 ? 0 : std::min(static_cast<size_t>(prefix), kFormatLimit - 1);
  buffer[length] = '\0';
  const size_t room = kFormatLimit - length;
  if (room > 1) {
    const int message = std::vsnprintf(buffer + length, room, format, args);
    if (message > 0) length += std::min(static_cast<size_t>(message), room - 1);
  }
  std::string line(buffer, length);

  if (!executor_.isRunning()) {
    executor_.setName("logger");
    executor_.setMaxQueueSize(kQueueLimit);
    executor_.start(0);
  }
  const bool queued = executor_.submit(
      info.taskName, [this, level, line = std::move(line)] { output(level, line); }, TaskExecutor::kRefuseWhenFull,
      0, -1);
  if (!queued) {
    // Standard error, not the output descriptor: that one may be what is blocking,
    // and a line written from here would cut into a frame the worker is writing.
    writeConsoleLine(STDERR_FILENO, kError, kSubmitFailure, std::strlen(kSubmitFailure));
  }
}

bool ConsoleLogger::colorsFor(int fd) const {
  if (!useColors_.load(std::memory_order_relaxed)) return false;
  return colorsFromEnvironment_ || ::isatty(fd) == 1;
}

void ConsoleLogger::writeConsoleLine(int fd, int level, const char* text, size_t length) const {
  const LevelInfo& info = kLevels[level];
  char newline[] = "\n";
  if (colorsFor(fd)) {
    iovec parts[] = {{const_cast<char*>(info.colourKey), std::strlen(info.colourKey)},
                     {const_cast<char*>(text), length},
                     {const_cast<char*>(kColourReset), std::strlen(kColourReset)},
                     {newline, 1}};
    writeFully(fd, parts, 4);
  } else {
    const bool emoji = useEmoji_.load(std::memory_order_relaxed);
    iovec parts[] = {{const_cast<char*>(info.emoji), emoji ? std::strlen(info.emoji) : 0},
                     {const_cast<char*>(text), length},
                     {newline, 1}};
    writeFully(fd, parts, 3);
  }
}

void ConsoleLogger::output(int level, const std::string& line) {
  const int fd = getOutputFd();
  if (fd != -1) {
    char start = 0x02;
    char end = 0x03;
    iovec frame[] = {{&start, 1}, {const_cast<char*>(line.data()), line.size()}, {&end, 1}};
    // A pipe or socket cannot be synced (EINVAL); only a file is pushed to its device.
    if (writeFully(fd, frame, 3)) ::fsync(fd);
  } else {
    writeConsoleLine(consoleFd_, level, line.data(), line.size());
  }
  // Debugger output has no counterpart here; debug lines never go to syslog.
  if (getSyslog() && kLevels[level].syslogPriority >= 0) {
    ::syslog(kLevels[level].syslogPriority, "%s", line.c_str());
  }
}
