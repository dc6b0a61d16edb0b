/*
 * Parses the daemon's command line in two passes. readFirstPassOptions looks for one of three
 * exact arguments that pick a one-off action (print the version, install or remove the service)
 * and returns the first one found. readSecondPassOptions then hands each argument to the first
 * entry of a table of exact or prefix options, which writes into CommandLineOptions or the logger;
 * it stops at the first argument no entry matches and prints the usage text.
 * settleConfigurationFilePath takes the given path, or the default one under the program data
 * folder, and keeps it only if that file opens for reading.
 */
#include "app/CommandLineOptions.h"

#include <cstring>

#include "BuildInfo.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

const char* const kUsageText =
    "usage: zentraild [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] [-fips] "
    "[-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]\n";

namespace {

constexpr const char* kProgramDataFolder = "rirozavur";
constexpr const char* kConfigurationFileName = "/rirozavur_conf.json";

// One row of the first pass: an argument that equals text selects action.
struct FirstPassOption {
  const char* text;  // exact match
  FirstPassAction action;
};

constexpr FirstPassOption kFirstPassOptions[] = {
    {"--version", FirstPassAction::printVersion},
    {"-svcinstall", FirstPassAction::installService},
    {"-svcremove", FirstPassAction::removeService},
};

// Used by both -loglevel: and -ll:. A null logger, or a level outside kFatal..kDebug, leaves the
// logger as it was.
void setLogLevel(ILogger* logger, const char* value) {
  const int32_t level = Utils::toInt(value, 0);
  if (logger != nullptr && level >= ILogger::kFatal && level <= ILogger::kDebug) logger->setMaxLevel(level);
}

using Apply = void (*)(CommandLineOptions& options, const char* value, ILogger* logger);

struct SecondPassOption {
  const char* text;
  bool prefix;  // compare only the option's own characters (colon included)
  Apply apply;  // value: the text after the option's own characters ("" for exact ones)
};

// Tested in this order; the first match wins.
constexpr SecondPassOption kSecondPassOptions[] = {
    {"-cfg:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.configurationFilePath = v; }},
    {"-ic:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.initialConsoleCommands.emplace_back(v); }},
    {"-cs:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.overrides.certStoreFileName = v; }},
    {"-csp:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.overrides.certStorePasswordHex = v; }},
    {"-id:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.overrides.id = v; }},
    {"-port:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.overrides.port = v; }},
    {"-interactive", false, [](CommandLineOptions& o, const char*, ILogger*) { o.interactive = true; }},
    {"-mrs:", true, [](CommandLineOptions& o, const char* v, ILogger*) { o.maxRunSecs = Utils::toInt(v, 0); }},
    {"-loglevel:", true, [](CommandLineOptions&, const char* v, ILogger* l) { setLogLevel(l, v); }},
    {"-logfd:", true,
     [](CommandLineOptions&, const char* v, ILogger* l) {
       // -logfd: and -nosyslog act only on the logger and do nothing when it is null.
       if (l != nullptr) l->setOutputFd(Utils::toInt(v, 0));
     }},
    {"-ll:", true, [](CommandLineOptions&, const char* v, ILogger* l) { setLogLevel(l, v); }},
    {"-nosyslog", false,
     [](CommandLineOptions&, const char*, ILogger* l) {
       if (l != nullptr) l->forceSyslogOff();
     }},
};

// A prefix entry matches any argument that starts with its text. For example, "-cfg:/etc/a.json"
// matches "-cfg:" and leaves the value "/etc/a.json". An exact entry such as "-interactive" does
// not match "-interactive2". The trailing colon keeps "-cs:" and "-csp:" apart: "-csp:ab" differs
// from "-cs:" at its fourth character.
const SecondPassOption* findSecondPassOption(const char* argument) {
  for (const SecondPassOption& option : kSecondPassOptions) {
    const size_t length = std::strlen(option.text);
    if (option.prefix ? std::strncmp(argument, option.text, length) == 0 : std::strcmp(argument, option.text) == 0) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

// The outer loop runs over argv, so the earliest matching argument wins, not the table order. With
// "-svcremove --version" the result is removeService. These arguments are absent from the
// second-pass table, so readSecondPassOptions reports them as unknown.
FirstPassAction readFirstPassOptions(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    for (const FirstPassOption& option : kFirstPassOptions) {
      if (std::strcmp(argv[i], option.text) == 0) return option.action;
    }
  }
  return FirstPassAction::none;
}

void writeVersion(std::FILE* out) {
  std::fputs(ZT_VERSION_TEXT "\n", out);
  std::fflush(out);
}

void writeUsage(std::FILE* out) {
  std::fputs(kUsageText, out);
  std::fflush(out);
}

SecondPassResult readSecondPassOptions(int argc, const char* const* argv, CommandLineOptions& options,
                                       ILogger* logger, std::FILE* usageOut) {
  SecondPassResult result;
  for (int i = 1; i < argc; ++i) {
    // A null entry becomes "", which no table entry matches, so it is reported as unknown.
    const char* argument = argv[i] != nullptr ? argv[i] : "";
    const SecondPassOption* option = findSecondPassOption(argument);
    // Options applied before the unknown argument keep their effect on options and the logger.
    // unknownOption points into argv.
    if (option == nullptr) {
      result.ok = false;
      result.unknownOption = argument;
      if (usageOut != nullptr) writeUsage(usageOut);
      return result;
    }
    // The value points into argv just past the option's text. Exact options get "" instead.
    option->apply(options, option->prefix ? argument + std::strlen(option->text) : "", logger);
  }
  return result;
}

std::string defaultConfigurationFilePath() {
  return Utils::getProgramDataPath(kProgramDataFolder) + kConfigurationFileName;
}

// An empty result means the chosen path, whether given or default, could not be opened for
// reading.
std::string settleConfigurationFilePath(const std::string& given) {
  std::string path = given.empty() ? defaultConfigurationFilePath() : given;
  Utils::UniqueFile file(Utils::openFile(path.c_str(), "rb"));
  if (!file) path.clear();
  return path;
}
