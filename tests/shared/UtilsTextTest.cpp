/*
 * Table-driven checks of the text and number helpers in Utils: log clipping and escaping, line-end
 * conversion, splitting, replacing, name sanitizing, key=value lookup, duration wording, and
 * strict integer parsing. Each test runs a list of cases through one helper and streams the input
 * on failure, so a failing row can be found by its text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Utils.h"

namespace {

using Pieces = std::vector<std::string>;

// Text up to max bytes comes back unchanged. "..." is appended only when bytes were cut. The
// 30000-byte case checks the real cap, kMaxLoggedTextLength.
TEST(UtilsText, ClipForLogCutsLongTextOnly) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      {std::string(30000, 'x'), Utils::kMaxLoggedTextLength, std::string(Utils::kMaxLoggedTextLength, 'x') + "..."},
  };
  // The size is streamed instead of the text, because the long case would flood the failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(Utils::clipForLog(c.text, c.max), c.expected) << c.text.size();
}

// Foreign text must never start a log line of its own nor reach the terminal as a
// command, and what is shown must read back to one text only.
TEST(UtilsText, ClipForLogEscapesControlCharacters) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // Bytes below 0x20 and 0x7f become \xNN, except line feed, carriage return and tab, which get
  // their short forms. A backslash is doubled, so the shown text decodes back to exactly one
  // input.
  const Case cases[] = {
      {"id\n2026-12-13 00:00:00.000 [1/0x1-main] E/Zentrail: forged", 256,
       "id\\n2026-12-13 00:00:00.000 [1/0x1-main] E/Zentrail: forged"},
      {"a\rb\tc", 256, "a\\rb\\tc"},
      {"\x1b[2Jred\x7f", 256, "\\x1b[2Jred\\x7f"},
      {std::string("nul\0end", 7), 256, "nul\\x00end"},
      {"\x01\x1f \x20~", 256, "\\x01\\x1f  ~"},
      // A literal backslash-n stays apart from an escaped line feed.
      {"dir\\name\\n", 256, "dir\\\\name\\\\n"},
      // UTF-8 and other bytes from 0x80 up pass as they are.
      {"caf\xc3\xa9 \x80\xff", 256, "caf\xc3\xa9 \x80\xff"},
      // The cut counts the bytes received, before escaping.
      {"ab\ncd", 3, "ab\\n..."},
      {"\n\n\n", 3, "\\n\\n\\n"},
      {std::string(300, '\n'), Utils::kMaxLoggedTextLength, [] {
         // 300 line feeds are cut at kMaxLoggedTextLength input bytes. Each kept byte expands to
         // two output characters, followed by "...".
         std::string escaped;
         for (size_t i = 0; i < Utils::kMaxLoggedTextLength; ++i) escaped += "\\n";
         return escaped + "...";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::clipForLog(c.text, c.max), c.expected) << c.text;
}

// Only a CR directly followed by LF is changed. A lone CR, or LF then CR, stays, and "\r\r\n"
// gives "\r\n" because only the last pair matches.
TEST(UtilsText, CrlfToLf) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\r\n\r\nb", "a\n\nb"}, {"a\rb", "a\rb"}, {"\r\r\n", "\r\n"}, {"\n\r", "\n\r"}, {"", ""},
      {"x\r\n", "x\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    Utils::crlfToLf(text);
    EXPECT_EQ(text, c.out);
  }
}

// Any byte listed in delimiters separates pieces, and empty pieces are dropped. insertAtFront
// yields the pieces in reverse. The last case expects nothing after an embedded NUL: "a,b\0,c"
// gives a and b.
TEST(UtilsText, SplitDropsEmptyPieces) {
  struct Case {
    std::string text;
    const char* delimiters;
    bool insertAtFront;
    Pieces pieces;
  };
  const Case cases[] = {
      {",a,,b,", ",", false, {"a", "b"}},
      {"", ",", false, {}},
      {",,,", ",", false, {}},
      {"tag1 tag2,tag3;;\ttag4", " ,;\t", false, {"tag1", "tag2", "tag3", "tag4"}},
      {"a,b,c", ",", true, {"c", "b", "a"}},
      {"whole", ",", false, {"whole"}},
      {std::string("a,b\0,c", 6), ",", false, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::split(c.text, c.delimiters, c.insertAtFront), c.pieces) << c.text;
  }
}

// "aaa" with a replaced by aa gives six a's and does not loop, because the search resumes after
// each inserted text. An empty `from` leaves the text as it is.
TEST(UtilsText, ReplaceAllNeverSearchesInsertedText) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"cmd ${fn} > ${fn}.log", "${fn}", "/tmp/r.json", "cmd /tmp/r.json > /tmp/r.json.log"},
      {"abc", "b", "", "ac"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
      {"${id}${id}", "${id}", "${id}x", "${id}x${id}x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::replaceAll(c.text, c.from, c.to), c.out) << c.text;
  }
}

// Each byte outside the allowed characters becomes one '_'. The two-byte UTF-8 é gives two
// underscores, so "\x01\x7F\x80\xC3\xA9z" becomes five underscores and z. Letters, digits and - .
// _ { } pass in the cases shown; null gives "".
TEST(UtilsText, SanitizeNameReplacesUnsafeBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"my router/1;x", "my_router_1_x"},
      {"a,b\\c", "a_b_c"},
      {"\x01\x7F\x80\xC3\xA9z", "_____z"},
      {"plain-id.1_{x}", "plain-id.1_{x}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::sanitizeName(c.in), c.out);
  EXPECT_EQ(Utils::sanitizeName(nullptr), "");
}

// The key matches regardless of case, and spaces around '=' are allowed. An unquoted value stops
// at ',', ';' or whitespace. A quoted value may hold those, and an unclosed quote runs to the end.
// A key with no '=' is found with an empty value.
TEST(UtilsText, FindKeyValue) {
  struct Case {
    const char* text;
    const char* key;
    bool found;
    const char* value;  // "" when the answer is 0
  };
  const Case cases[] = {
      {"max-age=1800", "max-age", true, "1800"},
      {"no-cache, MAX-AGE = 60, public", "max-age", true, "60"},
      {"x='a b;c'", "x", true, "a b;c"},
      {"x=\"q, r\" tail", "x", true, "q, r"},
      {"x=\"unterminated", "x", true, "unterminated"},
      {"k=v;w", "k", true, "v"},
      {"k=v\tw", "k", true, "v"},
      {"max-age 1800", "max-age", true, ""},
      {"max-age=", "max-age", true, ""},
      {"max-age=   ", "max-age", true, ""},
      {"x='", "x", true, ""},
      {"public", "max-age", false, ""},
      {nullptr, "x", false, ""},
  };
  for (const Case& c : cases) {
    // out is filled with '#' so that any byte written past the value shows up.
    char out[32];
    std::memset(out, '#', sizeof out);
    // found starts as the opposite of the expected answer, so the check proves the function wrote
    // it.
    bool found = !c.found;
    const size_t n = Utils::findKeyValue(c.text, c.key, out, sizeof out, &found);
    EXPECT_EQ(found, c.found) << (c.text ? c.text : "(null)");
    EXPECT_EQ(std::string(out, n), c.value) << (c.text ? c.text : "(null)");
    // The function returns a length and writes no terminator, so out[n] must still be '#'.
    EXPECT_EQ(out[n], '#') << "no NUL or other byte is written after the value";
  }
}

// With outMax 3, "abcdef" yields only "abc" and out[3] stays untouched. A null found pointer is
// accepted.
TEST(UtilsText, FindKeyValueCopiesAtMostOutMax) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Utils::findKeyValue("k=abcdef", "k", out, 3, nullptr), 3u);
  EXPECT_EQ(std::string(out, 4), "abc#");
}

// A year counts as 365 days. Units that are zero are skipped: 31536000 + 7200 gives "1 year, 2
// hours", and 90061 = 86400 + 3600 + 60 + 1 gives one of each unit from day down. Zero gives "".
TEST(UtilsText, DurationText) {
  struct Case {
    uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {1, "1 second"},
      {2, "2 seconds"},
      {60, "1 minute"},
      {90061, "1 day, 1 hour, 1 minute, 1 second"},
      {1209600, "2 weeks"},
      {31536000 + 7200, "1 year, 2 hours"},
      {2 * 31536000ULL + 604800 + 2 * 86400 + 59, "2 years, 1 week, 2 days, 59 seconds"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::durationText(c.seconds), c.text) << c.seconds;
}

TEST(UtilsNumbers, ParseInt) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Leading whitespace and one sign are accepted. Trailing bytes, hex, and values outside int32
  // are rejected. On failure value must keep -99, which shows nothing was written.
  const Case cases[] = {
      {" 12", true, 12},         {"12 ", false, 0},        {"2147483647", true, 2147483647},
      {"2147483648", false, 0},  {"-2147483648", true, INT32_MIN}, {"-2147483649", false, 0},
      {"99999999999999999999", false, 0}, {"+7", true, 7}, {"-0", true, 0},
      {"", false, 0},            {"  ", false, 0},         {"abc", false, 0},
      {"0x10", false, 0},        {"12a", false, 0},        {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = -99;
    EXPECT_EQ(Utils::parseInt(c.text, &value), c.ok) << (c.text ? c.text : "(null)");
    EXPECT_EQ(value, c.ok ? c.value : -99) << (c.text ? c.text : "(null)");
  }
  // A null output pointer makes the parse fail even for valid text.
  EXPECT_FALSE(Utils::parseInt("5", nullptr));
  EXPECT_EQ(Utils::toInt("42", 5), 42);
  EXPECT_EQ(Utils::toInt("x", 5), 5);
  // 3000000000 is above INT32_MAX, so toInt returns the default of 5.
  EXPECT_EQ(Utils::toInt("3000000000", 5), 5);
  EXPECT_EQ(Utils::toInt(nullptr, -1), -1);
}

TEST(UtilsNumbers, ParseUnsigned) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // A minus sign is refused even in "-0", whereas strtoul would accept "-1" and wrap it. A lone
  // "+" or "+-5" also fails, and all leading whitespace kinds from \t to \r are skipped.
  const Case cases[] = {
      {" 7443", true, 7443},        {"-1", false, 0},   {"", false, 0},
      {"+5", true, 5},              {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
      {"99999999999999999999999", false, 0}, {" -0", false, 0}, {"12a", false, 0},
      {"\t\n\v\f\r8", true, 8},     {"+", false, 0},    {"8 ", false, 0},
      {"+-5", false, 0},            {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 99;
    EXPECT_EQ(Utils::parseUnsigned(c.text, &value), c.ok) << (c.text ? c.text : "(null)");
    EXPECT_EQ(value, c.ok ? c.value : 99u) << (c.text ? c.text : "(null)");
  }
  EXPECT_FALSE(Utils::parseUnsigned("5", nullptr));
}

}  // namespace
