#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// The daemon's life on the main thread: create the process singletons, read the
// options, load and settle the configuration, start the router, run until a stop is
// requested (or the timed run ends), stop the router under the hung-shutdown monitor
// and tear everything down.
//
// Exit codes: 0 after an orderly stop and for "--version" and the service options;
// 1 for every start-up failure (also after an abort call that returned, as it does
// with OMBREL_PLATFORM_DEBUG_ON_ABORT set) and for an unknown option.

// The whole run; main returns its result. Called once, on the process's first thread.
int runProcess(int argc, char** argv);

// SIGTERM and SIGINT request the orderly stop (their handler only sets stopRequested).
// False when a handler cannot be installed.
bool installStopSignalHandlers();

// Polls stopRequested until it is set or, when maxWaitMs is not negative, maxWaitMs
// milliseconds have passed (64-bit arithmetic: any -mrs: value is exact). True when a
// stop was requested.
bool waitForStopRequest(int64_t maxWaitMs);

// The foreground run: logs that the non-interactive running state is reached and
// returns once a stop is requested.
void runUntilStopRequested();

// Polls inProgress every 100 ms until it clears; when it is still set limitMs after
// the call began, runs onHung once and returns. True when onHung ran.
bool watchForHungShutdown(const std::atomic<bool>& inProgress, int64_t limitMs, const std::function<void()>& onHung);

// The body of the "stopMonitor" executor's task during shutdown: after 10 seconds of
// stopping it prints "\n\nERROR: killing process due to hung shutdown\n\n!" on
// standard output and aborts the process.
void hungShutdownMonitor();
