/*
 * Text helpers for logging and parsing: escaping and clipping for logs, CRLF folding, splitting,
 * substitution of environment references, reducing text to a safe name, reading one key=value and
 * spelling out a duration. None keeps state, and the private helpers compare plain ASCII, so the
 * locale never changes a result.
 */
#include "shared/Utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Utils {

namespace {
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty key matches at the start, so text is returned rather than null.
const char* findIgnoringCase(const char* text, const char* key) {
  const size_t keyLength = std::strlen(key);
  for (const char* p = text; *p != '\0'; ++p) {
    size_t i = 0;
    while (i < keyLength && p[i] != '\0' && asciiLower(p[i]) == asciiLower(key[i])) ++i;
    if (i == keyLength) return p;
  }
  return keyLength == 0 ? text : nullptr;
}
}  // namespace

std::string clipForLog(std::string_view text, size_t maxLength) {
  const std::string_view kept = text.substr(0, maxLength);
  std::string clipped;
  clipped.reserve(kept.size() + 3);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII other than backslash passes through, and bytes of 0x80 and above are kept
    // unchanged. For example, "abcdef" clipped at 3 gives abc... and a byte 0x01 becomes \x01.
    if (byte >= 0x20 && byte != 0x7f && c != '\\') {
      clipped += c;
    } else if (c == '\n') {
      clipped += "\\n";
    } else if (c == '\r') {
      clipped += "\\r";
    } else if (c == '\t') {
      clipped += "\\t";
    } else if (c == '\\') {
      clipped += "\\\\";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      clipped += "\\x";
      clipped += kHex[byte >> 4];
      clipped += kHex[byte & 0x0f];
    }
  }
  if (text.size() > maxLength) clipped += "...";
  return clipped;
}

void crlfToLf(std::string& text) {
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    // A CR is dropped only when an LF follows, compacting in place: a\r\nb\r becomes a\nb\r.
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  text.resize(out);
}

std::vector<std::string> split(const std::string& text, const char* delimiters, bool insertAtFront) {
  std::vector<std::string> pieces;
  const char* p = text.c_str();
  const char* end = p + std::strlen(p);
  const char* delims = delimiters != nullptr ? delimiters : "";
  // Runs of delimiters are skipped whole, so no empty pieces come out. Null delimiters give the
  // whole text as one piece. Because the end comes from strlen, text after an embedded NUL is
  // ignored. With insertAtFront, "a,b,c" gives c, b, a.
  while (p < end) {
    const size_t skip = std::strspn(p, delims);
    p += skip;
    if (p >= end) break;
    const size_t length = std::strcspn(p, delims);
    if (insertAtFront) {
      pieces.insert(pieces.begin(), std::string(p, length));
    } else {
      pieces.emplace_back(p, length);
    }
    p += length;
  }
  return pieces;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so replacing a with aa is not rescanned and the
    // loop ends.
    pos += to.size();
  }
  return text;
}

std::string expandEnvironmentVariables(const char* text) {
  if (text == nullptr) return "";
  static constexpr char kMarker[] = "$@{";
  static constexpr size_t kMarkerLength = sizeof(kMarker) - 1;
  std::string result = text;
  // Each pass resolves one name and replaces every copy of that exact reference. References inside
  // values are picked up by later passes. An unset variable gives nothing, and an unclosed marker
  // stops expansion as the text stands.
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    const size_t start = result.find(kMarker);
    if (start == std::string::npos) break;
    const size_t close = result.find('}', start + kMarkerLength);
    if (close == std::string::npos) break;
    const std::string name = result.substr(start + kMarkerLength, close - start - kMarkerLength);
    const std::string reference = result.substr(start, close - start + 1);
    const char* found = std::getenv(name.c_str());
    const std::string value = found != nullptr ? found : "";
    // A value that refers to several other (or the same) names can double the text on
    // every pass; refuse a pass that would make it larger than any sane name or command.
    size_t occurrences = 0;
    for (size_t pos = result.find(reference); pos != std::string::npos;
         pos = result.find(reference, pos + reference.size())) {
      ++occurrences;
    }
    // Growth is occurrences times the size gain, tested by division so it cannot overflow. For
    // example, a 5-character reference seen 3 times with a 25-character value adds 60; when that
    // exceeds the room left, expansion stops with earlier passes kept.
    if (value.size() > reference.size() &&
        (value.size() - reference.size()) > (kMaxExpandedLength - result.size()) / occurrences) {
      break;
    }
    result = replaceAll(std::move(result), reference, value);
  }
  return result;
}

std::string sanitizeName(const char* text) {
  if (text == nullptr) return "";
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // For example, "router one/two" becomes router_one_two; the length never changes.
    if (byte < 0x21 || byte > 0x7E || c == ',' || c == '/' || c == ';' || c == '\\') c = '_';
  }
  return out;
}

size_t findKeyValue(const char* text, const char* key, char* out, size_t outMax, bool* found) {
  if (found != nullptr) *found = false;
  if (text == nullptr || key == nullptr) return 0;
  // Only the first case-insensitive match is tried, and found is set once it exists even if no
  // usable value follows.
  const char* p = findIgnoringCase(text, key);
  if (p == nullptr) return 0;
  if (found != nullptr) *found = true;
  p += std::strlen(key);
  while (isAsciiSpace(*p)) ++p;
  if (*p != '=') return 0;
  ++p;
  while (isAsciiSpace(*p)) ++p;
  if (*p == '\0') return 0;
  const char* valueStart = p;
  const char* valueEnd = p;
  // For key port in: Port = "8 1", x, the value is 8 1 and 3 is returned. The copy is clipped to
  // outMax and never NUL-terminated.
  if (*p == '"' || *p == '\'') {
    const char quote = *p;
    valueStart = p + 1;
    valueEnd = valueStart;
    while (*valueEnd != '\0' && *valueEnd != quote) ++valueEnd;
  } else {
    while (*valueEnd != '\0' && !isAsciiSpace(*valueEnd) && *valueEnd != ',' && *valueEnd != ';') ++valueEnd;
  }
  size_t length = static_cast<size_t>(valueEnd - valueStart);
  if (length > outMax) length = outMax;
  if (out == nullptr) return 0;
  std::memcpy(out, valueStart, length);
  return length;
}

std::string durationText(uint64_t seconds) {
  struct Unit {
    uint64_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {31536000, "year"}, {604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"},
  };
  std::string out;
  // Units are taken greedily, largest first, with zero units left out. For example, 90061 gives 1
  // day, 1 hour, 1 minute, 1 second, and 0 gives an empty string.
  for (const Unit& unit : kUnits) {
    const uint64_t count = seconds / unit.seconds;
    seconds %= unit.seconds;
    if (count == 0) continue;
    char part[64];
    std::snprintf(part, sizeof part, "%llu %s%s", static_cast<unsigned long long>(count), unit.name,
                  count == 1 ? "" : "s");
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace Utils
