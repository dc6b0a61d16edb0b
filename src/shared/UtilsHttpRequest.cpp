/*
 * Splits a raw HTTP request text into method, URI, version, headers and body, then checks a parsed
 * request for a WebSocket upgrade. parseHttpRequest stores header names lowercased, so hasHeader
 * and isValidWebSocketUpgrade look names up in lowercase. Lines may end in CRLF or in LF alone.
 */
#include <string>

#include "shared/UtilsProcess.h"

namespace Utils {

namespace {
constexpr const char* kTrimmed = " \t\r\n";

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isWordSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads one white-space separated word from line at pos, skipping white space before it.
std::string nextWord(const std::string& line, size_t& pos) {
  while (pos < line.size() && isWordSpace(line[pos])) ++pos;
  const size_t start = pos;
  while (pos < line.size() && !isWordSpace(line[pos])) ++pos;
  return line.substr(start, pos - start);
}
}  // namespace

HttpRequest parseHttpRequest(const std::string& request) {
  HttpRequest result;
  size_t lineEnd = request.find('\n');
  // Without any line break, npos makes the whole text the request line, and parsing stops after it
  // with headers and body left empty.
  const std::string requestLine = request.substr(0, lineEnd);
  size_t pos = 0;
  result.method = nextWord(requestLine, pos);
  result.uri = nextWord(requestLine, pos);
  // The version is the rest of the line after the URI, so it may hold more than one word.
  const size_t versionStart = requestLine.find_first_not_of(" \t\r\n", pos);
  if (versionStart != std::string::npos) result.version = requestLine.substr(versionStart);
  if (lineEnd == std::string::npos) return result;

  size_t next = lineEnd + 1;
  while (next < request.size()) {
    lineEnd = request.find('\n', next);
    std::string line = request.substr(next, lineEnd == std::string::npos ? std::string::npos : lineEnd - next);
    next = lineEnd == std::string::npos ? request.size() : lineEnd + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line, once its CR is dropped, ends the headers; next then points just past it.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A line without a colon is skipped rather than ending the headers.
    if (colon == std::string::npos) continue;
    // The name is trimmed and lowercased and the value is trimmed. A repeated header keeps its
    // last value: "Host: a" then "host: b" leaves headers["host"] == "b".
    result.headers[asciiLower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  size_t bodyStart = next;
  if (bodyStart < request.size() && request[bodyStart] == '\r') ++bodyStart;
  if (bodyStart < request.size() && request[bodyStart] == '\n') ++bodyStart;
  if (bodyStart < request.size()) result.body = request.substr(bodyStart);
  return result;
}

// Names must be passed in lowercase, as parseHttpRequest stores them.
bool HttpRequest::hasHeader(const char* name) const { return name != nullptr && headers.count(name) != 0; }

bool HttpRequest::isValidWebSocketUpgrade(std::string& error) const {
  const auto upgrade = headers.find("upgrade");
  // Upgrade must equal "websocket" exactly, while Connection below is lowercased and searched, so
  // "keep-alive, Upgrade" passes.
  if (upgrade == headers.end() || upgrade->second != "websocket") {
    error = "Missing or invalid Upgrade header";
    return false;
  }
  const auto connection = headers.find("connection");
  if (connection == headers.end()) {
    error = "Missing Connection header";
    return false;
  }
  if (asciiLower(connection->second).find("upgrade") == std::string::npos) {
    error = "Connection header does not contain Upgrade";
    return false;
  }
  if (!hasHeader("sec-websocket-key")) {
    error = "Missing sec-websocket-key header";
    return false;
  }
  return true;
}

}  // namespace Utils
