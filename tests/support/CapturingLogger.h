#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ILogger.h"

// A logger for tests: keeps every formatted line ("E/Tag: message") in memory so a
// test can assert on the system's own log texts. Installs itself as processLogger
// for its lifetime and restores the previous one after. Every thread reads
// processLogger without a lock, so make it before the threads that log start and
// let it go after they end (a fixture member declared ahead of the router).
class CapturingLogger : public ILogger {
 public:
  CapturingLogger();
  ~CapturingLogger() override;

  void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  bool contains(const std::string& text) const;
  // How many captured lines contain `text`.
  size_t count(const std::string& text) const;
  // How many captured lines are of the level `letter` ('E' for errors). Not count("E/"):
  // that also matches a path such as "/tmp/pki-x1E/store" in the text of another line.
  size_t countLevel(char letter) const;
  void clear();

 private:
  void add(char letter, const char* tag, const char* format, va_list args);

  ILogger* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};
