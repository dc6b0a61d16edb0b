/*
 * Checks the byte and text conversions in Utils: Base64, upper-case hex with an optional
 * separator, byte inversion, a 16-bit CRC, hex text checking and decoding, and UUID text in
 * braces. Most tests are table-driven. A local Case struct holds each input with its expected
 * answer, and a loop checks every row, streaming the input into the failure message so the failing
 * row is named. The decoding tests prefill their output with 0xEE, so any byte written beyond the
 * returned count is caught.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Utils.h"

namespace {

TEST(UtilsBase64, EncodesRfc4648Vectors) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Each three input bytes become four characters, and a short last group is padded with '=', so
  // one byte gives two characters plus "==". The std::string(ptr, n) rows keep a NUL inside the
  // input and reach the alphabet's last two symbols. For example, 0xFB 0xFF splits into the 6-bit
  // groups 62, 63 and 60, written '+', '/' and '8', followed by one '='.
  const Case cases[] = {
      {"", ""},           {"a", "YQ=="},         {"ab", "YWI="},         {"abc", "YWJj"},
      {"f", "Zg=="},      {"fo", "Zm8="},        {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
      {std::string("\xFB\xFF", 2), "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::base64Encode(c.in.data(), c.in.size()), c.out) << "input '" << c.in << "'";
  }
  // A null pointer with zero length must give an empty string.
  EXPECT_EQ(Utils::base64Encode(nullptr, 0), "");
}

TEST(UtilsHex, FormatsUpperCaseWithOptionalSeparator) {
  const uint8_t bytes[] = {0x0A, 0x1B, 0xFF, 0x00};
  struct Case {
    size_t length;
    char separator;
    const char* out;
  };
  // A '\0' separator means no separator at all. Otherwise it goes only between bytes, so four
  // bytes give 4*2+3 = 11 characters.
  const Case cases[] = {
      {2, ':', "0A:1B"}, {2, '\0', "0A1B"}, {4, ':', "0A:1B:FF:00"}, {1, ':', "0A"},
      {0, ':', ""},      {4, ' ', "0A 1B FF 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::toHexWithSeparator(bytes, c.length, c.separator), c.out);
  }
  EXPECT_EQ(Utils::toHex(bytes, 4), "0A1BFF00");
  EXPECT_EQ(Utils::toHex(bytes, 0), "");
}

TEST(UtilsHex, InvertBytesComplementsInPlace) {
  uint8_t bytes[] = {0x00, 0xFF, 0x0F, 0xA5};
  // Complement is its own inverse: 0xA5 becomes 0x5A and back again, so the second call restores
  // the array.
  Utils::invertBytes(bytes, sizeof bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xFF, 0x00, 0xF0, 0x5A}));
  Utils::invertBytes(bytes, sizeof bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x00, 0xFF, 0x0F, 0xA5}));
}

TEST(UtilsChecksum, Crc16CcittFalseVectors) {
  struct Case {
    const char* in;
    uint16_t crc;
  };
  // The empty row shows the answer is the starting value 0xFFFF when no byte is fed in.
  const Case cases[] = {{"123456789", 0x29B1}, {"", 0xFFFF}, {"A", 0xB915}};
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::crc16Ccitt(c.in, std::strlen(c.in)), c.crc) << c.in;
  }
}

TEST(UtilsHex, IsHexTextAcceptsPairsWithSingleSeparators) {
  struct Case {
    const char* text;
    size_t length;  // SIZE_MAX: the text's own length
    bool valid;
  };
  // Only ':' may separate, at most once, between whole pairs and never at either end. Pairs may
  // also run together and the case of the letters is free. An odd digit count or an empty text is
  // refused.
  const Case cases[] = {
      {"AB", SIZE_MAX, true},     {"ABCD", SIZE_MAX, true},  {"AB:CD", SIZE_MAX, true},
      {"ab:CDEF", SIZE_MAX, true}, {"0123456789abcdefABCDEF", SIZE_MAX, true},
      {"", SIZE_MAX, false},      {"A", SIZE_MAX, false},    {"ABC", SIZE_MAX, false},
      {"AB:", SIZE_MAX, false},   {":AB", SIZE_MAX, false},  {"AB::CD", SIZE_MAX, false},
      {"GG", SIZE_MAX, false},    {"A G", SIZE_MAX, false},  {"AB CD", SIZE_MAX, false},
      // The length given, not the NUL, bounds the walk; a NUL before it refuses the text.
      {"ABCD", 2, true},          {"AB", 3, false},          {"AB:CD", 3, false},
      {nullptr, 2, false},
  };
  for (const Case& c : cases) {
    // SIZE_MAX rows are measured with strlen; the null row always gives a length, so strlen never
    // sees null.
    const size_t length = c.length == SIZE_MAX ? std::strlen(c.text) : c.length;
    EXPECT_EQ(Utils::isHexText(c.text, length), c.valid) << (c.text ? c.text : "(null)") << " / " << length;
  }
}

TEST(UtilsHex, HexTextToBytesDecodesWholeText) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;  // empty: refused (answer 0)
  };
  // hexTextToBytes takes no length or output size, so the text's NUL ends it. An answer of 0 means
  // refused, as for the odd-length "0aF".
  const Case cases[] = {
      {"0aFF", {0x0A, 0xFF}}, {"0aF", {}}, {"", {}}, {nullptr, {}}, {"zz", {}},
      {"00112233", {0x00, 0x11, 0x22, 0x33}}, {"AB:CD", {0xAB, 0xCD}},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    const size_t n = Utils::hexTextToBytes(c.text, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << (c.text ? c.text : "(null)");
    // For refused rows n is 0, so even a valid leading pair such as "0a" must not have been
    // written.
    EXPECT_EQ(out[n], 0xEE) << "wrote past the decoded bytes";
  }
}

TEST(UtilsHex, HexToBytesRefusesShortBufferWithoutWriting) {
  uint8_t out[4];
  std::memset(out, 0xEE, sizeof out);
  // Six digits need three bytes. With room for only two, the call answers 0 and out[0] keeps 0xEE,
  // so the size is checked before any writing.
  EXPECT_EQ(Utils::hexToBytes("A1B2C3", 6, out, 2), 0u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(Utils::hexToBytes("A1B2C3", 6, out, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xEE}));
  // Only the given length is decoded.
  EXPECT_EQ(Utils::hexToBytes("A1B2C3", 4, out, 4), 2u);
}

TEST(UtilsUuid, FormatsBytesInMemoryOrderLowerCase) {
  uint8_t uuid[16];
  // i * 0x11 gives 0x00, 0x11 up to 0xFF, so each byte shows its own index twice. The expected
  // text then proves the bytes print in memory order with no group reordered, and "stale" must be
  // replaced rather than appended to.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i * 0x11);
  std::string text = "stale";
  EXPECT_TRUE(Utils::formatUuid(uuid, text));
  EXPECT_EQ(text, "{00112233-4455-6677-8899-aabbccddeeff}");
}

TEST(UtilsUuid, NewUuidIsRandomVersion4InBraces) {
  const std::string a = Utils::newUuidText();
  const std::string b = Utils::newUuidText();
  for (const std::string& u : {a, b}) {
    // 38 = 32 hex digits + 4 dashes + 2 braces. With the brace at index 0, the dashes fall at 9,
    // 14, 19 and 24.
    ASSERT_EQ(u.size(), 38u) << u;
    EXPECT_EQ(u.front(), '{');
    EXPECT_EQ(u.back(), '}');
    for (size_t i = 1; i < 37; ++i) {
      if (i == 9 || i == 14 || i == 19 || i == 24) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
      }
    }
    // Index 15 opens the third group, whose first digit is the version. Index 20 opens the fourth
    // group, whose first digit carries the variant bits 10, hence 8, 9, a or b.
    EXPECT_EQ(u[15], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[20]), std::string::npos) << u;
  }
  EXPECT_NE(a, b);
}

}  // namespace
