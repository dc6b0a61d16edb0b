/*
 * Parses decimal text into 32-bit integers, failing on any text that is not wholly one number in
 * range and leaving the output untouched on failure; toInt falls back to a given default.
 */
#include "shared/Utils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Utils {

bool parseInt(const char* text, int32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // strtol skips leading whitespace and accepts a sign; empty text, trailing characters such as
  // "12x" and overflow of long all fail here.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

int32_t toInt(const char* text, int32_t defaultValue) {
  int32_t value = 0;
  return parseInt(text, &value) ? value : defaultValue;
}

bool parseUnsigned(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p == '-') return false;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so "4294967296" fails on its last digit and value never grows past
    // one digit beyond the limit.
    if (value > UINT32_MAX) return false;
  }
  if (*p != '\0') return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace Utils
