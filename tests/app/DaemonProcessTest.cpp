// Black-box tests of the built daemon: each test spawns zentraild with a configuration and
// a certificate it makes, on a free loopback port, drives it with the independent test
// client, and always kills it in teardown. A failing test prints the daemon's output.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/CommandLineOptions.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "testclient/Client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The daemon, started with this process's environment less every OMBREL_ variable, plus
// the test's own and colours off, so the log reads the same everywhere.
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
      if (overrides.count(name) == 0 && name.rfind("OMBREL_", 0) != 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : overrides) envText.push_back(name + "=" + value);
    return ChildProcess::start(std::move(argv), std::move(envText));
  }
};

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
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
    if (HasFailure()) std::cerr << "---- zentraild output ----\n" << daemon_.output() << "\n---- end ----\n";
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

  bool waitUntilRunning() { return daemon_.waitForOutput("reached non-interactive running state", 10s); }

  bool connect(TestClient::Client& client) {
    TestClient::ConnectOptions options;
    options.port = port_;
    return client.connect(options);
  }

  TestPki pki_;
  std::string id_;
  uint16_t port_ = 0;
  Daemon daemon_{pki_.directory() + "/zentraild.log"};
};

TEST_F(DaemonProcessTest, VersionPrintsTheVersionAndExitsZero) {
  ASSERT_TRUE(daemon_.start({"-bogus-first", "--version"}));
  const auto status = daemon_.waitForExit(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status);
  EXPECT_EQ(daemon_.output(), "1.264.9125\n");
}

TEST_F(DaemonProcessTest, NoConfigurationFileExitsWithOne) {
  ASSERT_TRUE(daemon_.start({"-cfg:" + pki_.directory() + "/missing.json"}));
  const auto status = daemon_.waitForExit(10s);
  EXPECT_TRUE(exitedWith(status, 1)) << describe(status);
  EXPECT_NE(daemon_.output().find("F/main: no configuration file - aborting"), std::string::npos);
  EXPECT_NE(daemon_.output().find("F/main: failed to load configuration ''"), std::string::npos);
}

TEST_F(DaemonProcessTest, UnknownOptionPrintsTheUsageAndExitsWithOne) {
  // "-fips" is listed in the usage but accepted by neither pass.
  for (const char* option : {"-fips", "-interactivex", "-nosyslog2"}) {
    Daemon daemon(pki_.directory() + "/usage.log");
    ASSERT_TRUE(daemon.start({option, "-cfg:/nonexistent"}));
    const auto status = daemon.waitForExit(10s);
    EXPECT_TRUE(exitedWith(status, 1)) << option << ": " << describe(status);
    EXPECT_NE(daemon.output().find(kUsageText), std::string::npos) << option << "\n" << daemon.output();
    // Nothing after the unknown option is read: no configuration is looked for.
    EXPECT_EQ(daemon.output().find("no configuration file"), std::string::npos) << option;
  }
}

// Start-up failures that abort: with debug-on-abort the abort returns and start-up
// still ends with exit code 1 instead of carrying on without the missing value.
struct AbortingStart {
  const char* name;
  void (*change)(nlohmann::json& configuration);
  const char* fatalLine;
};

TEST_F(DaemonProcessTest, AbortingStartUpEndsWithOneWhenTheAbortReturns) {
  const AbortingStart cases[] = {
      {"no router certificate", [](nlohmann::json& c) { c.erase("certificate"); },
       "F/main: no security certificate and/or key provided - aborting"},
      {"websocket without identity",
       [](nlohmann::json& c) { c["websocket"] = {{"enabled", true}, {"requireTls", true}}; },
       "F/main: no security certificate and/or key provided for websocket - aborting"},
      {"invalid ipFamily", [](nlohmann::json& c) { c["ipFamily"] = 5; }, "F/main: invalid 'ipFamily'"},
  };
  for (const AbortingStart& c : cases) {
    nlohmann::json document = configuration();
    c.change(document);
    Daemon daemon(pki_.directory() + "/abort.log");
    ASSERT_TRUE(daemon.start({"-cfg:" + writeConfiguration(document)}, {{"OMBREL_PLATFORM_DEBUG_ON_ABORT", "Y"}}));
    const auto status = daemon.waitForExit(10s);
    EXPECT_TRUE(exitedWith(status, 1)) << c.name << ": " << describe(status) << "\n" << daemon.output();
    EXPECT_NE(daemon.output().find(c.fatalLine), std::string::npos) << c.name << "\n" << daemon.output();
    EXPECT_EQ(daemon.output().find("I/main: running in non-interactive mode"), std::string::npos) << c.name;
  }
}

TEST_F(DaemonProcessTest, TimedRunEndsByItselfWithZero) {
  ASSERT_TRUE(startWith(configuration(), {"-mrs:1"}));
  const auto status = daemon_.waitForExit(15s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status);
  EXPECT_NE(daemon_.output().find("D/main: stopped"), std::string::npos);
}

TEST_F(DaemonProcessTest, StopSignalsEndATimedRunEarlyWithZero) {
  // A long timed run still polls the stop flag.
  ASSERT_TRUE(startWith(configuration(), {"-mrs:3600"}));
  ASSERT_TRUE(daemon_.waitForOutput("I/main: running in non-interactive mode", 10s));
  ASSERT_TRUE(daemon_.signal(SIGINT));
  const auto status = daemon_.waitForExit(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status);
}

class DaemonStopSignalTest : public DaemonProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStopSignalTest, AcceptsATlsClientAndStopsCleanlyOnTheSignal) {
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  {
    TestClient::Client client;
    ASSERT_TRUE(connect(client)) << client.lastError();
    EXPECT_TRUE(client.sendHello({}));
    // The link stays up after hello.
    client.receive(300ms);
    EXPECT_FALSE(client.isClosed()) << client.lastError();
  }
  ASSERT_TRUE(daemon_.signal(GetParam()));
  const auto status = daemon_.waitForExit(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status);
  EXPECT_NE(daemon_.output().find("D/main: stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

// Three clients of one stream: each packet reaches the two others byte for byte and
// never comes back to its sender.
TEST_F(DaemonProcessTest, ThreeClientsRelayThroughTheDaemonWithoutEcho) {
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  TestClient::Client clients[3];
  for (auto& client : clients) ASSERT_TRUE(connect(client)) << client.lastError();
  uint16_t tokens[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i].sendHello({}));
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf-" + std::to_string(i);
    request.streamId = "relay-stream";
    request.clientToken = static_cast<uint16_t>(100 + i);
    const auto answer = clients[i].registerStream(request, 5000ms);
    ASSERT_TRUE(answer.has_value()) << "no registration answer for client " << i;
    ASSERT_TRUE(answer->ok()) << answer->raw.dump();
    ASSERT_TRUE(answer->serverToken.has_value());
    tokens[i] = *answer->serverToken;
  }
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(tokens[1], tokens[2]);

  for (int sender = 0; sender < 3; ++sender) {
    TestClient::Bytes packet;
    for (int b = 0; b < 200 + sender; ++b) packet.push_back(static_cast<uint8_t>(b * 7 + sender));
    ASSERT_TRUE(clients[sender].sendStreamData(tokens[sender], packet));
    for (int other = 0; other < 3; ++other) {
      if (other == sender) continue;
      const auto message = clients[other].receiveOp(9, 5000ms);
      ASSERT_TRUE(message.has_value()) << "client " << other << " got nothing from " << sender;
      EXPECT_EQ(message->streamPacket(), packet) << "client " << other << " from " << sender;
    }
    // No echo: the sender gets nothing back.
    const auto echo = clients[sender].receiveOp(9, 300ms);
    EXPECT_FALSE(echo.has_value()) << "client " << sender << " got its own packet back";
  }
}

// The daemon with its QUIC listener on a free UDP port.
class DaemonQuicTest : public DaemonProcessTest {
 protected:
  void SetUp() override {
    DaemonProcessTest::SetUp();
    quicPort_ = freeUdpPort();
    ASSERT_NE(quicPort_, 0);
    nlohmann::json document = configuration();
    document["quic"] = {{"enabled", true}, {"listenPort", quicPort_}};
    ASSERT_TRUE(startWith(document));
    ASSERT_TRUE(waitUntilRunning());
    ASSERT_TRUE(daemon_.waitForOutput("QUIC listener started on UDP port " + std::to_string(quicPort_), 5s));
  }

  // OpenSSL's own command-line client over QUIC, offering `alpn`; its standard input is
  // empty, so it ends after the handshake. Returns its output; `status` its exit status.
  std::string runOpenSslClient(const std::string& alpn, std::optional<int>& status) {
    static int sequence = 0;
    ChildProcess client(pki_.directory() + "/s_client-" + std::to_string(++sequence) + ".log");
    if (!client.start({ZT_OPENSSL_BIN, "s_client", "-quic", "-alpn", alpn, "-connect",
                       "127.0.0.1:" + std::to_string(quicPort_), "-servername", "leaf.test"})) {
      return "(could not start " ZT_OPENSSL_BIN ")";
    }
    status = client.waitForExit(15s);
    return client.output();
  }

  uint16_t quicPort_ = 0;
};

TEST_F(DaemonQuicTest, OpenSslCommandLineClientCompletesTheHandshakeAndAnotherAlpnIsRefused) {
  std::optional<int> status;
  const std::string good = runOpenSslClient("qvx-zentrail-v1", status);
  ASSERT_TRUE(status.has_value()) << good;
  EXPECT_NE(good.find("ALPN protocol: qvx-zentrail-v1"), std::string::npos) << good;
  EXPECT_NE(good.find("TLSv1.3"), std::string::npos) << good;

  const std::string other = runOpenSslClient("other-protocol", status);
  ASSERT_TRUE(status.has_value()) << other;
  EXPECT_EQ(other.find("ALPN protocol: qvx-zentrail-v1"), std::string::npos) << other;
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << other;

  // The daemon runs on and still takes a QUIC client.
  TestClient::Client client;
  TestClient::ConnectOptions options;
  options.quic = true;
  options.port = quicPort_;
  ASSERT_TRUE(client.connect(options)) << client.lastError();
}

TEST_F(DaemonQuicTest, QuicAndTlsClientsRelayThroughTheDaemonByteForByte) {
  TestClient::Client quic;
  TestClient::ConnectOptions options;
  options.quic = true;
  options.port = quicPort_;
  ASSERT_TRUE(quic.connect(options)) << quic.lastError();
  TestClient::Client tls;
  ASSERT_TRUE(connect(tls)) << tls.lastError();
  uint16_t tokens[2] = {};
  TestClient::Client* clients[2] = {&quic, &tls};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->sendHello({}));
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf-" + std::to_string(i);
    request.streamId = "quic-and-tls";
    request.clientToken = static_cast<uint16_t>(7 + i);
    const auto answer = clients[i]->registerStream(request, 5000ms);
    ASSERT_TRUE(answer.has_value()) << clients[i]->lastError();
    ASSERT_TRUE(answer->ok()) << answer->raw.dump();
    EXPECT_TRUE(clients[i]->verifyRegisterSignature(*answer)) << "client " << i;
    tokens[i] = *answer->serverToken;
  }
  ASSERT_EQ(tokens[0], tokens[1]);
  for (int sender = 0; sender < 2; ++sender) {
    TestClient::Bytes packet;
    for (int b = 0; b < 5000 + sender; ++b) packet.push_back(static_cast<uint8_t>(b * 13 + sender));
    ASSERT_TRUE(clients[sender]->sendStreamData(tokens[0], packet));
    const auto message = clients[1 - sender]->receiveOp(9, 5000ms);
    ASSERT_TRUE(message.has_value()) << "nothing reached client " << 1 - sender;
    EXPECT_EQ(message->streamPacket(), packet);
  }
}

}  // namespace
