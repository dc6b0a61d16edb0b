// zt-fakepeer: a scripted fake peer router for trying a router's mesh by hand.
//   zt-fakepeer <port> <chain.pem> <key.pem> close|answer [id [rtDelayMs]]
// With rtDelayMs it announces "peerRt" and answers round-trip requests that late.
// Prints one line per completed handshake, hello and loop probe, and runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakepeer/FakePeer.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <chain.pem> <key.pem> close|answer [id [rtDelayMs]]\n", argv[0]);
    return 2;
  }
  FakePeerOptions options;
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  options.certificatePem = readFile(argv[2]);
  options.keyPem = readFile(argv[3]);
  options.script = std::string(argv[4]) == "answer" ? FakePeerScript::answerHello : FakePeerScript::closeAfterTls;
  if (argc > 5) options.id = argv[5];
  if (argc > 6) {
    options.roundtripDelayMs = std::atoi(argv[6]);
    options.capabilities = {"peerRt"};
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  FakePeer peer(options);
  if (!peer.listening()) {
    std::fprintf(stderr, "zt-fakepeer: %s\n", peer.lastError().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", peer.port());
  std::fflush(stdout);
  size_t sessions = 0, hellos = 0, probes = 0;
  while (stopRequested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto times = peer.sessionTimes();
    for (; sessions < times.size(); ++sessions) std::printf("session %zu at %lld ms\n", sessions + 1, static_cast<long long>(times[sessions]));
    const auto received = peer.hellos();
    for (; hellos < received.size(); ++hellos) std::printf("hello %s\n", received[hellos].dump().c_str());
    const auto loopProbes = peer.loopProbes();
    for (; probes < loopProbes.size(); ++probes) std::printf("loop probe %s\n", loopProbes[probes].dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
