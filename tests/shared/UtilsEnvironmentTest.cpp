/*
 * Checks the environment helpers in Utils: copying a value into a caller's buffer, reading it as a
 * string with a default or as a boolean, and expanding $@{NAME} references. ScopedEnv sets or
 * unsets one variable when built and restores the earlier state when destroyed, so every row and
 * test leaves the process environment as it found it. The expansion tests also pin the two bounds,
 * kMaxExpansionPasses and kMaxExpandedLength, that end self-referring values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shared/Utils.h"

namespace {

// Sets (or unsets) one variable for the test's lifetime and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string before setenv runs, because the pointer getenv
    // returns may not survive a later change. The optional keeps an unset variable apart from one
    // set to an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Without copies, no two objects can restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(UtilsEnvironment, GetEnvCopiesValueWithNul) {
  ScopedEnv unset("ZT_UTILS_TEST_UNSET", nullptr);
  ScopedEnv set("ZT_UTILS_TEST_VALUE", "abc");
  char buffer[8];
  EXPECT_FALSE(Utils::getEnv("ZT_UTILS_TEST_UNSET", buffer, sizeof buffer));
  ASSERT_TRUE(Utils::getEnv("ZT_UTILS_TEST_VALUE", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "abc");
  // A three-character value needs four bytes, because the copy includes its NUL.
  ASSERT_TRUE(Utils::getEnv("ZT_UTILS_TEST_VALUE", buffer, 4));  // exactly fits with its NUL
  EXPECT_STREQ(buffer, "abc");
}

TEST(UtilsEnvironment, GetEnvNeverOverflowsShortBuffer) {
  ScopedEnv set("ZT_UTILS_TEST_LONG", std::string(600, 'v').c_str());
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  // When the buffer is too small, the call returns false and writes only buffer[0], as an empty
  // string; the '#' fill shows nothing else was touched.
  EXPECT_FALSE(Utils::getEnv("ZT_UTILS_TEST_LONG", buffer, 16));
  EXPECT_EQ(buffer[0], '\0');
  for (size_t i = 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
  EXPECT_FALSE(Utils::getEnv("ZT_UTILS_TEST_LONG", buffer, 0));
  EXPECT_FALSE(Utils::getEnv("ZT_UTILS_TEST_LONG", nullptr, 0));
}

TEST(UtilsEnvironment, GetEnvString) {
  ScopedEnv unset("ZT_UTILS_TEST_UNSET", nullptr);
  ScopedEnv empty("ZT_UTILS_TEST_EMPTY", "");
  ScopedEnv set("ZT_UTILS_TEST_VALUE", "v1");
  EXPECT_EQ(Utils::getEnvString("ZT_UTILS_TEST_UNSET", "dflt"), "dflt");
  EXPECT_EQ(Utils::getEnvString("ZT_UTILS_TEST_UNSET", nullptr), "");
  // A variable set to an empty value yields "", not the default; the default applies when the
  // variable is unset.
  EXPECT_EQ(Utils::getEnvString("ZT_UTILS_TEST_EMPTY", "dflt"), "");
  EXPECT_EQ(Utils::getEnvString("ZT_UTILS_TEST_VALUE", "dflt"), "v1");
}

TEST(UtilsEnvironment, GetEnvBoolReadsFirstCharacter) {
  struct Case {
    const char* value;  // null: unset
    bool defaultValue;
    bool result;
  };
  // Only the first character counts. 'y', 'Y', 't', 'T' and '1' give true, while 'n', 'N', 'f' and
  // '0' give false. An empty value is false even with a default of true, and " yes" is false
  // because nothing is trimmed.
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"yes", false, true}, {"N", true, false},
      {"0", true, false},    {"1", false, true},      {"True", false, true}, {"t", false, true},
      {"Y", false, true},    {"", true, false},       {"no", true, false},   {"false", true, false},
      {" yes", false, false},
  };
  for (const Case& c : cases) {
    // The object is built inside the loop, so each row's value is undone before the next row sets
    // its own.
    ScopedEnv env("ZT_UTILS_TEST_BOOL", c.value);
    EXPECT_EQ(Utils::getEnvBool("ZT_UTILS_TEST_BOOL", c.defaultValue), c.result)
        << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
  }
}

TEST(UtilsEnvironment, ExpandEnvironmentVariables) {
  ScopedEnv x("ZT_UTILS_X", "1");
  ScopedEnv outer("ZT_UTILS_OUTER", "<$@{ZT_UTILS_INNER}>");
  ScopedEnv inner("ZT_UTILS_INNER", "in");
  ScopedEnv unset("ZT_UTILS_UNSET", nullptr);
  struct Case {
    const char* text;
    const char* out;
  };
  // Unset names and the empty name $@{} expand to nothing. An unterminated reference and the plain
  // ${...} form stay as written. The OUTER row shows that references inside a value are expanded
  // too, and since this happens at call time, INNER being set after OUTER makes no difference.
  const Case cases[] = {
      {"a$@{ZT_UTILS_X}b$@{ZT_UTILS_X}", "a1b1"},
      {"a$@{ZT_UTILS_UNSET}b", "ab"},
      {"$@{ZT_UTILS_OUTER}", "<in>"},
      {"no references", "no references"},
      {"$@{ZT_UTILS_X", "$@{ZT_UTILS_X"},
      {"${ZT_UTILS_X}", "${ZT_UTILS_X}"},
      {"$@{}x", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::expandEnvironmentVariables(c.text), c.out) << c.text;
  EXPECT_EQ(Utils::expandEnvironmentVariables(nullptr), "");
}

// A 5000-character value comes through whole, so no fixed-size buffer cuts a value.
TEST(UtilsEnvironment, ExpandKeepsValuesLongerThan511Whole) {
  const std::string longValue(5000, 'L');
  ScopedEnv env("ZT_UTILS_LONG", longValue.c_str());
  EXPECT_EQ(Utils::expandEnvironmentVariables("[$@{ZT_UTILS_LONG}]"), "[" + longValue + "]");
}

TEST(UtilsEnvironment, ExpandSelfReferringVariableEnds) {
  {
    ScopedEnv self("ZT_UTILS_SELF", "x$@{ZT_UTILS_SELF}");
    const std::string out = Utils::expandEnvironmentVariables("$@{ZT_UTILS_SELF}");
    // Each pass turns the reference into "x" plus the same reference. With a bound of 3 passes,
    // the result would be "xxx$@{ZT_UTILS_SELF}".
    EXPECT_EQ(out, std::string(Utils::kMaxExpansionPasses, 'x') + "$@{ZT_UTILS_SELF}");
  }
  {
    // Doubles on every pass: the size bound ends it long before the pass bound would.
    ScopedEnv twice("ZT_UTILS_TWICE", "$@{ZT_UTILS_TWICE}$@{ZT_UTILS_TWICE}");
    const std::string out = Utils::expandEnvironmentVariables("$@{ZT_UTILS_TWICE}");
    EXPECT_LE(out.size(), Utils::kMaxExpandedLength);
    EXPECT_NE(out.find("$@{ZT_UTILS_TWICE}"), std::string::npos);
  }
  {
    // Two variables that refer to each other.
    ScopedEnv a("ZT_UTILS_PING", "$@{ZT_UTILS_PONG}");
    ScopedEnv b("ZT_UTILS_PONG", "$@{ZT_UTILS_PING}");
    const std::string out = Utils::expandEnvironmentVariables("$@{ZT_UTILS_PING}");
    // The reference swaps between the two names on each pass, so which one remains depends on
    // whether the pass count is odd or even; either is accepted.
    EXPECT_TRUE(out == "$@{ZT_UTILS_PING}" || out == "$@{ZT_UTILS_PONG}") << out;
  }
}

}  // namespace
