#pragma once

// What every fuzz target shares: a logger that formats every line (so a hostile text
// reaching a format is read by the sanitizers) and then drops it, the process set-up
// done once, and a small cursor over the fuzzer's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/ILogger.h"

namespace Fuzz {

// Formats each line into a bounded scratch buffer and discards it (prints it to stderr
// when ZT_FUZZ_LOG is set).
class DiscardingLogger final : public ILogger {
 public:
  void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
};

// Installs the discarding logger, initialises libevent threading and the crypto
// toolkit. Idempotent; call from LLVMFuzzerInitialize or the first input.
void setUpProcess();

// A file of this process's own under /tmp named from `prefix` (e.g. "/tmp/zt-fuzz-config"),
// made once and removed at exit: for the readers and writers that take a path.
const std::string& scratchFile(const char* prefix);

// Reads the fuzzer's bytes front to back; past the end every read answers zero or
// empty, so a target never has to check lengths itself.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  // Up to `count` bytes, fewer at the end.
  std::string_view take(size_t count);
  // A text of up to `max` bytes, its length given by the next byte.
  std::string text(size_t max = 255);
  std::string_view rest() { return take(size_ - pos_); }
  const uint8_t* cursor() const { return data_ + pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Splits `length` bytes into reads whose sizes come from `seed` (1 .. 64 bytes when
// seed is odd, else one read of everything), calling `read(offset, count)` for each
// until it answers false.
template <typename F>
void forEachRead(size_t length, uint8_t seed, F read) {
  size_t offset = 0;
  uint32_t state = seed | 1u;
  while (offset < length) {
    size_t count = length - offset;
    if ((seed & 1) != 0) {
      state = state * 1103515245u + 12345u;
      count = std::min<size_t>(count, 1 + (state >> 16) % 64);
    }
    if (!read(offset, count)) return;
    offset += count;
  }
}

}  // namespace Fuzz
