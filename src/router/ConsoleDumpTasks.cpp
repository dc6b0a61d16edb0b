// The console's view of the router: each entry point only posts a task to "ztMainQ", so
// the dump runs in order with the tasks that change what it prints and needs no lock.
// The text is composed first and written to standard output in one piece.

#include <iostream>
#include <sstream>
#include <utility>

#include "router/ConsoleDumps.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"

namespace {

constexpr const char* kTag = "Zentrail";

// Set while the program loads, before main runs: the process's start as the uptime
// counts it.
const int64_t kProcessStartMs = Utils::systemNowMs();

template <class Body>
void postDump(TaskExecutor& queue, const char* name, Body body) {
  if (!queue.submit(name, std::move(body), 0, 0, Zentrail::catNone)) {
    ZT_LOG_F(kTag, "TaskExecutor enqueue failure for %s()", name);
  }
}

void writeOut(const std::ostringstream& text) { std::cout << text.str() << std::flush; }

}  // namespace

void Zentrail::showStats() {
  postDump(mainQ_, "showStats", [this] {
    countTaskKind(tkReports);
    TaskExecutor::Statistics queue;
    mainQ_.getStatistics(&queue);
    const double uptime = static_cast<double>((Utils::systemNowMs() - kProcessStartMs) / 1000);
    std::ostringstream text;
    text.imbue(ConsoleDumps::userLocale());
    ConsoleDumps::writeStats(text, {queue, counters_, connections_, routing_, peerTrackers_}, uptime);
    writeOut(text);
  });
}

void Zentrail::showConnections() {
  postDump(mainQ_, "showConnections", [this] {
    countTaskKind(tkReports);
    std::ostringstream text;
    ConsoleDumps::writeConnections(text, connections_);
    writeOut(text);
  });
}

void Zentrail::showRouting() {
  postDump(mainQ_, "showRouting", [this] {
    countTaskKind(tkReports);
    std::ostringstream text;
    ConsoleDumps::writeRouting(text, routing_, connections_);
    writeOut(text);
  });
}

void Zentrail::showConfiguration() {
  postDump(mainQ_, "showConfiguration", [this] {
    countTaskKind(tkReports);
    std::ostringstream text;
    // The list the mesh applied last (kept on this thread by the apply task).
    ConsoleDumps::writeConfiguration(text, configuration_, &configuration_.peeringConfiguration);
    writeOut(text);
  });
}

void Zentrail::showQueueFunctionCounts() {
  postDump(mainQ_, "showQueueFunctionCounts", [this] {
    countTaskKind(tkReports);
    mainQ_.dumpFunctionCounts();
  });
}
