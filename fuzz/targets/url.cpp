// The URL splitter of the HTTP client and the upload poster: it cuts the caller's text
// in place, so every part it answers must lie inside that text and end there.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "net/HttpParser.h"

namespace {

void checkPart(const char* part, const std::vector<char>& text) {
  if (part == nullptr) return;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (part < begin || part >= end) std::abort();
  if (std::memchr(part, '\0', static_cast<size_t>(end - part)) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the bytes plus the NUL the callers' std::string gives, and no more, so a
  // read past the text is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  UrlParts parts;
  if (parseUrl(parts, text.data()) == 0) {
    for (const char* part : {parts.scheme, parts.user, parts.password, parts.host, parts.path, parts.query,
                             parts.fragment}) {
      checkPart(part, text);
    }
    if (parts.port < 0 || parts.port > 65535) std::abort();
  }
  return 0;
}
