/*
 * Exercises HttpParser's response and header-block parsing and the free function parseUrl, mostly
 * through tables of cases. Every response case goes through the parse helper, which offers a
 * 64-entry header array, calls parseResponse and copies the reason out only on success. A result
 * is the length of the status line plus headers, kIncomplete when more bytes could still make it
 * valid, or kMalformed. Further tests check that header fields point into the caller's bytes, that
 * growing prefixes fed with the previous length stay incomplete until the empty line, and that the
 * header count works as a capacity on input.
 */
#include "net/HttpParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the response table; status, reason and headers are compared only when expected is a
// non-negative length, so failing rows leave them at their defaults.
struct ResponseCase {
  ResponseCase(const char* n, std::string b, int e, int s = 0, std::string r = "", size_t h = 0)
      : name(n), bytes(std::move(b)), expected(e), status(s), reason(std::move(r)), headers(h) {}
  const char* name;
  std::string bytes;
  int expected;  // length, kMalformed or kIncomplete
  int status;
  std::string reason;
  // Number of header entries reported; a continuation line counts as its own entry, as the
  // "continuation line" row expects 2.
  size_t headers;
};

// Builds count distinct lines "X-H0: v\r\n", "X-H1: v\r\n" and so on, used to fill the 64-entry
// capacity exactly and to go one past it.
std::string lines(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
  return text;
}

// count is set to the capacity of the freshly filled 64 entries before the call and holds the
// number used afterwards; previous passes through the length already examined by an earlier call.
int parse(const std::string& bytes, int& status, std::string& reason, size_t& count,
          std::vector<HttpParser::Header>& headers, size_t previous = 0) {
  int minor = -1;
  const char* reasonText = nullptr;
  size_t reasonLength = 0;
  headers.assign(64, HttpParser::Header());
  count = headers.size();
  const int result = HttpParser::parseResponse(bytes.data(), bytes.size(), &minor, &status, &reasonText,
                                               &reasonLength, headers.data(), &count, previous);
  // reasonText is read only on success, since a failing parse gives no reason to copy.
  if (result >= 0) reason.assign(reasonText, reasonLength);
  return result;
}

TEST(HttpParserTest, ResponseTable) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // Lengths are the size of the header block, e.g. "HTTP/1.0 404 Not Found\n" (23) + "A: b\n" (5)
  // + "\n" (1) = 29 with bare LF ends; the 65-line row overflows the 64 entries and is kMalformed,
  // not incomplete.
  const std::vector<ResponseCase> cases = {
      {"status line, one header, empty line", ok, static_cast<int>(ok.size()), 200, "OK", 1},
      {"without the final empty line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HttpParser::kIncomplete},
      {"bare LF line ends", "HTTP/1.0 404 Not Found\nA: b\n\n", 29, 404, "Not Found", 1},
      {"no reason", "HTTP/1.1 204\r\n\r\n", 16, 204, "", 0},
      {"blanks before the reason are dropped", "HTTP/1.1 302   Moved\r\n\r\n", 24, 302, "Moved", 0},
      {"reason glued to the status", "HTTP/1.1 200OK\r\n\r\n", HttpParser::kMalformed},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", HttpParser::kMalformed},
      {"not HTTP/1.x", "HTTP/2.0 200 OK\r\n\r\n", HttpParser::kMalformed},
      {"garbage", "\x16\x03\x01\x02\x05garbage bytes", HttpParser::kMalformed},
      {"fewer than 9 bytes", "HTTP/1.1", HttpParser::kIncomplete},
      {"cut inside the status", "HTTP/1.1 2", HttpParser::kIncomplete},
      {"cut inside a header", "HTTP/1.1 200 OK\r\nConte", HttpParser::kIncomplete},
      {"CR not followed by LF", "HTTP/1.1 200 OK\rX\n\n", HttpParser::kMalformed},
      {"blank inside a header name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", HttpParser::kMalformed},
      {"empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", HttpParser::kMalformed},
      {"control character in a value", std::string("HTTP/1.1 200 OK\r\nA: x\x01y\r\n\r\n"), HttpParser::kMalformed},
      {"bytes from 0x80 in a value", "HTTP/1.1 200 OK\r\nA: caf\xc3\xa9\r\n\r\n", 29, 200, "OK", 1},
      {"64 header lines fit", "HTTP/1.1 200 OK\r\n" + lines(64) + "\r\n",
       static_cast<int>(std::string("HTTP/1.1 200 OK\r\n" + lines(64) + "\r\n").size()), 200, "OK", 64},
      {"65 header lines do not", "HTTP/1.1 200 OK\r\n" + lines(65) + "\r\n", HttpParser::kMalformed},
      {"continuation line", "HTTP/1.1 200 OK\r\nA: one\r\n two\r\n\r\n", 33, 200, "OK", 2},
  };
  for (const ResponseCase& c : cases) {
    // Labels any failure with the row name, since every row runs inside this one test.
    SCOPED_TRACE(c.name);
    int status = 0;
    std::string reason;
    size_t count = 0;
    std::vector<HttpParser::Header> headers;
    const int result = parse(c.bytes, status, reason, count, headers);
    EXPECT_EQ(result, c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(count, c.headers);
    }
  }
}

TEST(HttpParserTest, HeaderValuesPointIntoTheBytesWithoutTrailingBlanks) {
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length:   42 \t\r\n folded\r\n\r\nbody";
  int status = 0;
  std::string reason;
  size_t count = 0;
  std::vector<HttpParser::Header> headers;
  // Parsing stops at the empty line, so the 4 body bytes lie outside the returned length.
  ASSERT_EQ(parse(bytes, status, reason, count, headers), static_cast<int>(bytes.size() - 4));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(headers[0].name, headers[0].nameLength), "Content-Length");
  // The blanks after the colon and the blank and tab after 42 are not part of the value.
  EXPECT_EQ(std::string(headers[0].value, headers[0].valueLength), "42");
  // A continuation line becomes its own entry with a null name; its value is "folded" without the
  // leading blank.
  EXPECT_EQ(headers[1].name, nullptr);
  EXPECT_EQ(std::string(headers[1].value, headers[1].valueLength), "folded");
}

// The client calls again after every chunk: each prefix is incomplete until the empty
// line has arrived, and the previous length only skips work, never changes the answer.
TEST(HttpParserTest, ResponseArrivingInPiecesIsIncompleteUntilTheBlockEnds) {
  const std::string bytes = "HTTP/1.1 200 OK\r\nA: b\r\nC: d\r\n\r\n";
  size_t previous = 0;
  // Every prefix from 1 byte up is parsed; only the whole 31-byte text (17 + 6 + 6 + 2) may
  // succeed.
  for (size_t length = 1; length <= bytes.size(); ++length) {
    int status = 0;
    std::string reason;
    size_t count = 0;
    std::vector<HttpParser::Header> headers;
    const int result = parse(bytes.substr(0, length), status, reason, count, headers, previous);
    if (length < bytes.size()) {
      EXPECT_EQ(result, HttpParser::kIncomplete) << length;
    } else {
      EXPECT_EQ(result, static_cast<int>(bytes.size()));
      EXPECT_EQ(count, 2u);
    }
    // The next call is told these bytes were already seen, as after a short read.
    previous = length;
  }
}

// parseHeaders takes a block with no status line; count is the array capacity on input and the
// number filled on output, so it is reset before each call.
TEST(HttpParserTest, HeaderBlockAlone) {
  const std::string bytes = "NT: urn:x\r\nLOCATION: http://h/x\r\n\r\n";
  HttpParser::Header headers[4];
  size_t count = 4;
  EXPECT_EQ(HttpParser::parseHeaders(bytes.data(), bytes.size(), headers, &count, 0), static_cast<int>(bytes.size()));
  EXPECT_EQ(count, 2u);
  count = 4;
  // Without its final CRLF the block is unterminated, hence incomplete.
  EXPECT_EQ(HttpParser::parseHeaders(bytes.data(), bytes.size() - 2, headers, &count, 0), HttpParser::kIncomplete);
  count = 1;
  // A capacity of 1 cannot hold the two headers, which is reported as malformed rather than
  // incomplete.
  EXPECT_EQ(HttpParser::parseHeaders(bytes.data(), bytes.size(), headers, &count, 0), HttpParser::kMalformed);
}

// Expected outcome of parseUrl; a null expected part must come back null, and port 0 is expected
// whenever no usable port is given.
struct UrlCase {
  UrlCase(const char* t, int r, const char* s = nullptr, const char* h = nullptr, int32_t p = 0,
          const char* pa = nullptr, const char* q = nullptr, const char* f = nullptr, const char* u = nullptr,
          const char* pw = nullptr)
      : text(t), result(r), scheme(s), host(h), port(p), path(pa), query(q), fragment(f), user(u), password(pw) {}
  const char* text;
  int result;
  const char* scheme;
  const char* host;
  int32_t port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* user;
  const char* password;
};

// A missing part fails through ASSERT_NE, which returns before EXPECT_STREQ could read a null
// pointer.
void expectPart(const char* name, const char* actual, const char* expected) {
  SCOPED_TRACE(name);
  if (expected == nullptr) {
    EXPECT_EQ(actual, nullptr);
  } else {
    ASSERT_NE(actual, nullptr);
    EXPECT_STREQ(actual, expected);
  }
}

TEST(HttpParserTest, UrlTable) {
  // Path and query come back without their leading '/' and '?'. A port over 65535, followed by
  // non-digits or too long for any integer still succeeds with port 0, while an empty port, a user
  // without a password, a missing scheme or host, and a bracketed host all give -1.
  const std::vector<UrlCase> cases = {
      {"https://h/x/y?z=1", 0, "https", "h", 0, "x/y", "z=1"},
      {"http://h:8080", 0, "http", "h", 8080},
      {"http://h:8443/a/b", 0, "http", "h", 8443, "a/b"},
      {"http://h:99999", 0, "http", "h", 0},
      // The same bounds with a path as without one.
      {"http://h:99999/a", 0, "http", "h", 0, "a"},
      {"http://h:65535/a", 0, "http", "h", 65535, "a"},
      {"http://h:65536/a", 0, "http", "h", 0, "a"},
      {"http://h:80x/a", 0, "http", "h", 0, "a"},
      {"http://h:99999999999999999999/a", 0, "http", "h", 0, "a"},
      {"http://h:99999999999999999999", 0, "http", "h", 0},
      {"http://h:/a", -1},
      {"http://h:", -1},
      {"HTTPS://Host.Example/p#frag", 0, "HTTPS", "Host.Example", 0, "p", nullptr, "frag"},
      {"http://user:secret@h:81/p", 0, "http", "h", 81, "p", nullptr, nullptr, "user", "secret"},
      {"http://user@h/p", -1},
      {"http://@h/p", -1},
      {"/x/y", 0, nullptr, nullptr, 0, "x/y"},
      {"http:/h", -1},
      {"://h", -1},
      {"http://", -1},
      {"http:///path", -1},
      {"h:80", -1},
      {"http://[::1]:8080/x", -1},
      {"http://[fe80::1]/x", -1},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The literal is copied into a std::string so parseUrl gets a writable buffer rather than the
    // literal itself.
    std::string text = c.text;
    UrlParts parts;
    const int result = parseUrl(parts, text.data());
    EXPECT_EQ(result, c.result);
    // Parts are compared only when both actual and expected results are success; a result mismatch
    // was already reported above.
    if (result != 0 || c.result != 0) continue;
    expectPart("scheme", parts.scheme, c.scheme);
    expectPart("host", parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    expectPart("path", parts.path, c.path);
    expectPart("query", parts.query, c.query);
    expectPart("fragment", parts.fragment, c.fragment);
    expectPart("user", parts.user, c.user);
    expectPart("password", parts.password, c.password);
  }
}

}  // namespace
