// The mesh harness of the end-to-end tests: real zentraild processes on loopback ports,
// each with its own configuration and peering file and a leaf of one test CA, verifying
// each other. Every wait is bounded; a failing test prints the logs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/SignalListener.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

extern char** environ;

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// One router of the test mesh: its identity, port, configuration and peering file, and the
// daemon process (restartable, each run with a log of its own).
class MeshRouter {
 public:
  MeshRouter(TestPki& pki, std::string id) : pki_(pki), id_(std::move(id)) {
    TestCertificateOptions options;
    options.commonName = id_ + ".mesh.test";
    identity_ = pki_.issue(id_, options, pki_.root());
    port_ = freeLoopbackPort();
    peeringPath_ = pki_.directory() + "/" + id_ + "-peering.json";
    configuration_ = {{"id", id_},
                      {"name", id_ + " router"},
                      {"interfaceName", "lo"},
                      {"listenPort", port_},
                      {"ioPools", 2},
                      {"certificate", {{"certificate", identity_.certificatePem}, {"key", identity_.keyPem}}},
                      {"tls", {{"verifyPeers", true}, {"caCertificates", {pki_.root().certificatePem}}}},
                      {"limits", {{"denyNewConnectionCpuThreshold", 101}}},
                      {"watchdog", {{"abortOnHang", false}}},
                      {"udpStreaming", {{"enabled", false}}},
                      {"peeringConfigurationFileName", peeringPath_},
                      {"peeringConfigurationFileCheckSecs", 1},
                      {"configurationCheckSignalName", "zt-mesh-test-" + id_ + "-" + std::to_string(getpid())}};
  }
  ~MeshRouter() { stop(); }

  const std::string& id() const { return id_; }
  uint16_t port() const { return port_; }
  nlohmann::json& configuration() { return configuration_; }
  const TestIdentity& identity() const { return identity_; }
  std::string semaphoreName() const {
    return Sys::SignalListener::semaphoreName(configuration_["configurationCheckSignalName"].get<std::string>().c_str());
  }

  // The peering file's text (written as given, so a test can rewrite the same bytes).
  // Renamed into place: the router's watcher never reads a file half written.
  void writePeering(const std::string& text) const {
    const std::string written = pki_.writeFile(id_ + "-peering.json.new", text);
    if (std::rename(written.c_str(), peeringPath_.c_str()) != 0) {
      throw std::runtime_error("cannot rename " + written + " to " + peeringPath_);
    }
  }
  static nlohmann::json peerEntry(const std::string& id, uint16_t port) {
    return {{"id", id}, {"host", {{"address", "127.0.0.1"}, {"port", port}}}};
  }
  // An entry that dials over QUIC: `port` is the far router's QUIC listener port.
  static nlohmann::json quicPeerEntry(const std::string& id, uint16_t port, const std::string& address = "127.0.0.1") {
    nlohmann::json entry = {{"id", id}, {"host", {{"address", address}, {"port", port}}}};
    entry["protocol"] = 2;
    return entry;
  }
  // Opens the router's QUIC listener on a free UDP port.
  void enableQuic() {
    quicPort_ = freeUdpPort();
    configuration_["quic"] = {{"enabled", true}, {"listenPort", quicPort_}};
  }
  uint16_t quicPort() const { return quicPort_; }
  // Writes the route map every second (while it changes).
  void enableRouteMap() {
    routeMapPath_ = pki_.directory() + "/" + id_ + "-routes.json";
    configuration_["routeMap"] = {{"enabled", true}, {"minRefreshSecs", 1}, {"fileName", routeMapPath_}};
  }
  // The route map's entries by stream key (an empty object while the file is missing or
  // being written, or the map is empty).
  nlohmann::json routesByKey() const {
    nlohmann::json byKey = nlohmann::json::object();
    const nlohmann::json document = nlohmann::json::parse(readWholeFile(routeMapPath_), nullptr, false);
    if (document.is_discarded() || !document.contains("routeMap")) return byKey;
    for (const nlohmann::json& route : document["routeMap"]) byKey[route["id"].get<std::string>()] = route;
    return byKey;
  }
  // Whether the last route map was written after the router started (its file exists).
  bool hasRouteMap() const {
    const nlohmann::json document = nlohmann::json::parse(readWholeFile(routeMapPath_), nullptr, false);
    return !document.is_discarded() && document.contains("id");
  }

  ::testing::AssertionResult start() {
    ++runs_;
    ended_ = false;
    const std::string configurationPath = pki_.writeFile(id_ + ".json", configuration_.dump(2));
    process_ = std::make_unique<ChildProcess>(pki_.directory() + "/" + id_ + "-run" + std::to_string(runs_) + ".log");
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("OMBREL_", 0) != 0) environment.push_back(entry);
    }
    environment.push_back("OMBREL_LOG_USE_COLORS=N");
    if (!process_->start({ZT_ZENTRAILD_PATH, "-cfg:" + configurationPath, "-ll:4", "-nosyslog"}, environment)) {
      return ::testing::AssertionFailure() << id_ << ": zentraild could not be started";
    }
    // Generous: a sanitizer build on a loaded machine takes seconds to start.
    if (!process_->waitForOutput("reached non-interactive running state", std::chrono::seconds(60))) {
      return ::testing::AssertionFailure() << id_ << " never reached its running state" << endNote();
    }
    return ::testing::AssertionSuccess();
  }
  void kill9() {
    ended_ = true;
    if (process_) process_->kill();
  }
  void stop() {
    ended_ = true;
    if (process_) {
      process_->signal(SIGTERM);
      if (!process_->waitForExit(std::chrono::seconds(20))) process_->kill();
    }
  }
  // Whether this run's process is still alive (it may have died of a signal).
  bool isRunning() const { return process_ && !process_->waitForExit(std::chrono::milliseconds(0)).has_value(); }
  // Whether this run ended without the test stopping it (a crash, a sanitizer's report).
  bool endedByItself() const { return process_ && !ended_ && !isRunning(); }
  // "" while this run's process lives; else how it ended and the sanitizer's first line
  // ("exit code 66, WARNING: ThreadSanitizer: data race (pid=4242)").
  std::string endSummary() const { return process_ ? process_->endSummary() : "never started"; }
  // The same for a failure message to append: "; MESH-C83 had ended: exit code 66, ...".
  std::string endNote() const {
    const std::string summary = endSummary();
    return summary.empty() ? "" : "; " + id_ + " had ended: " + summary;
  }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // This run's log.
  std::string log() const { return process_ ? process_->output() : ""; }
  // Waits until the log holds `text` `times` times; gives up early when the process ends.
  ::testing::AssertionResult waitForLog(const std::string& text, std::chrono::milliseconds limit,
                                        size_t times = 1) const {
    bool ended = false;
    waitUntil(
        [&] {
          ended = !isRunning();
          return ended || countOf(log(), text) >= times;
        },
        limit);
    // Read after the end was seen: a line written just before it still counts.
    const size_t seen = countOf(log(), text);
    if (seen >= times) return ::testing::AssertionSuccess();
    const std::string within = ended ? "" : " within " + std::to_string(limit.count()) + " ms";
    return ::testing::AssertionFailure() << id_ << " logged \"" << text << "\" " << seen << " of " << times << " times"
                                         << within << endNote();
  }
  void dumpLog(const char* title) const {
    const std::string summary = endSummary();
    std::cerr << "---- " << title << " " << id_ << (summary.empty() ? "" : " (ended: " + summary + ")") << " ----\n"
              << shortenedOutput(log()) << "\n---- end ----\n";
  }

 private:
  TestPki& pki_;
  std::string id_;
  TestIdentity identity_;
  uint16_t port_ = 0;
  uint16_t quicPort_ = 0;
  std::string peeringPath_;
  std::string routeMapPath_;
  nlohmann::json configuration_;
  int runs_ = 0;
  bool ended_ = false;  // the test stopped or killed this run
  std::unique_ptr<ChildProcess> process_;
};

// A loopback TCP port that refuses every connection for the holder's life: bound, never
// listening, so no other process can take it. A peer entry naming it fails each dial at
// once, which the dialling router logs.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("RefusingPort: cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline std::string peeringText(const std::vector<nlohmann::json>& peers) { return nlohmann::json{{"peers", peers}}.dump(); }

class MeshFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // A router that died unnoticed (a crash, a sanitizer's report) fails the test even
    // when what the test looked at came before.
    for (const MeshRouter* router : routers_) {
      if (router->endedByItself()) {
        ADD_FAILURE() << router->id() << " ended by itself while the test ran: " << router->endSummary();
      }
    }
    if (HasFailure()) {
      for (MeshRouter* router : routers_) router->dumpLog("log of");
    }
  }
  MeshRouter& add(const std::string& suffix) {
    owned_.push_back(std::make_unique<MeshRouter>(pki_, "MESH-" + suffix));
    routers_.push_back(owned_.back().get());
    return *owned_.back();
  }

  // Writes the peering files greatest id first, each lesser one once the greater router
  // has read its own: every router is running and reads its file within one check
  // interval, so each pair starts its dial schedule together, as two routers started at
  // once would, and the greater id first, whatever the time each process took.
  static ::testing::AssertionResult writeInDescendingIdOrder(
      const std::vector<std::pair<MeshRouter*, std::string>>& files) {
    for (const auto& [router, text] : files) {
      const std::string read = "processPeeringFileChange '";
      const size_t before = countOf(router->log(), read);
      router->writePeering(text);
      if (::testing::AssertionResult seen = router->waitForLog(read, std::chrono::seconds(30), before + 1); !seen) {
        return seen;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // "; MESH-C83 had ended: ..." for each of `routers` whose process has ended.
  static std::string endNotes(std::initializer_list<const MeshRouter*> routers) {
    std::string notes;
    for (const MeshRouter* router : routers) notes += router->endNote();
    return notes;
  }

  // Links three running routers whose ids ascend a < b < c into a triangle (a and b
  // also dialling `moreOfA` and `moreOfB`) and waits until every pair is linked: the
  // greater id of each pair dials, so C dials A and B, and B dials A.
  static ::testing::AssertionResult linkTriangle(MeshRouter& a, MeshRouter& b, MeshRouter& c,
                                                 std::vector<nlohmann::json> moreOfA = {},
                                                 std::vector<nlohmann::json> moreOfB = {}) {
    std::vector<nlohmann::json> ofA{MeshRouter::peerEntry(b.id(), b.port()), MeshRouter::peerEntry(c.id(), c.port())};
    ofA.insert(ofA.end(), moreOfA.begin(), moreOfA.end());
    std::vector<nlohmann::json> ofB{MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(c.id(), c.port())};
    ofB.insert(ofB.end(), moreOfB.begin(), moreOfB.end());
    if (::testing::AssertionResult written = writeInDescendingIdOrder(
            {{&c, peeringText({MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(b.id(), b.port())})},
             {&b, peeringText(ofB)},
             {&a, peeringText(ofA)}});
        !written) {
      return written << endNotes({&a, &b, &c});
    }
    // Each wait gives up once any of the three has ended: the link would never come.
    auto logged = [&](const MeshRouter& router, const std::string& text, size_t times) {
      waitUntil(
          [&] { return countOf(router.log(), text) >= times || !a.isRunning() || !b.isRunning() || !c.isRunning(); },
          std::chrono::seconds(30));
      return countOf(router.log(), text) >= times;
    };
    const std::pair<const MeshRouter*, const MeshRouter*> inbound[] = {{&a, &b}, {&a, &c}, {&b, &c}};
    for (const auto& [to, from] : inbound) {
      if (!logged(*to, "inbound peer has registered for " + from->id(), 1)) {
        return ::testing::AssertionFailure() << to->id() << " had not registered " << from->id()
                                             << endNotes({&a, &b, &c});
      }
    }
    if (!logged(c, "onPeerHelloResponse(", 2)) {
      return ::testing::AssertionFailure() << c.id() << " did not hear both hello responses" << endNotes({&a, &b, &c});
    }
    return ::testing::AssertionSuccess();
  }

  TestPki pki_;
  std::vector<std::unique_ptr<MeshRouter>> owned_;
  std::vector<MeshRouter*> routers_;
};
