#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class ILogger;

// The daemon's command line. There is no option library: each argument is compared
// with the fixed texts of a table, some exactly and some as prefixes with the value
// directly behind the colon.
//
// The arguments are read twice, both times on the main thread during start-up:
// readFirstPassOptions before the banner (options that do one job and end the
// process) and readSecondPassOptions after it (everything else).

// Values handed to the configuration loader in place of the file's own.
struct ConfigurationOverrides {
  std::optional<std::string> id;                    // -id:  replaces "id"
  std::optional<std::string> port;                  // -port: parsed by the loader into "listenPort"
  std::optional<std::string> certStoreFileName;     // -cs:  replaces "certStoreFileName"
  std::optional<std::string> certStorePasswordHex;  // -csp: replaces "certStorePasswordHex"
};

// What the second pass leaves for the rest of start-up.
struct CommandLineOptions {
  // -cfg: (empty: the default path). Any length: the value is never cut.
  std::string configurationFilePath;
  // -ic:, one entry per option in command-line order.
  std::vector<std::string> initialConsoleCommands;
  ConfigurationOverrides overrides;
  bool interactive = false;  // -interactive
  int32_t maxRunSecs = 0;    // -mrs: (not a whole number: 0)

  // A positive -mrs: value selects the timed run, whatever -interactive says.
  bool isTimedRun() const { return maxRunSecs > 0; }
  // The timed run's length; computed in 64 bits, so every positive int32 is exact.
  int64_t maxRunMs() const { return isTimedRun() ? static_cast<int64_t>(maxRunSecs) * 1000 : 0; }
};

// The printed usage text, verbatim (it ends with a newline).
extern const char* const kUsageText;

enum class FirstPassAction {
  none,            // go on with start-up
  printVersion,    // "--version": print the version, exit 0, nothing else runs
  installService,  // "-svcinstall"
  removeService,   // "-svcremove"
};

// The first of "--version", "-svcinstall" and "-svcremove" among argv[1..argc-1],
// wherever it stands (even after an unknown option); none when there is none.
FirstPassAction readFirstPassOptions(int argc, const char* const* argv);

// The version and a newline ("1.264.9125\n").
void writeVersion(std::FILE* out);

// The usage text.
void writeUsage(std::FILE* out);

struct SecondPassResult {
  bool ok = true;
  // The first argument no option matched; nothing after it was read.
  std::string unknownOption;
};

// Reads argv[1..argc-1] in order into options. The options are tested in a fixed
// order and the first that matches wins; a later occurrence overwrites an earlier
// one, except -ic:, which collects. Logging options act on logger (may be null) at
// once: -loglevel:/-ll: set its level when the value is 0 to 4, -logfd: its output
// descriptor, -nosyslog forces system logging off. An unknown argument writes the
// usage text to usageOut (when not null) and answers ok = false; the caller then
// ends the process with exit code 1.
SecondPassResult readSecondPassOptions(int argc, const char* const* argv, CommandLineOptions& options,
                                       ILogger* logger, std::FILE* usageOut);

// "/etc/rirozavur/rirozavur_conf.json".
std::string defaultConfigurationFilePath();

// The path start-up loads: the given one, or the default for an empty one; "" when
// that file cannot be opened for reading (the loader then reports that there is no
// configuration file).
std::string settleConfigurationFilePath(const std::string& given);
