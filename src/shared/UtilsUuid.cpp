/*
 * Makes random version-4 identifiers from getrandom and writes 16 bytes as a braced, lower-case
 * 8-4-4-4-12 hex string of 38 characters.
 */
#include "shared/Utils.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace Utils {

std::string newUuidText() {
  uint8_t uuid[16] = {};
  size_t filled = 0;
  while (filled < sizeof uuid) {
    const ssize_t n = ::getrandom(uuid + filled, sizeof uuid - filled, 0);
    // Interrupted calls are retried; any other failure zeroes the bytes and skips the version
    // bits.
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(uuid, 0, sizeof uuid);
      break;
    }
    // A short read continues from where it stopped.
    filled += static_cast<size_t>(n);
  }
  if (filled == sizeof uuid) {
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  std::string text;
  if (!formatUuid(uuid, text)) return "";
  return text;
}

bool formatUuid(const uint8_t uuid[16], std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.clear();
  out.reserve(38);
  out += '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[uuid[i] >> 4];
    out += kDigits[uuid[i] & 0x0F];
  }
  out += '}';
  return true;
}

}  // namespace Utils
