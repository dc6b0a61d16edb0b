// The mesh harness of the end-to-end tests: real zentraild processes on loopback ports,
// each with its own configuration and peering file and a leaf of one test CA, verifying
// each other. Every wait is bounded; a failing test prints the logs.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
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
  void writePeering(const std::string& text) const { pki_.writeFile(id_ + "-peering.json", text); }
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

  bool start() {
    ++runs_;
    const std::string configurationPath = pki_.writeFile(id_ + ".json", configuration_.dump(2));
    process_ = std::make_unique<ChildProcess>(pki_.directory() + "/" + id_ + "-run" + std::to_string(runs_) + ".log");
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("OMBREL_", 0) != 0) environment.push_back(entry);
    }
    environment.push_back("OMBREL_LOG_USE_COLORS=N");
    if (!process_->start({ZT_ZENTRAILD_PATH, "-cfg:" + configurationPath, "-ll:4", "-nosyslog"}, environment)) {
      return false;
    }
    return process_->waitForOutput("reached non-interactive running state", std::chrono::seconds(15));
  }
  void kill9() {
    if (process_) process_->kill();
  }
  void stop() {
    if (process_) {
      process_->signal(SIGTERM);
      if (!process_->waitForExit(std::chrono::seconds(12))) process_->kill();
    }
  }
  // Whether this run's process is still alive (it may have died of a signal).
  bool isRunning() const { return process_ && !process_->waitForExit(std::chrono::milliseconds(0)).has_value(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // This run's log.
  std::string log() const { return process_ ? process_->output() : ""; }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const {
    return waitUntil([&] { return countOf(log(), text) >= times; }, limit);
  }
  void dumpLog(const char* title) const {
    std::cerr << "---- " << title << " " << id_ << " ----\n" << log() << "\n---- end ----\n";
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
  std::unique_ptr<ChildProcess> process_;
};

inline std::string peeringText(const std::vector<nlohmann::json>& peers) { return nlohmann::json{{"peers", peers}}.dump(); }

class MeshFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (MeshRouter* router : routers_) router->dumpLog("log of");
    }
  }
  MeshRouter& add(const std::string& suffix) {
    owned_.push_back(std::make_unique<MeshRouter>(pki_, "MESH-" + suffix));
    routers_.push_back(owned_.back().get());
    return *owned_.back();
  }

  // Writes the peering files greatest id first, the lesser ones a second later: every
  // router is running and loads its file within one check interval, so each pair starts
  // its dial schedule together, as two routers started at once would, whatever the time
  // each process took to start.
  static void writeInDescendingIdOrder(const std::vector<std::pair<MeshRouter*, std::string>>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      files[i].first->writePeering(files[i].second);
    }
  }

  // Links three running routers whose ids ascend a < b < c into a triangle (a also
  // dialling `moreOfA`) and waits until every pair is linked: the greater id of each
  // pair dials, so C dials A and B, and B dials A.
  static ::testing::AssertionResult linkTriangle(MeshRouter& a, MeshRouter& b, MeshRouter& c,
                                                 std::vector<nlohmann::json> moreOfA = {}) {
    std::vector<nlohmann::json> ofA{MeshRouter::peerEntry(b.id(), b.port()), MeshRouter::peerEntry(c.id(), c.port())};
    ofA.insert(ofA.end(), moreOfA.begin(), moreOfA.end());
    writeInDescendingIdOrder(
        {{&c, peeringText({MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(b.id(), b.port())})},
         {&b, peeringText({MeshRouter::peerEntry(a.id(), a.port()), MeshRouter::peerEntry(c.id(), c.port())})},
         {&a, peeringText(ofA)}});
    using namespace std::chrono_literals;
    const std::pair<const MeshRouter*, const MeshRouter*> inbound[] = {{&a, &b}, {&a, &c}, {&b, &c}};
    for (const auto& [to, from] : inbound) {
      if (!to->waitForLog("inbound peer has registered for " + from->id(), 20s)) {
        return ::testing::AssertionFailure() << to->id() << " never registered " << from->id();
      }
    }
    if (!c.waitForLog("onPeerHelloResponse(", 20s, 2)) {
      return ::testing::AssertionFailure() << c.id() << " did not hear both hello responses";
    }
    return ::testing::AssertionSuccess();
  }

  TestPki pki_;
  std::vector<std::unique_ptr<MeshRouter>> owned_;
  std::vector<MeshRouter*> routers_;
};
