// MD5 (RFC 1321) kept inside the program: the library refuses MD5 in FIPS mode, and
// the only use is a non-secret identifier, not a security function.
#include <array>
#include <cstring>

#include "shared/Crypto/Digester.h"
#include "shared/Utils.h"

namespace Crypto {

namespace {

// These are the 64 per-step additive constants of RFC 1321. Step i of processBlock adds kSine[i].
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// There are four rotation amounts per round, picked by round * 4 + i % 4. For example, step 17 is
// in round 1 and uses kShift[5] = 9.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Callers pass only values from kShift (4 to 23), so neither shift is by 0 or 32.
uint32_t rotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void processBlock(std::array<uint32_t, 4>& state, const uint8_t* block) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    // The block is read as sixteen little-endian 32-bit words, independent of the host's byte
    // order.
    words[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each round of 16 steps has its own mixing function and its own order of message words. For
    // example, step 20 is in round 1, where g = (5 * 20 + 1) % 16 = 5.
    const int round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The four registers rotate: the new b is computed and the others shift down one place.
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + rotateLeft(a + f + kSine[i] + words[g], kShift[round * 4 + i % 4]);
    a = next;
  }
  // The block's result is added into the running state, which carries into the next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::string md5Hex(const void* data, size_t length) {
  std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A null pointer is hashed as empty input, whatever length was given.
  if (bytes == nullptr) length = 0;
  size_t done = 0;
  // Whole 64-byte blocks are hashed straight from the input, and only the remainder is copied into
  // tail.
  for (; length - done >= 64; done += 64) processBlock(state, bytes + done);

  // The tail, the 0x80 marker, zero fill and the bit length fill one or two blocks.
  uint8_t tail[128] = {};
  const size_t rest = length - done;
  if (rest > 0) std::memcpy(tail, bytes + done, rest);
  tail[rest] = 0x80;
  // The 8-byte bit length must fit after the marker. With rest = 55, one block holds the marker at
  // 55 and the length at 56 to 63. With rest = 56, a second block is needed.
  const size_t tailLength = rest < 56 ? 64 : 128;
  const uint64_t bitLength = static_cast<uint64_t>(length) * 8;
  // The message length in bits is stored little-endian in the last 8 bytes of the padded tail.
  for (int i = 0; i < 8; ++i) tail[tailLength - 8 + i] = static_cast<uint8_t>(bitLength >> (8 * i));
  for (size_t offset = 0; offset < tailLength; offset += 64) processBlock(state, tail + offset);

  uint8_t digest[16];
  // Each state word is written out low byte first to form the 16-byte digest.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
  return Utils::toHex(digest, sizeof digest);
}

}  // namespace Crypto
