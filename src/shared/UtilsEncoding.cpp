/*
 * Implements the encoding helpers declared in Utils.h: Base64 and upper-case hexadecimal encoding
 * of byte buffers, an in-place bitwise complement, a CRC-16, and checking and decoding of
 * hexadecimal text with optional ':' separators. Decoding always runs isHexText first, then counts
 * the output before writing, so a buffer that is too small is never touched. Null or empty input
 * gives an empty result or 0 instead of failing.
 */
#include "shared/Utils.h"

namespace Utils {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the digit's value 0..15, or -1 for any other character; the callers use the -1 to refuse
// text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string base64Encode(const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  std::string out;
  if (in == nullptr || length == 0) return out;
  // Each started group of three bytes becomes four characters, so a length of 4 reserves 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  const size_t rest = length - i;
  // A tail of one or two bytes is padded. For the single byte 0x4D, v is 0x4D0000, whose top
  // six-bit groups are 19 and 16, giving "TQ==". Two bytes get three characters and one '='.
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string toHex(const void* data, size_t length) { return toHexWithSeparator(data, length, '\0'); }

std::string toHexWithSeparator(const void* data, size_t length, char separator) {
  const auto* in = static_cast<const uint8_t*>(data);
  std::string out;
  if (in == nullptr || length == 0) return out;
  out.reserve(length * (separator != '\0' ? 3 : 2));
  for (size_t i = 0; i < length; ++i) {
    if (i > 0 && separator != '\0') out += separator;
    out += kHexDigits[in[i] >> 4];
    out += kHexDigits[in[i] & 0x0F];
  }
  return out;
}

void invertBytes(uint8_t* data, size_t length) {
  if (data == nullptr) return;
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(~data[i]);
}

uint16_t crc16Ccitt(const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint16_t crc = 0xFFFF;
  if (in == nullptr) return crc;
  for (size_t i = 0; i < length; ++i) {
    // Each byte enters the top eight bits. Eight shifts then divide by the polynomial, most
    // significant bit first.
    crc ^= static_cast<uint16_t>(in[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

bool isHexText(const char* text, size_t length) {
  if (length == 0 || text == nullptr || text[0] == '\0') return false;
  size_t pos = 0;
  for (;;) {
    // A NUL is accepted only exactly at length. "AB" with length 4 is refused because the NUL is
    // found at position 2.
    if (text[pos] == '\0') return pos == length;
    if (hexValue(text[pos]) < 0 || pos + 1 >= length || hexValue(text[pos + 1]) < 0) return false;
    pos += 2;
    if (pos >= length) return pos == length;
    // A ':' must be followed by another pair, so "AB:" and "AB::CD" fail here or on the next digit
    // check.
    if (text[pos] == ':') {
      ++pos;
      if (pos >= length || text[pos] == '\0') return false;
    }
  }
}

size_t hexToBytes(const char* text, size_t length, uint8_t* out, size_t outMax) {
  if (!isHexText(text, length) || out == nullptr) return 0;
  // Count first so that a short buffer is refused before anything is written.
  size_t count = 0;
  for (size_t pos = 0; pos < length && text[pos] != '\0';) {
    if (text[pos] == ':') { ++pos; continue; }
    ++count;
    pos += 2;
  }
  // Returning here, before the second pass, leaves out unchanged when outMax is too small.
  if (count > outMax) return 0;
  size_t written = 0;
  // The second pass needs no bounds check, because isHexText has already proven that count whole
  // pairs lie within length.
  for (size_t pos = 0; written < count;) {
    if (text[pos] == ':') { ++pos; continue; }
    out[written++] = static_cast<uint8_t>((hexValue(text[pos]) << 4) | hexValue(text[pos + 1]));
    pos += 2;
  }
  return written;
}

size_t hexTextToBytes(const char* text, uint8_t* out, size_t outMax) {
  if (text == nullptr || text[0] == '\0') return 0;
  return hexToBytes(text, std::char_traits<char>::length(text), out, outMax);
}

}  // namespace Utils
