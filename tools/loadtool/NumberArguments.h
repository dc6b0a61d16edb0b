// Reads the numbers of a tool's command line: the whole text must be the number.
#pragma once

#include <cstdlib>
#include <string>

namespace LoadTool {

inline bool parseDouble(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// A whole number from 0 to `max`.
template <typename T>
bool parseInteger(const std::string& text, T& out, long long max) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace LoadTool
