/*
 * Turns log calls into lines of the form letter/tag: message for tests. The constructor installs
 * itself as processLogger at debug level and the destructor puts the previous logger back, so
 * nested loggers must end in reverse order. Every level method formats through add, which appends
 * under mutex_. The query methods copy or scan under the same lock, so a test can read while other
 * threads log.
 */
#include "support/CapturingLogger.h"

#include <cstdio>

CapturingLogger::CapturingLogger() : previous_(processLogger) {
  setMaxLevel(kDebug);
  processLogger = this;
}

CapturingLogger::~CapturingLogger() { processLogger = previous_; }

// A macro, because each variadic method must call va_start on its own `format` parameter.
#define ZT_CAPTURE(letter)           \
  va_list args;                      \
  va_start(args, format);            \
  add(letter, tag, format, args);    \
  va_end(args)

void CapturingLogger::d(const char* tag, const char* format, ...) { ZT_CAPTURE('D'); }
void CapturingLogger::i(const char* tag, const char* format, ...) { ZT_CAPTURE('I'); }
void CapturingLogger::w(const char* tag, const char* format, ...) { ZT_CAPTURE('W'); }
void CapturingLogger::e(const char* tag, const char* format, ...) { ZT_CAPTURE('E'); }
void CapturingLogger::f(const char* tag, const char* format, ...) { ZT_CAPTURE('F'); }

void CapturingLogger::add(char letter, const char* tag, const char* format, va_list args) {
  char body[8192];
  // vsnprintf cuts a message longer than 8191 bytes and always ends it with a NUL.
  std::vsnprintf(body, sizeof body, format, args);
  std::string line;
  line += letter;
  line += '/';
  line += tag;
  line += ": ";
  line += body;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CapturingLogger::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool CapturingLogger::contains(const std::string& text) const { return count(text) > 0; }

size_t CapturingLogger::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts matching lines, not occurrences: a line holding text twice adds one.
  for (const auto& line : lines_) n += line.find(text) != std::string::npos;
  return n;
}

size_t CapturingLogger::countLevel(char letter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Only the leading "X/" of a line counts, so a level letter later in a message is not matched.
  for (const auto& line : lines_) n += line.size() >= 2 && line[0] == letter && line[1] == '/';
  return n;
}

void CapturingLogger::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
