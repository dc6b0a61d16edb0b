/*
 * Holds the helpers every fuzz target shares: a logger that formats each line into a 2048-byte
 * stack buffer and prints it only under ZT_FUZZ_LOG, a set-up done once per process, the reads of
 * the input cursor, and per-prefix scratch files removed at exit.
 */
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <unistd.h>

#include "shared/Crypto/CryptoInit.h"
#include "shared/Platform.h"

namespace Fuzz {

namespace {

// ZT_FUZZ_LOG=1 prints the lines too, to look into a finding.
const bool kPrint = std::getenv("ZT_FUZZ_LOG") != nullptr;

void format(const char* tag, const char* format, va_list args) {
  char line[2048];
  const int n = std::snprintf(line, sizeof line, "%s: ", tag);
  // A negative result or a tag that alone fills the buffer leaves nothing to format into, so the
  // line is dropped.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return;
  std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  if (kPrint) std::fprintf(stderr, "%s\n", line);
}

}  // namespace

#define ZT_FUZZ_DISCARD(method)                              \
  void DiscardingLogger::method(const char* tag, const char* fmt, ...) { \
    va_list args;                                            \
    va_start(args, fmt);                                     \
    format(tag, fmt, args);                                  \
    va_end(args);                                            \
  }
ZT_FUZZ_DISCARD(d)
ZT_FUZZ_DISCARD(i)
ZT_FUZZ_DISCARD(w)
ZT_FUZZ_DISCARD(e)
ZT_FUZZ_DISCARD(f)
#undef ZT_FUZZ_DISCARD

void setUpProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    static DiscardingLogger logger;
    processLogger = &logger;
    Platform::initialize();
    Crypto::initialize(nullptr, nullptr);
  });
}

std::string_view Input::take(size_t count) {
  // Clamping keeps pos_ at or below size_, so a read past the end gives an empty view instead of
  // reading beyond the data.
  count = std::min(count, size_ - pos_);
  std::string_view out(reinterpret_cast<const char*>(data_ + pos_), count);
  pos_ += count;
  return out;
}

// The length byte is capped by max: a byte of 200 with max 255 takes up to 200 bytes, and past the
// end it reads 0 and gives an empty text.
std::string Input::text(size_t max) { return std::string(take(std::min<size_t>(byte(), max))); }

const std::string& scratchFile(const char* prefix) {
  // One per prefix for the process's life; the fuzzer calls from one thread.
  static std::map<std::string, std::string> files;
  auto [it, added] = files.emplace(prefix, std::string());
  if (added) {
    std::string name = std::string(prefix) + "-XXXXXX";
    // mkstemp rewrites the XXXXXX in place and creates the file; only its name is kept, so the
    // descriptor is closed at once.
    const int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    close(fd);
    it->second = name;
    // The static makes one exit handler for all prefixes; it walks the map at exit, so files added
    // later are removed too.
    static const bool removedAtExit = std::atexit([] {
      for (const auto& entry : files) std::remove(entry.second.c_str());
    }) == 0;
    (void)removedAtExit;
  }
  return it->second;
}

}  // namespace Fuzz
