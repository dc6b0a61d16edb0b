#include "app/ProcessEntry.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "BuildInfo.h"
#include "app/CommandLineOptions.h"
#include "app/ConfigurationLoader.h"
#include "app/InteractiveConsole.h"
#include "app/ProcessGlobals.h"
#include "app/ServiceNotifier.h"
#include "app/SystemdService.h"
#include "app/StartupSteps.h"
#include "router/Zentrail.h"
#include "router/reports/StatusReportPoster.h"
#include "shared/ConsoleLogger.h"
#include "shared/Crypto/CryptoInit.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "main";
constexpr const char* kEventSourceName = "com.corvale.rirozavur";
#ifdef NDEBUG
constexpr const char* kBuildType = "[RELEASE]";
#else
constexpr const char* kBuildType = "[DEBUG]";
#endif
constexpr const char* kPlatformText = "linux_x64";
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kBuildTime = __TIME__;
constexpr const char* kLegalNotice = "Copyright (c) Corvale Systems. All rights reserved.";
constexpr int kBannerRuleLength = 81;

// The service as -svcinstall installs it.
constexpr const char* kServiceName = "QVXZT";
constexpr const char* kServiceDisplayName = "QVX Zentrail";
constexpr const char* kServiceDescription = "Corvale Systems' Zentrail secure network packet router";
constexpr int kServiceRestartDelaySeconds = 5;

constexpr int64_t kHungShutdownLimitMs = 10000;
constexpr int64_t kHungShutdownPollMs = 100;
// How often the run loops look at stopRequested: short enough that a signal stops
// the daemon promptly, long enough to cost nothing.
constexpr int64_t kStopPollMs = 50;

// Written by the main thread around the router's stop, read by the monitor's worker.
std::atomic<bool> shutdownInProgress{false};

void onStopSignal(int) { requestStop(); }

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Every exit after the singletons exist: the router (when one was built) goes first,
// while the logger still takes its lines, then the upload poster (an upload still
// running logs its outcome through the logger), then the singletons, then the platform.
int endProcess(int exitCode) {
  processRouter.reset();
  StatusReportPoster::shutdownProcessPoster();
  destroyProcessSingletons();
  if (Platform::isInitialized()) Platform::shutdown();
  return exitCode;
}

std::string newInstanceId() {
  std::string id = Utils::newUuidText();
  id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '-' || c == '{' || c == '}'; }), id.end());
  return id;
}

void printBanner() {
  const std::string rule(kBannerRuleLength, '-');
  std::printf("%s\n", rule.c_str());
  std::printf("Zentrail version %s %s for %s\n", ZT_VERSION_TEXT, kBuildType, kPlatformText);
  std::printf("%s\n", kLegalNotice);
  std::printf("Build time: %s @ %s\n", kBuildDate, kBuildTime);
  std::printf("Revision: %s\n", ZT_SOURCE_REVISIONS);
  std::printf("Instance: %s\n", processInstanceId.c_str());
  std::printf("%s\n", rule.c_str());
  std::fflush(stdout);
}

// The service options act and end the process with 0 whatever the outcome; the
// printed line and the log say how it went.
int runServiceOption(FirstPassAction action) {
  if (action == FirstPassAction::installService) {
    const bool installed =
        installService(kServiceName, kServiceDisplayName, kServiceDescription, kServiceRestartDelaySeconds);
    std::printf(installed ? "installed!\n" : "failed to install\n");
  } else {
    std::printf(removeService(kServiceName) ? "removed!\n" : "failed to remove\n");
  }
  std::fflush(stdout);
  return endProcess(0);
}

// Steps from the loaded configuration to a settled one. False once a step failed (it
// has logged why).
bool settleConfiguration(ConfigurationObjects::ZentrailServer& configuration) {
  StartupSteps::applyConfiguredSyslog(*processLogger, configuration);
  if (!StartupSteps::applyFipsMode(configuration.fipsCrypto)) return false;
  if (!StartupSteps::openCertificateStore(configuration, *processGlobalVars->certStore)) return false;
  if (!StartupSteps::settleIdentities(configuration, *processGlobalVars->certStore)) return false;
  if (!StartupSteps::settleAddressFamily(configuration)) return false;
  StartupSteps::logInterfaceSelection(configuration);
  StartupSteps::prepareForRouter(configuration);
  return true;
}

// The run between start and stop. A positive -mrs: value wins over -interactive.
void runUntilDone(const CommandLineOptions& options) {
  if (options.interactive && !options.isTimedRun()) {
    runProcessConsole(options.initialConsoleCommands);
    return;
  }
  ZT_LOG_I(kTag, "running in non-interactive mode");
  if (options.isTimedRun()) {
    if (waitForStopRequest(options.maxRunMs())) ZT_LOG_I(kTag, "stop requested");
  } else {
    // Outside systemd the dispatcher runs the same loop in the foreground.
    runServiceDispatcher(kServiceName, runUntilStopRequested);
  }
}

// Stops and deletes the router under the hung-shutdown monitor; then the teardown.
int shutDown() {
  ServiceNotifier::notify("STOPPING=1");
  ZT_LOG_D(kTag, "stopping...");
  shutdownInProgress.store(true);
  auto monitor = std::make_unique<TaskExecutor>();
  monitor->setName("stopMonitor");
  monitor->start(0);
  monitor->submit("startProduct", [] { hungShutdownMonitor(); }, 0, 0, -1);

  if (processRouter) processRouter->stop();
  processRouter.reset();

  shutdownInProgress.store(false);
  ZT_LOG_D(kTag, "stopped");
  monitor->stop();
  monitor.reset();
  return endProcess(0);
}

}  // namespace

bool installStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

bool waitForStopRequest(int64_t maxWaitMs) {
  const int64_t start = Utils::steadyNowMs();
  while (stopRequested.load() == 0) {
    if (maxWaitMs >= 0) {
      const int64_t left = maxWaitMs - (Utils::steadyNowMs() - start);
      if (left <= 0) return false;
      sleepMs(std::min(left, kStopPollMs));
    } else {
      sleepMs(kStopPollMs);
    }
  }
  return true;
}

void runUntilStopRequested() {
  if (isRunningAsService()) {
    ZT_LOG_I(kTag, "reached non-interactive running state as a systemd service");
  } else {
    ZT_LOG_I(kTag, "reached non-interactive running state");
  }
  waitForStopRequest(-1);
  ZT_LOG_I(kTag, "stop requested");
}

bool watchForHungShutdown(const std::atomic<bool>& inProgress, int64_t limitMs, const std::function<void()>& onHung) {
  const int64_t start = Utils::steadyNowMs();
  while (inProgress.load()) {
    if (Utils::steadyNowMs() - start >= limitMs) {
      if (inProgress.load()) {
        onHung();
        return true;
      }
      break;
    }
    sleepMs(kHungShutdownPollMs);
  }
  return false;
}

void hungShutdownMonitor() {
  watchForHungShutdown(shutdownInProgress, kHungShutdownLimitMs, [] {
    std::fputs("\n\nERROR: killing process due to hung shutdown\n\n!", stdout);
    std::fflush(stdout);
    // With debug-on-abort this returns: the monitor then leaves the stop to the debugger.
    Platform::abortProcess();
  });
}

int runProcess(int argc, char** argv) {
  const auto* const* arguments = const_cast<const char* const*>(argv);
  const FirstPassAction firstPass = readFirstPassOptions(argc, arguments);
  // The version needs nothing else: print it before anything is created.
  if (firstPass == FirstPassAction::printVersion) {
    writeVersion(stdout);
    return 0;
  }
  // Before any thread exists: it changes the environment.
  ServiceNotifier::takeNotifySocketFromEnvironment();

  createProcessSingletons(std::make_unique<ConsoleLogger>(kEventSourceName));
  processLogger->setMaxLevel(ILogger::kDebug);
  if (!Platform::initialize()) {
    destroyProcessSingletons();
    std::fputs("ERROR: Platform initialization failed!\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  processStartTimeMs = Utils::systemNowMs();
  Platform::setThreadName("main");
  if (firstPass != FirstPassAction::none) return runServiceOption(firstPass);

  if (!installStopSignalHandlers()) {
    ZT_LOG_F(kTag, "cannot install the stop signal handlers");
    return endProcess(1);
  }

  processInstanceId = newInstanceId();
  printBanner();
  StartupSteps::applyEnvironmentLogging(*processLogger);
  ZT_LOG_I(kTag, "QVX ZT [%s]/%s/[%s] [%s @ %s] [%s] [%s]", ZT_VERSION_TEXT, kBuildType, kPlatformText, kBuildDate,
           kBuildTime, processInstanceId.c_str(), Crypto::openSslVersion().c_str());
  if (!Utils::isProcessElevated()) {
    ZT_LOG_W(kTag, "not running with administrative privileges - your mileage may vary!");
  }
  // Every link holds a descriptor: take all the system grants this process.
  const uint64_t openFiles = Utils::raiseOpenFileLimit();
  if (openFiles == static_cast<uint64_t>(RLIM_INFINITY)) {
    ZT_LOG_I(kTag, "open files limit: unlimited");
  } else {
    ZT_LOG_I(kTag, "open files limit: %llu", static_cast<unsigned long long>(openFiles));
  }

  CommandLineOptions options;
  if (!readSecondPassOptions(argc, arguments, options, processLogger, stdout).ok) return endProcess(1);
  const std::string configurationFilePath = settleConfigurationFilePath(options.configurationFilePath);

  if (!Crypto::initialize(resolveCertStoreCertificate, resolveCertStorePrivateKey)) {
    ZT_LOG_F(kTag, "failed to initialize crypto subsystem");
    return endProcess(1);
  }
  StartupSteps::applyTrustedRootLocations();

  if (!loadConfiguration(configurationFilePath, processConfiguration, options.overrides, processInstanceId)) {
    ZT_LOG_F(kTag, "failed to load configuration '%s'", configurationFilePath.c_str());
    return endProcess(1);
  }
  if (!settleConfiguration(processConfiguration)) return endProcess(1);

  processRouter = std::make_unique<Zentrail>(processConfiguration);
  processRouter->setProcessFacts(processInstanceId, processStartTimeMs);
  if (!processRouter->start()) return endProcess(1);
  ServiceNotifier::notify("READY=1");

  runUntilDone(options);
  return shutDown();
}
