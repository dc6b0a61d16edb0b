#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

// The process-wide logger. Callers format a line on their own thread (one at a time,
// into one shared buffer under the output mutex); the finished line is copied into
// a task for the logger's own executor "logger", whose worker writes it, in the
// order callers finished formatting, to:
//   - the console (standard output) with ANSI colours or emoji, or, when an output
//     descriptor is set, that descriptor as 0x02 <line> 0x03 without a line end;
//   - syslog(3) under the source name, when OS logging is on (debug lines are not
//     sent there).
// The worker starts with the first line and stops with disable or destruction.
//
// Lines are cut at 32,767 bytes. When 8,192 lines are already waiting, the new line
// is lost and "Logger failed to submit the i/o task" goes to standard error at once.
// Any thread may log; construction and destruction belong to the process entry.
class ConsoleLogger : public ILogger {
 public:
  static constexpr size_t kLineBufferBytes = 32769;
  static constexpr size_t kFormatLimit = 32768;  // a line holds at most kFormatLimit - 1 bytes
  static constexpr uint64_t kQueueLimit = 8192;

  // Reads OMBREL_LOG_USE_COLORS, OMBREL_LOG_USE_EMOJI and OMBREL_LOG_LEVEL. consoleFd
  // is where console lines go (standard output; tests pass a pipe).
  explicit ConsoleLogger(const char* eventSourceName, int consoleFd = STDOUT_FILENO);
  // Drops new lines, waits until the queued ones are written, then stops the worker.
  ~ConsoleLogger() override;

  void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  // Also stops the "logger" worker; a later enable lets the next line start it again.
  void disable() override;
  // Returns once no caller is formatting a line (queued lines may still be pending).
  void flush() override;

  bool getUseColors() const { return useColors_.load(std::memory_order_relaxed); }
  bool getUseEmoji() const { return useEmoji_.load(std::memory_order_relaxed); }

 private:
  void write(int level, const char* tag, const char* format, va_list args);
  // Console step and OS logging of one line, on the "logger" worker.
  void output(int level, const std::string& line);
  // One console line (colour or emoji, the text, a line end) to fd.
  void writeConsoleLine(int fd, int level, const char* text, size_t length) const;
  bool colorsFor(int fd) const;

  // Constant after construction.
  const std::string sourceName_;  // syslog keeps a pointer to it: it outlives closelog
  const int consoleFd_;
  bool colorsFromEnvironment_ = false;  // OMBREL_LOG_USE_COLORS decides, not the terminal
  std::atomic<bool> useColors_{true};
  std::atomic<bool> useEmoji_{false};

  std::mutex outputMutex_;                  // serialises formatting and the worker's start
  std::unique_ptr<char[]> lineBuffer_;      // guarded by outputMutex_
  TaskExecutor executor_;                   // "logger"
};
