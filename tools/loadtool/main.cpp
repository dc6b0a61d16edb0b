// zt-load: drives one pub/sub server over TLS with many clients and prints one JSON line of
// figures. The same client code runs against the router, an MQTT broker and a NATS server;
// only the small protocol adapter differs.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "loadtool/LoadRun.h"
#include "loadtool/NumberArguments.h"

namespace {

using LoadTool::parseDouble;
using LoadTool::parseInteger;

using LoadTool::Options;
using LoadTool::Protocol;

// Printed to stdout for --help, and after the message on stderr for a missing value or an unknown
// option.
constexpr char kUsage[] =
    "usage: zt-load --protocol zt|mqtt5|mqtt311|nats --port N [options]\n"
    "  --host ADDR          server address (default 127.0.0.1)\n"
    "  --streams N          streams (topics, subjects) (default 1)\n"
    "  --senders N          publishing participants per stream (default 1)\n"
    "  --receivers N        listening-only participants per stream (default 1)\n"
    "  --payload BYTES      application bytes per packet, 24..30000 (default 64)\n"
    "  --rate PPS           packets per second per sender; 0 runs closed-loop (default 0)\n"
    "  --window N           closed loop: packets a sender may be ahead of its slowest receiver (default 16)\n"
    "  --duration S         seconds of sending (default 2)\n"
    "  --max-packets N      stop each sender after N packets (default: no limit)\n"
    "  --drain S            longest wait for packets after sending stops (default 3)\n"
    "  --threads N          worker threads (default 2)\n"
    "  --idle N             connect N idle clients (one stream each) and report the server's memory per client\n"
    "  --server-pid PID     sample this process's CPU time and memory\n"
    "  --setup-timeout S    longest wait for all clients to connect and subscribe (default 60)\n"
    "  --label TEXT         copied into the result\n"
    "  --udp                (zt) receivers get their stream by the router's encrypted UDP streaming path\n";

// "mqtt" is an alias for mqtt5. On unknown text `out` is left as it was and false makes main exit
// with 2.
bool parseProtocol(const std::string& text, Protocol& out) {
  if (text == "zt") out = Protocol::zt;
  else if (text == "mqtt5" || text == "mqtt") out = Protocol::mqtt5;
  else if (text == "mqtt311") out = Protocol::mqtt311;
  else if (text == "nats") out = Protocol::nats;
  else return false;
  return true;
}

}  // namespace

// Exits 0 after help or a run without an "error" key, 2 for any argument problem, and 1 when the
// run reports an error.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a server that resets a link must not end the run
  Options o;
  // Every option but --help and --udp takes the next argument as its value, and the index steps
  // past it.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // A flag with no value, so it is handled before the missing-value check and may come last.
    if (arg == "--udp") {
      o.udp = true;
      continue;
    }
    // A value-taking option as the last argument ends the run with code 2.
    if (i + 1 >= argc) {
      std::cerr << "zt-load: missing value for '" << arg << "'\n" << kUsage;
      return 2;
    }
    // The value is taken as is, so "--host --port" sets the host to "--port".
    const std::string v = argv[++i];
    bool ok = true;
    // Each option just assigns into `o`, so a repeated option keeps its last value.
    if (arg == "--protocol") ok = parseProtocol(v, o.protocol);
    else if (arg == "--host") o.host = v;
    else if (arg == "--port") ok = parseInteger(v, o.port, 65535);
    else if (arg == "--streams") ok = parseInteger(v, o.streams, 100000);
    else if (arg == "--senders") ok = parseInteger(v, o.sendersPerStream, 100000);
    else if (arg == "--receivers") ok = parseInteger(v, o.receiversPerStream, 100000);
    else if (arg == "--payload") ok = parseInteger(v, o.payload, 1 << 20);
    else if (arg == "--rate") ok = parseDouble(v, o.rate);
    else if (arg == "--window") ok = parseInteger(v, o.window, 1 << 20);
    else if (arg == "--duration") ok = parseDouble(v, o.durationS);
    else if (arg == "--max-packets") ok = parseInteger(v, o.maxPackets, 1LL << 40);
    else if (arg == "--drain") ok = parseDouble(v, o.drainS);
    else if (arg == "--threads") ok = parseInteger(v, o.threads, 64);
    else if (arg == "--idle") ok = parseInteger(v, o.idleClients, 100000);
    else if (arg == "--server-pid") ok = parseInteger(v, o.serverPid, 1 << 30);
    else if (arg == "--setup-timeout") ok = parseDouble(v, o.setupTimeoutS);
    else if (arg == "--label") o.label = v;
    else {
      std::cerr << "zt-load: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    }
    // Only the parse functions can clear `ok`; --host and --label take any text.
    if (!ok) {
      std::cerr << "zt-load: bad value '" << v << "' for " << arg << "\n";
      return 2;
    }
  }
  // Checked once after the whole command line, so rules spanning several options see the final
  // values.
  if (const std::string problem = LoadTool::checkOptions(o); !problem.empty()) {
    std::cerr << "zt-load: " << problem << "\n";
    return 2;
  }
  // The result is printed as one JSON line even when it holds an error; the exit code carries that
  // case.
  const nlohmann::json result = LoadTool::runLoad(o);
  std::cout << result.dump() << std::endl;
  return result.contains("error") ? 1 : 0;
}
