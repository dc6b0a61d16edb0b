/*
 * Tests the two-stage command-line parsing. The first pass scans the whole line for one action
 * (version, service install or removal). The second fills CommandLineOptions and the logger, and
 * prints the usage and stops at the first unknown option. Helpers build argv with a program name
 * in front and capture printed text through a temporary file, so each test checks the result, the
 * options and the output together.
 */
#include "app/CommandLineOptions.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CapturingLogger.h"

namespace {

// argv with the program name in front.
class Args {
 public:
  // Every string is stored before any pointer is taken, so the pointers stay valid; the name in
  // front makes argc one more than the arguments given.
  Args(std::initializer_list<std::string> args) : texts_(args) {
    texts_.insert(texts_.begin(), "zentraild");
    for (const auto& t : texts_) pointers_.push_back(t.c_str());
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

std::string readAll(std::FILE* file) {
  // The writer leaves the position at the end, so reading must start with a rewind.
  std::rewind(file);
  std::string text;
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

struct Parsed {
  SecondPassResult result;
  CommandLineOptions options;
  std::string printed;
};

Parsed parse(std::initializer_list<std::string> args, ILogger* logger = nullptr) {
  Args a(args);
  Parsed p;
  std::FILE* out = std::tmpfile();
  // Whatever the parser prints goes to the temporary file, which is then read back whole into
  // printed.
  p.result = readSecondPassOptions(a.argc(), a.argv(), p.options, logger, out);
  p.printed = readAll(out);
  std::fclose(out);
  return p;
}

const std::string kUsage =
    "usage: zentraild [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] [-fips] "
    "[-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]\n";

TEST(FirstPass, FindsItsOptionsAnywhereOnTheLine) {
  struct Case {
    std::initializer_list<std::string> args;
    FirstPassAction action;
  } cases[] = {
      {{}, FirstPassAction::none},
      {{"-cfg:x", "-interactive"}, FirstPassAction::none},
      {{"--version"}, FirstPassAction::printVersion},
      {{"-bogus", "--version"}, FirstPassAction::printVersion},  // after an unknown option
      {{"-svcinstall"}, FirstPassAction::installService},
      {{"-x", "-svcremove", "--version"}, FirstPassAction::removeService},  // the first one listed wins
      {{"--version=1", "-svcinstallx", "-version"}, FirstPassAction::none},  // exact texts only
  };
  for (const Case& c : cases) {
    Args a(c.args);
    EXPECT_EQ(readFirstPassOptions(a.argc(), a.argv()), c.action) << a.argc();
  }
}

TEST(FirstPass, VersionLineIsTheReleaseNumber) {
  std::FILE* out = std::tmpfile();
  writeVersion(out);
  EXPECT_EQ(readAll(out), "1.264.9125\n");
  std::fclose(out);
}

TEST(SecondPass, EveryOptionFillsItsItem) {
  const Parsed p = parse({"-cfg:/tmp/a b.json", "-ic:stats", "-cs:/x/store.cs", "-csp:00ff", "-id:router-7",
                          "-port:8443", "-interactive", "-mrs:5", "-ic:q"});
  ASSERT_TRUE(p.result.ok) << p.result.unknownOption;
  EXPECT_EQ(p.printed, "");
  EXPECT_EQ(p.options.configurationFilePath, "/tmp/a b.json");
  // The repeated -ic values collect in order into a list, unlike single-valued options.
  EXPECT_EQ(p.options.initialConsoleCommands, (std::vector<std::string>{"stats", "q"}));
  EXPECT_EQ(p.options.overrides.certStoreFileName, "/x/store.cs");
  EXPECT_EQ(p.options.overrides.certStorePasswordHex, "00ff");
  EXPECT_EQ(p.options.overrides.id, "router-7");
  EXPECT_EQ(p.options.overrides.port, "8443");
  EXPECT_TRUE(p.options.interactive);
  EXPECT_EQ(p.options.maxRunSecs, 5);
  EXPECT_TRUE(p.options.isTimedRun());
  EXPECT_EQ(p.options.maxRunMs(), 5000);
}

TEST(SecondPass, NothingGivenLeavesDefaults) {
  const Parsed p = parse({});
  ASSERT_TRUE(p.result.ok);
  EXPECT_EQ(p.options.configurationFilePath, "");
  EXPECT_TRUE(p.options.initialConsoleCommands.empty());
  EXPECT_FALSE(p.options.overrides.id.has_value());
  EXPECT_FALSE(p.options.overrides.port.has_value());
  EXPECT_FALSE(p.options.overrides.certStoreFileName.has_value());
  EXPECT_FALSE(p.options.overrides.certStorePasswordHex.has_value());
  EXPECT_FALSE(p.options.interactive);
  EXPECT_FALSE(p.options.isTimedRun());
  EXPECT_EQ(p.options.maxRunMs(), 0);
}

TEST(SecondPass, LaterOccurrencesOverwriteAndEmptyValuesCount) {
  // A later occurrence replaces the earlier value, even when empty: -cfg: leaves an empty path and
  // -id: an id present but empty.
  const Parsed p = parse({"-cfg:/a", "-cfg:", "-id:a", "-id:", "-mrs:9", "-mrs:7"});
  ASSERT_TRUE(p.result.ok);
  EXPECT_EQ(p.options.configurationFilePath, "");
  EXPECT_EQ(p.options.overrides.id, "");  // given, though empty
  EXPECT_EQ(p.options.maxRunSecs, 7);
}

// "-csp:" must not be taken for "-cs:" with the value "p:...".
TEST(SecondPass, CertStorePasswordIsNotTakenForTheStoreFile) {
  const Parsed p = parse({"-csp:abcd"});
  ASSERT_TRUE(p.result.ok);
  EXPECT_FALSE(p.options.overrides.certStoreFileName.has_value());
  EXPECT_EQ(p.options.overrides.certStorePasswordHex, "abcd");
}

TEST(SecondPass, MaxRunValuesTable) {
  struct Case {
    const char* arg;
    int32_t secs;
    int64_t ms;
  } cases[] = {
      {"-mrs:5", 5, 5000},
      {"-mrs:abc", 0, 0},
      {"-mrs:", 0, 0},
      {"-mrs:-3", -3, 0},  // no time limit
      {"-mrs:5x", 0, 0},
      // Past 2,147,483 seconds the product no longer fits 32 bits.
      {"-mrs:2147484", 2147484, 2147484000LL},
      {"-mrs:2147483647", INT32_MAX, 2147483647000LL},
      {"-mrs:2147483648", 0, 0},
  };
  // Only a whole decimal number within int32 is kept; junk, an empty value or overflow give 0. A
  // negative value stays in maxRunSecs but gives 0 ms. Milliseconds are formed in 64 bits.
  for (const Case& c : cases) {
    const Parsed p = parse({c.arg});
    ASSERT_TRUE(p.result.ok) << c.arg;
    EXPECT_EQ(p.options.maxRunSecs, c.secs) << c.arg;
    EXPECT_EQ(p.options.maxRunMs(), c.ms) << c.arg;
  }
}

TEST(SecondPass, ConfigurationPathIsNeverCut) {
  // A path of over 5000 characters checks that the value comes through whole, whatever its length.
  const std::string longPath = "/tmp/" + std::string(5000, 'p') + ".json";
  const Parsed p = parse({"-cfg:" + longPath});
  ASSERT_TRUE(p.result.ok);
  EXPECT_EQ(p.options.configurationFilePath, longPath);
}

TEST(SecondPass, LogLevelValuesTable) {
  struct Case {
    const char* arg;
    int level;  // the level that results from a start at 3
  } cases[] = {
      {"-loglevel:0", 0}, {"-loglevel:4", 4}, {"-ll:1", 1},     {"-ll:2", 2},
      {"-loglevel:5", 3}, {"-ll:-1", 3},      {"-loglevel:x", 0},  // not a number: 0, fatal only
      {"-ll:", 0},
  };
  // Both spellings set the level. Values 0 to 4 are taken, while 5 and -1 leave the starting 3; a
  // non-number, even an empty one, sets 0.
  for (const Case& c : cases) {
    CapturingLogger logger;
    logger.setMaxLevel(3);
    const Parsed p = parse({c.arg}, &logger);
    ASSERT_TRUE(p.result.ok) << c.arg;
    EXPECT_EQ(logger.getMaxLevel(), c.level) << c.arg;
  }
}

TEST(SecondPass, LoggingOptionsActOnTheLogger) {
  CapturingLogger logger;
  logger.setSyslog(true);
  // -nosyslog both turns syslog off and marks it forced off.
  const Parsed p = parse({"-logfd:7", "-nosyslog", "-ll:2", "-loglevel:4"}, &logger);
  ASSERT_TRUE(p.result.ok);
  EXPECT_EQ(logger.getOutputFd(), 7);
  EXPECT_FALSE(logger.getSyslog());
  EXPECT_TRUE(logger.isSyslogForcedOff());
  EXPECT_EQ(logger.getMaxLevel(), 4);  // the later option wins
  // A non-numeric descriptor parses as 0, replacing the 7 set before.
  EXPECT_TRUE(parse({"-logfd:x"}, &logger).result.ok);
  EXPECT_EQ(logger.getOutputFd(), 0);
  // No logger: the options are accepted and change nothing.
  EXPECT_TRUE(parse({"-logfd:3", "-nosyslog", "-ll:1"}).result.ok);
}

TEST(SecondPass, UnknownOptionPrintsTheUsageAndStopsReading) {
  // Rejected are near-misses (a suffix, a missing colon, upper case, an empty argument), a value
  // given to a flag, first-pass options, and -fips, though the usage text lists it.
  const char* unknown[] = {"-fips",        "-interactivex", "-nosyslog2", "-cfg",  "cfg:x",     "--version",
                           "-svcinstall",  "-CFG:x",        "",           "-ic",   "-interactive:"};
  for (const char* arg : unknown) {
    // The -id values on either side of the bad argument show where reading stopped.
    const Parsed p = parse({"-id:first", arg, "-id:second"});
    EXPECT_FALSE(p.result.ok) << arg;
    EXPECT_EQ(p.result.unknownOption, arg);
    EXPECT_EQ(p.printed, kUsage) << arg;
    EXPECT_EQ(p.options.overrides.id, "first") << arg;  // nothing after it was read
  }
}

TEST(SecondPass, UsageTextIsVerbatim) {
  std::FILE* out = std::tmpfile();
  writeUsage(out);
  EXPECT_EQ(readAll(out), kUsage);
  std::fclose(out);
  // Both the printed usage and the exported kUsageText must match byte for byte.
  EXPECT_EQ(std::string(kUsageText), kUsage);
}

TEST(ConfigurationPath, DefaultIsUnderEtc) {
  EXPECT_EQ(defaultConfigurationFilePath(), "/etc/rirozavur/rirozavur_conf.json");
}

TEST(ConfigurationPath, UnopenableFileGivesAnEmptyPath) {
  char dir[] = "/tmp/zt-options-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string present = std::string(dir) + "/conf.json";
  std::ofstream(present) << "{}";
  EXPECT_EQ(settleConfigurationFilePath(present), present);
  EXPECT_EQ(settleConfigurationFilePath(std::string(dir) + "/missing.json"), "");
  // An empty path falls back to the default location, so it is checked only where that file is not
  // readable.
  if (::access(defaultConfigurationFilePath().c_str(), R_OK) != 0) {
    EXPECT_EQ(settleConfigurationFilePath(""), "");
  }
  ::unlink(present.c_str());
  ::rmdir(dir);
}

}  // namespace
