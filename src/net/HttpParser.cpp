// The response parser is called again after every chunk the client receives, so it
// must never read past `length`, must tell "not there yet" from "never valid", and must
// not rescan a long header block on every byte: `previousLength` lets it look only for
// the end of the block until one can be there.

#include "net/HttpParser.h"

#include <cstring>

namespace HttpParser {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_|~`", c) != nullptr && c != 0;
}

// A byte that may not appear inside a line: controls other than tab, and DEL. Bytes
// from 0x80 upward are allowed.
bool isForbiddenInLine(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The cursor over the caller's bytes. Every step answers 0 on success, kMalformed or
// kIncomplete.
struct Cursor {
  const char* bytes;
  size_t length;
  size_t pos = 0;

  bool atEnd() const { return pos >= length; }
  char peek() const { return bytes[pos]; }

  // At a line end (CR LF or LF): consumes it. `found` tells whether one was there.
  int lineEnd(bool& found) {
    found = false;
    if (atEnd()) return kIncomplete;
    if (peek() == '\n') {
      ++pos;
      found = true;
    } else if (peek() == '\r') {
      if (pos + 1 >= length) return kIncomplete;
      if (bytes[pos + 1] != '\n') return kMalformed;
      pos += 2;
      found = true;
    }
    return 0;
  }

  // The rest of the line as [start, end) without trailing blanks and tabs; consumes
  // the line end.
  int restOfLine(const char*& start, size_t& valueLength) {
    const size_t first = pos;
    while (true) {
      if (atEnd()) return kIncomplete;
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '\r' || c == '\n') break;
      if (isForbiddenInLine(c)) return kMalformed;
      ++pos;
    }
    size_t last = pos;
    while (last > first && (bytes[last - 1] == ' ' || bytes[last - 1] == '\t')) --last;
    start = bytes + first;
    valueLength = last - first;
    bool found = false;
    return lineEnd(found);
  }

  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++pos;
  }
};

// Looks for two line ends in a row from 3 bytes before `previousLength`.
int findBlockEnd(const char* bytes, size_t length, size_t previousLength) {
  size_t i = previousLength < 3 ? 0 : previousLength - 3;
  int lineEnds = 0;
  while (i < length) {
    if (bytes[i] == '\r') {
      if (i + 1 >= length) return kIncomplete;
      if (bytes[i + 1] != '\n') return kMalformed;
      i += 2;
      if (++lineEnds == 2) return 0;
    } else if (bytes[i] == '\n') {
      ++i;
      if (++lineEnds == 2) return 0;
    } else {
      lineEnds = 0;
      ++i;
    }
  }
  return kIncomplete;
}

// Header lines from the cursor up to and including the empty line.
int parseHeaderLines(Cursor& cursor, Header* headers, size_t* headerCount) {
  const size_t capacity = *headerCount;
  size_t count = 0;
  while (true) {
    bool ended = false;
    if (int r = cursor.lineEnd(ended); r != 0) return r;
    if (ended) break;
    const char first = cursor.peek();
    if (count == capacity) return kMalformed;
    Header& header = headers[count];
    if ((first == ' ' || first == '\t') && count > 0) {
      cursor.skipBlanks();
      header.name = nullptr;
      header.nameLength = 0;
      if (int r = cursor.restOfLine(header.value, header.valueLength); r != 0) return r;
      ++count;
      continue;
    }
    const size_t nameStart = cursor.pos;
    while (true) {
      if (cursor.atEnd()) return kIncomplete;
      const char c = cursor.peek();
      if (c == ':') break;
      if (!isTokenChar(static_cast<unsigned char>(c))) return kMalformed;
      ++cursor.pos;
    }
    if (cursor.pos == nameStart) return kMalformed;
    header.name = cursor.bytes + nameStart;
    header.nameLength = cursor.pos - nameStart;
    ++cursor.pos;  // ':'
    cursor.skipBlanks();
    if (int r = cursor.restOfLine(header.value, header.valueLength); r != 0) return r;
    ++count;
  }
  *headerCount = count;
  return static_cast<int>(cursor.pos);
}

}  // namespace

int parseResponse(const char* bytes, size_t length, int* minorVersion, int* status, const char** reason,
                  size_t* reasonLength, Header* headers, size_t* headerCount, size_t previousLength) {
  if (previousLength != 0) {
    if (int r = findBlockEnd(bytes, length, previousLength); r != 0) return r;
  }
  if (length < 9) return kIncomplete;
  if (std::memcmp(bytes, "HTTP/1.", 7) != 0 || !isDigit(bytes[7])) return kMalformed;
  Cursor cursor{bytes, length, 8};
  *minorVersion = bytes[7] - '0';

  if (cursor.atEnd()) return kIncomplete;
  if (cursor.peek() != ' ') return kMalformed;
  cursor.skipBlanks();
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (cursor.atEnd()) return kIncomplete;
    if (!isDigit(cursor.peek())) return kMalformed;
    code = code * 10 + (cursor.peek() - '0');
    ++cursor.pos;
  }
  *status = code;

  if (cursor.atEnd()) return kIncomplete;
  const char after = cursor.peek();
  if (after == '\r' || after == '\n') {
    *reason = bytes + cursor.pos;
    *reasonLength = 0;
    bool ended = false;
    if (int r = cursor.lineEnd(ended); r != 0) return r;
  } else if (after == ' ') {
    cursor.skipBlanks();
    if (int r = cursor.restOfLine(*reason, *reasonLength); r != 0) return r;
  } else {
    return kMalformed;
  }
  return parseHeaderLines(cursor, headers, headerCount);
}

int parseHeaders(const char* bytes, size_t length, Header* headers, size_t* headerCount, size_t previousLength) {
  if (previousLength != 0) {
    if (int r = findBlockEnd(bytes, length, previousLength); r != 0) return r;
  }
  Cursor cursor{bytes, length, 0};
  return parseHeaderLines(cursor, headers, headerCount);
}

}  // namespace HttpParser

namespace {

// A run of decimal digits up to `end` (or the text's end) as a port: at most 65535,
// otherwise 0. Stops accumulating past the limit, so no run overflows.
int32_t decimalPort(const char* text, const char* end) {
  if (text == end || *text == '\0') return 0;
  int32_t value = 0;
  for (const char* p = text; p != end && *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 65535) return 0;
  }
  return value;
}

}  // namespace

int parseUrl(UrlParts& parts, char* text) {
  parts = UrlParts();
  if (text == nullptr) return -1;
  if (char* hash = std::strchr(text, '#')) {
    *hash = '\0';
    parts.fragment = hash + 1;
  }
  if (char* question = std::strchr(text, '?')) {
    *question = '\0';
    parts.query = question + 1;
  }
  if (text[0] == '/') {
    parts.path = text + 1;
    return 0;
  }
  char* colon = std::strchr(text, ':');
  if (colon == nullptr || colon == text || colon[1] != '/' || colon[2] != '/' || colon[3] == '\0') return -1;
  *colon = '\0';
  parts.scheme = text;
  char* host = colon + 3;
  if (char* slash = std::strchr(host, '/')) {
    *slash = '\0';
    parts.path = slash + 1;
  }
  if (char* at = std::strchr(host, '@')) {
    if (at == host) return -1;
    *at = '\0';
    char* separator = std::strchr(host, ':');
    if (separator == nullptr) return -1;
    *separator = '\0';
    parts.user = host;
    parts.password = separator + 1;
    host = at + 1;
  }
  if (*host == '\0' || *host == '[') return -1;
  if (char* portColon = std::strchr(host, ':')) {
    if (portColon[1] == '\0') return -1;
    parts.port = decimalPort(portColon + 1, nullptr);
    *portColon = '\0';
  }
  parts.host = host;
  return 0;
}
