#pragma once

#include <cstddef>
#include <cstdint>

// Two small parsers that work in place on the caller's bytes and allocate nothing: the
// status line and header block of an HTTP/1.x response (the HTTP client calls it after
// every chunk it receives) and a header block alone (SSDP datagrams). Both tell an
// incomplete input (-2: read more and call again) apart from a malformed one (-1).
//
// Pure functions: any thread, no state.
namespace HttpParser {

inline constexpr int kMalformed = -1;
inline constexpr int kIncomplete = -2;

// One header line. The pointers point into the caller's bytes; a continuation line
// (one that starts with a blank or tab) has a null name and the line as its value.
struct Header {
  const char* name = nullptr;
  size_t nameLength = 0;
  const char* value = nullptr;
  size_t valueLength = 0;
};

// Reads "HTTP/1.<minor> <status> <reason>" and the header lines up to the empty line.
// `headerCount` holds the capacity of `headers` on entry and the number filled on
// success. `previousLength` is the buffer length at the previous call for the same
// message (0 on the first): parsing is skipped until a complete block can be there.
// Answers the length of the status line and header block, or kMalformed, or
// kIncomplete.
int parseResponse(const char* bytes, size_t length, int* minorVersion, int* status, const char** reason,
                  size_t* reasonLength, Header* headers, size_t* headerCount, size_t previousLength);

// The header lines alone, with the same results.
int parseHeaders(const char* bytes, size_t length, Header* headers, size_t* headerCount, size_t previousLength);

}  // namespace HttpParser

// The parts of a URL text. Each text points into the caller's text, which parseUrl
// changes in place by ending the parts with NUL characters; an absent part is null.
struct UrlParts {
  char* scheme = nullptr;
  char* user = nullptr;
  char* password = nullptr;
  char* host = nullptr;
  int32_t port = 0;  // 0 when absent or not a decimal number up to 65535
  char* path = nullptr;  // without its leading "/"
  char* query = nullptr;
  char* fragment = nullptr;
};

// Splits "scheme://[user:password@]host[:port][/path][?query][#fragment]", or a bare
// "/path". 0, or -1 when the text is no URL of that form. A bracketed IPv6 literal
// host is refused (-1): nothing here resolves or dials one.
int parseUrl(UrlParts& parts, char* text);
