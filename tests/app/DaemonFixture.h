// The daemon tests' shared ground: zentraild started as a child process with a
// configuration and a certificate the test makes, on a free loopback port, and the
// fixture that always kills it in teardown and prints its output when a test failed.
// Inline and outside any unnamed namespace, so the fixture is one class in every file
// that uses it (Google Test tells fixtures apart by type).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

extern char** environ;

// Waits that end as soon as what they wait for happens: generous, since a sanitizer
// build on a busy machine can take seconds for what is quick alone.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(20);
// An orderly stop. The daemon's own monitor aborts a stop that outlasts 10 s, so a hung
// stop shows as that abort (or as a process still running) well within this.
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(20);

// The daemon, started with this process's environment less every OMBREL_ variable and
// NOTIFY_SOCKET, plus the test's own and colours off, so the log reads the same everywhere.
class Daemon : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  bool start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> argv{ZT_ZENTRAILD_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envText;
    std::map<std::string, std::string> overrides = environment;
    overrides.emplace("OMBREL_LOG_USE_COLORS", "N");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // A NOTIFY_SOCKET of whatever runs the tests must never reach the daemon.
      if (overrides.count(name) == 0 && name.rfind("OMBREL_", 0) != 0 && name != "NOTIFY_SOCKET") {
        envText.push_back(entry);
      }
    }
    for (const auto& [name, value] : overrides) envText.push_back(name + "=" + value);
    return ChildProcess::start(std::move(argv), std::move(envText));
  }
};

// A registration of `streamId` by `leafId`, under the client's own token for it.
inline TestClient::RegisterStreamRequest streamRequest(std::string leafId, std::string streamId,
                                                       uint16_t clientToken = 0) {
  TestClient::RegisterStreamRequest request;
  request.leafId = std::move(leafId);
  request.streamId = std::move(streamId);
  request.clientToken = clientToken;
  return request;
}

inline bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int sequence = 0;
    id_ = "daemon-test-" + std::to_string(getpid()) + "-" + std::to_string(++sequence);
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    if (HasFailure())
      std::cerr << "---- zentraild output ----\n" << shortenedOutput(daemon_.output()) << "\n---- end ----\n";
    daemon_.kill();
  }

  // The test configuration: the test PKI's leaf as identity, loopback only, two i/o
  // pools, clients not asked for certificates, no refusal for CPU load (a busy test
  // machine must not turn the tests' clients away) and no UDP streaming on its fixed port.
  nlohmann::json configuration() const {
    return {{"id", id_},
            {"interfaceName", "lo"},
            {"listenPort", port_},
            {"ioPools", 2},
            {"certificate",
             {{"certificate", TestPki::chainPem({&pki_.leaf(), &pki_.intermediate()})}, {"key", pki_.leaf().keyPem}}},
            {"tls", {{"verifyPeers", false}}},
            {"limits", {{"denyNewConnectionCpuThreshold", 101}}},
            {"watchdog", {{"abortOnHang", false}}},
            {"udpStreaming", {{"enabled", false}}}};
  }

  std::string writeConfiguration(const nlohmann::json& document) const {
    return pki_.writeFile(id_ + ".json", document.dump(2));
  }

  bool startWith(const nlohmann::json& document, std::vector<std::string> extra = {},
                 const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> arguments{"-cfg:" + writeConfiguration(document)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return daemon_.start(arguments, environment);
  }

  bool waitUntilRunning() { return daemon_.waitForOutput("reached non-interactive running state", kAnswerLimit); }

  bool connect(TestClient::Client& client) {
    TestClient::ConnectOptions options;
    options.port = port_;
    options.timeout = kAnswerLimit;
    return client.connect(options);
  }

  // For a failure message: how the daemon ended, when it has.
  std::string daemonEnd() {
    const std::optional<int> status = daemon_.waitForExit(std::chrono::milliseconds::zero());
    return status ? " (the daemon had ended: " + describeExitStatus(status) + ")" : "";
  }

  TestPki pki_;
  std::string id_;
  uint16_t port_ = 0;
  Daemon daemon_{pki_.directory() + "/zentraild.log"};
};

// Descriptors the daemon holds open now; -1 when they cannot be read.
inline int openDescriptorCount(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}
