// The HTTP client's response parser and the SSDP header-block parser, fed the way the
// client feeds them: the buffer grows by reads and the parser runs again after each.
// A complete block must read the same whether or not the earlier length was given
// (the shortcut that skips rescanning must never change it).

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "net/HttpParser.h"

namespace {

constexpr size_t kMaxHeaders = 64;

struct Parsed {
  int result = 0;
  int minor = 0;
  int status = 0;
  size_t headerCount = 0;
};

Parsed parse(const std::string& buffer, size_t previous) {
  Parsed out;
  const char* reason = nullptr;
  size_t reasonLength = 0;
  HttpParser::Header headers[kMaxHeaders];
  out.headerCount = kMaxHeaders;
  out.result = HttpParser::parseResponse(buffer.data(), buffer.size(), &out.minor, &out.status, &reason,
                                         &reasonLength, headers, &out.headerCount, previous);
  if (out.result >= 0) {
    if (static_cast<size_t>(out.result) > buffer.size() || out.headerCount > kMaxHeaders) std::abort();
    if (reason == nullptr || reason < buffer.data() || reason + reasonLength > buffer.data() + buffer.size()) {
      std::abort();
    }
    for (size_t i = 0; i < out.headerCount; ++i) {
      const HttpParser::Header& h = headers[i];
      // Every part must lie inside the block the parser claimed.
      if (h.value == nullptr || h.value + h.valueLength > buffer.data() + out.result) std::abort();
      if (h.name != nullptr && h.name + h.nameLength > buffer.data() + out.result) std::abort();
    }
  } else {
    out.headerCount = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Input input(data, size);
  const uint8_t seed = input.byte();
  const std::string_view bytes = input.rest();

  std::string buffer;
  size_t previous = 0;
  Parsed last;
  Fuzz::forEachRead(bytes.size(), seed, [&](size_t offset, size_t count) {
    buffer.append(bytes.substr(offset, count));
    last = parse(buffer, previous);
    previous = buffer.size();
    return last.result == HttpParser::kIncomplete;
  });
  if (!buffer.empty()) {
    const Parsed whole = parse(buffer, 0);
    // Given the earlier length, the parser waits for the blank line before it looks at
    // the block, and refuses a bare CR on sight: a failure may show as the other kind
    // of failure. A complete block must read the same either way.
    if ((whole.result >= 0 || last.result >= 0) &&
        (whole.result != last.result || whole.status != last.status || whole.headerCount != last.headerCount)) {
      std::abort();
    }
  }

  // The same bytes as a header block alone (the SSDP reader's call).
  HttpParser::Header headers[kMaxHeaders];
  size_t count = kMaxHeaders;
  const int block = HttpParser::parseHeaders(reinterpret_cast<const char*>(bytes.data()), bytes.size(), headers,
                                             &count, 0);
  if (block >= 0 && (static_cast<size_t>(block) > bytes.size() || count > kMaxHeaders)) std::abort();
  return 0;
}
