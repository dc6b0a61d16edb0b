// zt-soak: churn and soak against a running router on loopback. Connects waves of short-lived
// clients (relaying, leaving by reset, leaving mid-handshake, sending garbage) beside one
// stream whose non-reading receivers sit at the router's output bound while its reading
// ones must get every packet, samples the router's memory and descriptors, and prints one
// JSON line with the figures and the verdicts. Exit status 0 when every check holds.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "loadtool/NumberArguments.h"
#include "soak/SoakRun.h"

namespace {

using LoadTool::parseDouble;
using LoadTool::parseInteger;

// Usage text. It goes to stdout on --help, and to stderr after a missing value or an unknown
// option; a bad value or a failed option check prints only its own message.
constexpr char kUsage[] =
    "usage: zt-soak --port N [options]\n"
    "  --host ADDR              router address (default 127.0.0.1)\n"
    "  --duration S             seconds of churn; the fan-out drains after it (default 20)\n"
    "  --clients N              churn clients per round (default 1000)\n"
    "  --wave N                 churn clients per wave (default 100)\n"
    "  --churn-threads N        workers of a wave (default 8)\n"
    "  --wave-pause-ms N        pause between waves (default 200)\n"
    "  --only KIND              every churn client of one kind (relayClean, relayReset, webSocketRelay,\n"
    "                           resetMidRelay, resetAfterRegister, pressureVisitor, manyStreams, halfHandshake,\n"
    "                           partialHello, garbageBeforeTls, garbageAfterTls, garbageAfterHello)\n"
    "  --non-readers N          receivers of the pressure stream that never read (default 50)\n"
    "  --readers N              receivers of the pressure stream that read every packet (default 5)\n"
    "  --payload BYTES          pressure stream packet size, 8..30000 (default 1000)\n"
    "  --window N               packets the sender may be ahead of the slowest reader (default 256)\n"
    "  --stallers N             clients that stall their TLS handshake from the start (default 0)\n"
    "  --stall-limit S          the router must drop each staller within S seconds (default 45)\n"
    "  --server-pid PID         the router's process: memory and descriptors sampled and checked\n"
    "  --sample-interval S      seconds between samples (default 10)\n"
    "  --fd-tolerance N         descriptors over the baseline still counted as back (default 2)\n"
    "  --memory-tolerance-pct P check resident memory flat across rounds within P% (default: not checked)\n"
    "  --memory-slack-kb N      added to that tolerance (default 16384)\n"
    "  --seed N                 names the pressure stream (default 1)\n";

}  // namespace

// Exit status is 0 for --help or for a run whose JSON reports ok true, 1 for a run reporting
// otherwise, and 2 for any argument problem.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a router that resets a link must not end the run
  Soak::Options o;
  // Arguments are read in pairs, option then value. A repeated option overwrites the earlier
  // value, and options never given keep the defaults held by Soak::Options.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // This is checked before the name is matched, so an unknown option in last position is
    // reported as missing its value rather than as unknown.
    if (i + 1 >= argc) {
      std::cerr << "zt-soak: missing value for '" << arg << "'\n" << kUsage;
      return 2;
    }
    // The pre-increment moves i onto the value, so the loop's own increment lands on the next
    // option name.
    const std::string v = argv[++i];
    bool ok = true;
    // The --host and --only values are stored as given, and ok stays true for them, so only the
    // numeric parsers below can trip the bad-value exit.
    if (arg == "--host") o.host = v;
    else if (arg == "--port") ok = parseInteger(v, o.port, 65535);
    else if (arg == "--duration") ok = parseDouble(v, o.durationS);
    else if (arg == "--clients") ok = parseInteger(v, o.clientsPerRound, 1000000);
    else if (arg == "--wave") ok = parseInteger(v, o.waveSize, 100000);
    else if (arg == "--churn-threads") ok = parseInteger(v, o.churnThreads, 256);
    else if (arg == "--wave-pause-ms") ok = parseInteger(v, o.wavePauseMs, 600000);
    else if (arg == "--only") o.onlyKind = v;
    else if (arg == "--non-readers") ok = parseInteger(v, o.nonReaders, 10000);
    else if (arg == "--readers") ok = parseInteger(v, o.readers, 1000);
    else if (arg == "--payload") ok = parseInteger(v, o.payload, 1 << 20);
    else if (arg == "--window") ok = parseInteger(v, o.window, 1 << 20);
    else if (arg == "--stallers") ok = parseInteger(v, o.stallers, 10000);
    else if (arg == "--stall-limit") ok = parseDouble(v, o.stallLimitS);
    else if (arg == "--server-pid") ok = parseInteger(v, o.serverPid, 1 << 30);
    else if (arg == "--sample-interval") ok = parseDouble(v, o.sampleIntervalS);
    else if (arg == "--fd-tolerance") ok = parseInteger(v, o.descriptorTolerance, 100000);
    else if (arg == "--memory-tolerance-pct") ok = parseDouble(v, o.memoryTolerancePercent);
    else if (arg == "--memory-slack-kb") ok = parseInteger(v, o.memorySlackKb, 1LL << 40);
    else if (arg == "--seed") ok = parseInteger(v, o.seed, 1LL << 62);
    else {
      std::cerr << "zt-soak: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    }
    // The bad value is echoed as typed, so a typo is visible next to the option it was given for.
    if (!ok) {
      std::cerr << "zt-soak: bad value '" << v << "' for " << arg << "\n";
      return 2;
    }
  }
  // Checks that involve the options together run only after every argument has parsed. A non-empty
  // message rejects the run with status 2 before runSoak is ever called.
  if (const std::string problem = Soak::checkOptions(o); !problem.empty()) {
    std::cerr << "zt-soak: " << problem << "\n";
    return 2;
  }
  // The whole churn, pressure stream and sampling happen inside runSoak. Its result is printed as
  // one compact JSON line, and std::endl flushes it for a reader on a pipe.
  const nlohmann::json result = Soak::runSoak(o);
  std::cout << result.dump() << std::endl;
  // A result that lacks the "ok" key counts the same as ok false and gives exit status 1.
  return result.value("ok", false) ? 0 : 1;
}
