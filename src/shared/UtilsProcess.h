#pragma once

#include <cstdint>

// Process facts, clocks, commands, small file operations and HTTP request parsing.
// Every function may be called from any thread.
namespace Utils {

// ---- Process facts ---------------------------------------------------------------

// The process id (the log prefix prints it).
int getProcessId();

// ---- Clocks ----------------------------------------------------------------------

// CLOCK_MONOTONIC in nanoseconds: task timing and round-trip measurement.
int64_t steadyNowNs();

// The same clock in milliseconds: intervals, time-outs, ages and rates.
int64_t steadyNowMs();

// Wall-clock (CLOCK_REALTIME) milliseconds since 1970-01-01 00:00 UTC; follows clock changes.
int64_t systemNowMs();

}  // namespace Utils
