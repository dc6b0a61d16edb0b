/*
 * Checks parseHttpRequest, which splits raw request text into a method, URI, version, header map
 * and body. It also checks the hasHeader and isValidWebSocketUpgrade queries on the parsed result.
 * Header names are stored in lower case, so every lookup here uses lower-case keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared/UtilsProcess.h"

namespace {

using Headers = std::map<std::string, std::string>;

TEST(UtilsHttpRequest, ParsesRequestLineHeadersAndBody) {
  struct Case {
    const char* name;
    std::string request;
    std::string method, uri, version;
    Headers headers;
    std::string body;
  };
  // The request line is cut at '\n' only, so a CRLF request keeps '\r' at the end of version, and
  // everything after the URI, extra words included, lands in version. Header names and values are
  // trimmed, and a value runs from the first colon. A later duplicate wins and a line without a
  // colon is dropped. With no line feed at all, the whole text is the request line.
  const Case cases[] = {
      {"websocket upgrade",
       "GET /zt HTTP/1.1\r\nHost: r1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       "GET", "/zt", "HTTP/1.1\r",
       {{"host", "r1"}, {"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"}}, ""},
      {"body after blank line",
       "POST /x HTTP/1.0\nContent-Type: text/plain\n\nline1\nline2", "POST", "/x", "HTTP/1.0",
       {{"content-type", "text/plain"}}, "line1\nline2"},
      {"one extra CR LF before body removed", "PUT / HTTP/1.1\r\n\r\n\r\nbody", "PUT", "/", "HTTP/1.1\r", {},
       "body"},
      {"names lower case, values trimmed, later line wins, no colon ignored",
       "GET / HTTP/1.1\r\n  X-Key :\t v1 \r\nno colon here\r\nx-key: v2:with:colons\r\nEmpty:\r\n\r\n", "GET",
       "/", "HTTP/1.1\r", {{"x-key", "v2:with:colons"}, {"empty", ""}}, ""},
      {"no line feed at all", "GET /only", "GET", "/only", "", {}, ""},
      {"headers without end", "GET / HTTP/1.1\r\nA: 1\r\nB: 2", "GET", "/", "HTTP/1.1\r",
       {{"a", "1"}, {"b", "2"}}, ""},
      {"extra words stay in version", "GET  /a   HTTP/1.1 extra\n", "GET", "/a", "HTTP/1.1 extra", {}, ""},
      {"empty", "", "", "", "", {}, ""},
  };
  for (const Case& c : cases) {
    const Utils::HttpRequest r = Utils::parseHttpRequest(c.request);
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.uri, c.uri) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
    EXPECT_EQ(r.headers, c.headers) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(UtilsHttpRequest, WebSocketUpgradeChecksInOrder) {
  struct Case {
    std::string headerLines;
    bool valid;
    const char* error;
  };
  // The checks run in a fixed order and the first failure names the error. Upgrade must equal
  // "websocket" exactly, then Connection must be present and contain Upgrade in any case, then
  // sec-websocket-key must exist. On success the error string keeps "unchanged".
  const Case cases[] = {
      {"Connection: Upgrade\r\nSec-WebSocket-Key: k\r\n", false, "Missing or invalid Upgrade header"},
      {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n", false,
       "Missing or invalid Upgrade header"},
      {"Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n", false, "Missing Connection header"},
      {"Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: k\r\n", false,
       "Connection header does not contain Upgrade"},
      {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n", false, "Missing sec-websocket-key header"},
      {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n", true,
       "unchanged"},
      {"upgrade: websocket\r\nCONNECTION: UPGRADE\r\nsec-websocket-key: k\r\n", true, "unchanged"},
  };
  for (const Case& c : cases) {
    const Utils::HttpRequest r = Utils::parseHttpRequest("GET /ws HTTP/1.1\r\n" + c.headerLines + "\r\n");
    std::string error = "unchanged";
    EXPECT_EQ(r.isValidWebSocketUpgrade(error), c.valid) << c.headerLines;
    EXPECT_EQ(error, c.error) << c.headerLines;
  }
}

TEST(UtilsHttpRequest, HasHeaderMatchesExactName) {
  const Utils::HttpRequest r = Utils::parseHttpRequest("GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n");
  // The lookup is exact, so the mixed-case name fails because stored names are lower case; null is
  // refused.
  EXPECT_TRUE(r.hasHeader("sec-websocket-key"));
  EXPECT_FALSE(r.hasHeader("Sec-WebSocket-Key"));
  EXPECT_FALSE(r.hasHeader("upgrade"));
  EXPECT_FALSE(r.hasHeader(nullptr));
  EXPECT_EQ(r.headers.at("sec-websocket-key"), "k");
}

}  // namespace
