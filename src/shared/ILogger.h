#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The process-wide logging interface. Callers test the level before building the
// arguments of a line (the ZT_LOG_* macros below do that), pass a short tag naming
// the component and a printf format; a message about one object starts with "{%p} ".
// A message never ends with a newline: the logger adds the line end.
//
// Any thread may call every member. The settings are atomics because the
// interactive console changes them while other threads log.
class ILogger {
 public:
  // Levels, lowest first: a line is written when its level is at or below maxLevel.
  enum Level : int { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

  ILogger() = default;
  ILogger(const ILogger&) = delete;
  ILogger& operator=(const ILogger&) = delete;
  virtual ~ILogger() = default;

  virtual bool isLevelEnabled(int level) const { return isEnabled() && getMaxLevel() >= level; }
  virtual void setMaxLevel(int level) { maxLevel_.store(level, std::memory_order_relaxed); }
  virtual int getMaxLevel() const { return maxLevel_.load(std::memory_order_relaxed); }
  virtual void setSyslog(bool on) { syslog_.store(on, std::memory_order_relaxed); }
  virtual bool getSyslog() const { return syslog_.load(std::memory_order_relaxed); }
  virtual void forceSyslogOff() {
    syslog_.store(false, std::memory_order_relaxed);
    syslogForcedOff_.store(true, std::memory_order_relaxed);
  }
  virtual bool isSyslogForcedOff() const { return syslogForcedOff_.load(std::memory_order_relaxed); }
  virtual void enable() { enabled_.store(true, std::memory_order_relaxed); }
  virtual void disable() { enabled_.store(false, std::memory_order_relaxed); }
  virtual bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  virtual void setOutputFd(int fd) { outputFd_.store(fd, std::memory_order_relaxed); }
  virtual int getOutputFd() const { return outputFd_.load(std::memory_order_relaxed); }

  virtual void d(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void i(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void w(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void e(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void f(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;

  // Returns once no caller is formatting a line; does not wait for queued output.
  virtual void flush() {}

 protected:
  // Printed right after the tag in every prefix; nothing sets it, so it prints as nothing.
  std::string suffix_;

 private:
  std::atomic<int> maxLevel_{kDebug};
  std::atomic<bool> syslog_{false};
  std::atomic<bool> syslogForcedOff_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<int> outputFd_{-1};
};

// Set by the process entry before anything else runs and deleted last; tests set it
// to a capturing logger. Null means nothing is logged.
extern ILogger* processLogger;

#define ZT_LOG_AT(level, method, tag, ...)                                        \
  do {                                                                            \
    ILogger* zt_log_ = processLogger;                                             \
    if (zt_log_ != nullptr && zt_log_->isLevelEnabled(level)) zt_log_->method(tag, __VA_ARGS__); \
  } while (0)

#define ZT_LOG_D(tag, ...) ZT_LOG_AT(ILogger::kDebug, d, tag, __VA_ARGS__)
#define ZT_LOG_I(tag, ...) ZT_LOG_AT(ILogger::kInfo, i, tag, __VA_ARGS__)
#define ZT_LOG_W(tag, ...) ZT_LOG_AT(ILogger::kWarning, w, tag, __VA_ARGS__)
#define ZT_LOG_E(tag, ...) ZT_LOG_AT(ILogger::kError, e, tag, __VA_ARGS__)
#define ZT_LOG_F(tag, ...) ZT_LOG_AT(ILogger::kFatal, f, tag, __VA_ARGS__)
