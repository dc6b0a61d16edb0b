#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text, encoding, number, environment and UUID helpers. They hold no state, allocate
// only their results, and may be called from any thread. Where a function takes a
// caller's buffer it never writes past the size it is given (or, for the hexadecimal
// decoders without a size, past the room their contract states).
namespace Utils {

// ---- Encodings (UtilsEncoding.cpp) ------------------------------------------------

// Base64, standard RFC 4648 alphabet, "=" padding, no line breaks.
std::string base64Encode(const void* data, size_t length);

// Two upper-case hexadecimal digits per byte, nothing between them.
std::string toHex(const void* data, size_t length);

// As toHex with separator between bytes; the NUL character means no separator.
std::string toHexWithSeparator(const void* data, size_t length, char separator);

// Replaces every byte by its bitwise complement, in place.
void invertBytes(uint8_t* data, size_t length);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t crc16Ccitt(const void* data, size_t length);

// ---- Hexadecimal text (UtilsEncoding.cpp) -----------------------------------------

// One or more pairs of hexadecimal digits, each optionally followed by one ':' when
// another pair follows, filling exactly length characters (a NUL may end the text
// early only where length ends). "AB", "ab:CDEF" are valid; "", "A", "AB:", ":AB",
// "AB::CD", "GG" are not.
bool isHexText(const char* text, size_t length);

// Decodes text accepted by isHexText into out and answers the number of bytes
// written (length / 2 for plain pairs); ':' separators are skipped. 0 when isHexText
// refuses the text, or when outMax is smaller than the decoded size (nothing is then
// written). Callers that pass no outMax must give out room for length / 2 bytes.
size_t hexToBytes(const char* text, size_t length, uint8_t* out, size_t outMax = SIZE_MAX);

// hexToBytes over the whole NUL-terminated text; 0 for null or empty text.
size_t hexTextToBytes(const char* text, uint8_t* out, size_t outMax = SIZE_MAX);

// ---- Texts (UtilsText.cpp) --------------------------------------------------------

// Text that came from the network, cut for a log line: at most maxLength bytes of it,
// then "..." when there was more. A peer or a datagram decides how long its text is;
// the log must not (one 30 KB string repeated would fill the disk). Nor how its lines
// read: each control character (below 0x20, and 0x7f) is written escaped ("\n", "\r",
// "\t", the others in hex as "\x1b"), so foreign text never starts a log line of its
// own or reaches the operator's terminal as a command; a backslash is doubled, so what
// is shown reads back to exactly what was sent.
inline constexpr size_t kMaxLoggedTextLength = 256;
std::string clipForLog(std::string_view text, size_t maxLength = kMaxLoggedTextLength);

// Every "\r\n" becomes "\n" in place; a lone '\r' stays.
void crlfToLf(std::string& text);

// Cuts text (up to its first NUL) at every character of delimiters, dropping empty
// pieces. Pieces are appended in order, or each inserted at the front when
// insertAtFront is true.
std::vector<std::string> split(const std::string& text, const char* delimiters, bool insertAtFront = false);

// Every occurrence of from replaced by to; an inserted text is never searched again.
// An empty from leaves text unchanged.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// Every "$@{NAME}" becomes the value of environment variable NAME (nothing when it is
// unset); the first reference left is found again from the start after each name is
// replaced everywhere, so references inside values expand in turn. The expansion
// stops after kMaxExpansionPasses names or when the result would grow past
// kMaxExpandedLength bytes, leaving any remaining references as they are: a variable
// that refers to itself therefore ends. Null gives "".
inline constexpr int kMaxExpansionPasses = 64;
inline constexpr size_t kMaxExpandedLength = 1 << 20;
std::string expandEnvironmentVariables(const char* text);

// Every byte outside 0x21..0x7E, and every ',', '/', ';' and '\', becomes '_'.
// Null gives "".
std::string sanitizeName(const char* text);

// Finds key in text ignoring ASCII case (*found tells whether it is there), then
// '=' with optional white space around it, then the value: quoted by '"' or '\''
// (blanks, ',' and ';' belong to it) or ending before white space, ',' or ';'.
// Copies at most outMax characters of the value into out, adds no NUL, and answers
// their number; 0 when there is no key, no '=' or no value. found may be null.
size_t findKeyValue(const char* text, const char* key, char* out, size_t outMax, bool* found);

// "1 day, 1 hour, 1 minute, 1 second": years of 365 days, weeks, days, hours,
// minutes, seconds; parts that are 0 left out; 0 gives "".
std::string durationText(uint64_t seconds);

// ---- Numbers (UtilsNumber.cpp) ----------------------------------------------------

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

// ---- Environment (UtilsEnvironment.cpp) -------------------------------------------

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

// ---- UUIDs (UtilsUuid.cpp) --------------------------------------------------------

// A new random (version 4) UUID from getrandom(2), formatted by formatUuid, e.g.
// "{1b4e28ba-2fa1-4d2b-883f-0016d3cca427}". The all-zero UUID when the kernel gives
// no randomness. Never uses OpenSSL's generator, since it runs before the FIPS
// provider is set up.
std::string newUuidText();

// "{" bytes 0-3 "-" 4-5 "-" 6-7 "-" 8-9 "-" 10-15 "}" in lower-case hexadecimal,
// bytes in memory order. Always true.
bool formatUuid(const uint8_t uuid[16], std::string& out);

}  // namespace Utils
