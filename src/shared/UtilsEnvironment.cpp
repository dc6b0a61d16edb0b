/*
 * Reads environment variables three ways: copied into a caller's buffer, as a string with a
 * fallback, or as a yes/no flag judged only by its first character.
 */
#include "shared/Utils.h"

#include <cstdlib>
#include <cstring>

namespace Utils {

bool getEnv(const char* name, char* buffer, size_t bufferSize) {
  if (name == nullptr) return false;
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const size_t length = std::strlen(value);
  // The value and its terminator must fit, so "abc" needs bufferSize of at least 4; when it does
  // not fit, a non-empty buffer is left holding "".
  if (buffer == nullptr || length >= bufferSize) {
    if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, value, length + 1);
  return true;
}

std::string getEnvString(const char* name, const char* defaultValue) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value != nullptr) return value;
  return defaultValue != nullptr ? defaultValue : "";
}

bool getEnvBool(const char* name, bool defaultValue) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  // The default goes through the same switch, and a variable that is set but empty reads false.
  if (value == nullptr) value = defaultValue ? "Y" : "N";
  switch (value[0]) {
    case 'T': case 't': case 'Y': case 'y': case '1': return true;
    default: return false;
  }
}

}  // namespace Utils
