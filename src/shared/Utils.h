#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Text, encoding, number, environment and UUID helpers. They hold no state, allocate
// only their results, and may be called from any thread. Where a function takes a
// caller's buffer it never writes past the size it is given.
namespace Utils {

// ---- Numbers ---------------------------------------------------------------------

// Decimal by strtol's rules (leading white space, optional sign). True only when at
// least one digit was used, the whole text was consumed and the value fits 32 bits.
// False for a null text or out (out is then left unchanged).
bool parseInt(const char* text, int32_t* out);

// parseInt's value, or defaultValue when the text is null or refused.
int32_t toInt(const char* text, int32_t defaultValue);

// Leading white space skipped; a '-' refuses the text; otherwise an unsigned decimal
// (optional '+') that uses at least one digit, ends at the end of the text and does
// not exceed 4,294,967,295. False for a null text or out.
bool parseUnsigned(const char* text, uint32_t* out);

// ---- Environment -----------------------------------------------------------------

// False when the variable is not set. Otherwise the value and its terminating NUL are
// copied into buffer and the answer is true. A value that does not fit in bufferSize
// bytes (NUL included) is refused rather than cut, since a shortened number or path
// would be silently wrong: the answer is false and buffer holds "" (when bufferSize
// is not 0). Never writes more than bufferSize bytes.
bool getEnv(const char* name, char* buffer, size_t bufferSize);

// The variable's value when set, else defaultValue ("" when that is null).
std::string getEnvString(const char* name, const char* defaultValue);

// The variable's value, or "Y"/"N" for the default when unset; true exactly when its
// first character is 'T', 't', 'Y', 'y' or '1' (so an empty value reads false).
bool getEnvBool(const char* name, bool defaultValue);

}  // namespace Utils
