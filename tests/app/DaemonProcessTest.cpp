// Black-box tests of the built daemon: each test spawns zentraild with a configuration and
// a certificate it makes, on a free loopback port, drives it with the independent test
// client, and always kills it in teardown. A failing test prints the daemon's output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/CommandLineOptions.h"
#include "support/ChildProcess.h"
#include "support/FreePorts.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"
#include "support/ThreadCpuTime.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Waits that end as soon as what they wait for happens: generous, since a sanitizer
// build on a busy machine can take seconds for what is quick alone.
constexpr std::chrono::milliseconds kAnswerLimit = 20s;
// An orderly stop. The daemon's own monitor aborts a stop that outlasts 10 s, so a hung
// stop shows as that abort (or as a process still running) well within this.
constexpr std::chrono::milliseconds kStopLimit = 20s;

// The daemon, started with this process's environment less every OMBREL_ variable and
// NOTIFY_SOCKET, plus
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
      // A NOTIFY_SOCKET of whatever runs the tests must never reach the daemon.
      if (overrides.count(name) == 0 && name.rfind("OMBREL_", 0) != 0 && name != "NOTIFY_SOCKET") {
        envText.push_back(entry);
      }
    }
    for (const auto& [name, value] : overrides) envText.push_back(name + "=" + value);
    return ChildProcess::start(std::move(argv), std::move(envText));
  }
};

bool exitedWith(const std::optional<int>& status, int code) {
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
    const std::optional<int> status = daemon_.waitForExit(0ms);
    return status ? " (the daemon had ended: " + describeExitStatus(status) + ")" : "";
  }

  TestPki pki_;
  std::string id_;
  uint16_t port_ = 0;
  Daemon daemon_{pki_.directory() + "/zentraild.log"};
};

TEST_F(DaemonProcessTest, VersionPrintsTheVersionAndExitsZero) {
  ASSERT_TRUE(daemon_.start({"-bogus-first", "--version"}));
  const auto status = daemon_.waitForExit(kAnswerLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_EQ(daemon_.output(), "1.264.9125\n");
}

TEST_F(DaemonProcessTest, NoConfigurationFileExitsWithOne) {
  ASSERT_TRUE(daemon_.start({"-cfg:" + pki_.directory() + "/missing.json"}));
  const auto status = daemon_.waitForExit(kAnswerLimit);
  EXPECT_TRUE(exitedWith(status, 1)) << describeExitStatus(status);
  EXPECT_NE(daemon_.output().find("F/main: no configuration file - aborting"), std::string::npos);
  EXPECT_NE(daemon_.output().find("F/main: failed to load configuration ''"), std::string::npos);
}

TEST_F(DaemonProcessTest, UnknownOptionPrintsTheUsageAndExitsWithOne) {
  // "-fips" is listed in the usage but accepted by neither pass.
  for (const char* option : {"-fips", "-interactivex", "-nosyslog2"}) {
    Daemon daemon(pki_.directory() + "/usage.log");
    ASSERT_TRUE(daemon.start({option, "-cfg:/nonexistent"}));
    const auto status = daemon.waitForExit(kAnswerLimit);
    EXPECT_TRUE(exitedWith(status, 1)) << option << ": " << describeExitStatus(status);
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
    const auto status = daemon.waitForExit(kAnswerLimit);
    EXPECT_TRUE(exitedWith(status, 1)) << c.name << ": " << describeExitStatus(status) << "\n" << daemon.output();
    EXPECT_NE(daemon.output().find(c.fatalLine), std::string::npos) << c.name << "\n" << daemon.output();
    EXPECT_EQ(daemon.output().find("I/main: running in non-interactive mode"), std::string::npos) << c.name;
  }
}

TEST_F(DaemonProcessTest, TimedRunEndsByItselfWithZero) {
  ASSERT_TRUE(startWith(configuration(), {"-mrs:1"}));
  const auto status = daemon_.waitForExit(kAnswerLimit + kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_NE(daemon_.output().find("D/main: stopped"), std::string::npos);
}

TEST_F(DaemonProcessTest, StopSignalsEndATimedRunEarlyWithZero) {
  // A long timed run still polls the stop flag.
  ASSERT_TRUE(startWith(configuration(), {"-mrs:3600"}));
  ASSERT_TRUE(daemon_.waitForOutput("I/main: running in non-interactive mode", kAnswerLimit));
  ASSERT_TRUE(daemon_.signal(SIGINT));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
}

class DaemonStopSignalTest : public DaemonProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStopSignalTest, AcceptsATlsClientAndStopsCleanlyOnTheSignal) {
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  {
    TestClient::Client client;
    ASSERT_TRUE(connect(client)) << client.lastError();
    EXPECT_TRUE(client.sendHello({}));
    // The link stays up after hello: a registration sent after it is answered.
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = "after-hello";
    const auto answer = client.registerStream(request, kAnswerLimit);
    EXPECT_TRUE(answer.has_value() && answer->ok()) << client.lastError() << daemonEnd();
    EXPECT_FALSE(client.isClosed()) << client.lastError();
  }
  ASSERT_TRUE(daemon_.signal(GetParam()));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_NE(daemon_.output().find("D/main: stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST_F(DaemonProcessTest, InteractiveInitialCommandsPrintTheStatisticsAndQuitWithZero) {
  ASSERT_TRUE(startWith(configuration(), {"-interactive", "-ic:s", "-ic:q"}));
  // Start, the 2 s pause before the commands, and the stop.
  const auto status = daemon_.waitForExit(kAnswerLimit + kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  const std::string output = daemon_.output();
  const size_t pause = output.find("Initial commands will be executed in 2 seconds\n");
  const size_t stats = output.find("zentrail> s\n");
  const size_t printed = output.find("\t---Zentrail Stats--------------\n");
  const size_t quit = output.find("zentrail> q\n");
  const size_t stopped = output.find("D/main: stopped");
  ASSERT_NE(pause, std::string::npos);
  ASSERT_NE(stats, std::string::npos);
  ASSERT_NE(printed, std::string::npos);
  ASSERT_NE(quit, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(pause, stats);
  EXPECT_LT(stats, quit);
  EXPECT_LT(printed, stopped);
  EXPECT_NE(output.find("\tactive connections............0\n"), std::string::npos);
  EXPECT_EQ(output.find("running in non-interactive mode"), std::string::npos);
}

TEST_F(DaemonProcessTest, InteractiveConsoleWhoseInputEndedWaitsForTheStopSignal) {
  // Standard input is /dev/null: the console prompts once, sees the end and waits.
  ASSERT_TRUE(startWith(configuration(), {"-interactive"}));
  ASSERT_TRUE(daemon_.waitForOutput("zentrail> ", kAnswerLimit));
  // The console meets the end of its input at once; a client served through the router
  // afterwards shows the process running on past it.
  TestClient::Client client;
  ASSERT_TRUE(connect(client)) << client.lastError() << daemonEnd();
  TestClient::RegisterStreamRequest request;
  request.leafId = "leaf";
  request.streamId = "console-ended";
  const auto answer = client.registerStream(request, kAnswerLimit);
  EXPECT_TRUE(answer.has_value() && answer->ok()) << client.lastError() << daemonEnd();
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
  EXPECT_EQ(daemon_.output().find("D/main: stopping"), std::string::npos);
  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  const std::string output = daemon_.output();
  size_t prompts = 0;
  for (size_t at = output.find("zentrail> "); at != std::string::npos; at = output.find("zentrail> ", at + 1)) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 1u);
}

// A datagram socket bound to `name` ("@abstract" or a path), waiting at most 20 s per read.
int bindNotifySocket(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

std::string receiveNotification(int fd) {
  char buffer[256];
  const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
  return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
}

TEST_F(DaemonProcessTest, UnderSystemdItReportsReadyAfterStartAndStoppingOnSigterm) {
  for (const std::string& name : {"@zt-notify-" + id_, pki_.directory() + "/notify"}) {
    SCOPED_TRACE(name);
    const int fd = bindNotifySocket(name);
    ASSERT_GE(fd, 0);
    Daemon daemon(pki_.directory() + "/service.log");
    ASSERT_TRUE(daemon.start({"-cfg:" + writeConfiguration(configuration())}, {{"NOTIFY_SOCKET", name}}));
    EXPECT_EQ(receiveNotification(fd), "READY=1") << daemon.output();
    // Ready only once the router listens.
    TestClient::Client client;
    EXPECT_TRUE(connect(client)) << client.lastError();
    EXPECT_TRUE(daemon.waitForOutput("reached non-interactive running state as a systemd service", kAnswerLimit))
        << daemon.output();
    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(receiveNotification(fd), "STOPPING=1") << daemon.output();
    const auto status = daemon.waitForExit(kStopLimit);
    EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
    const std::string output = daemon.output();
    EXPECT_LT(output.find("told the service manager 'STOPPING=1'"), output.find("D/main: stopping..."));
    close(fd);
  }
}

TEST_F(DaemonProcessTest, WithoutSystemdNothingIsNotifiedAndTheRunIsInTheForeground) {
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  EXPECT_EQ(daemon_.output().find("as a systemd service"), std::string::npos);
  EXPECT_EQ(daemon_.output().find("told the service manager"), std::string::npos);
  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
}

// Three clients of one stream: each packet reaches the two others byte for byte and
// never comes back to its sender. A client's link carries what the daemon relays in
// order, so an echo would arrive before the next client's packet: each client must get
// exactly the others' packets, in the order they were sent.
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
    const auto answer = clients[i].registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer.has_value()) << "no registration answer for client " << i;
    ASSERT_TRUE(answer->ok()) << answer->raw.dump();
    ASSERT_TRUE(answer->serverToken.has_value());
    tokens[i] = *answer->serverToken;
  }
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(tokens[1], tokens[2]);

  // Client 0 sends once more at the end, after which an echo to client 2 would show.
  const int senders[] = {0, 1, 2, 0};
  TestClient::Bytes lastSent[3];
  for (int round = 0; round < 4; ++round) {
    const int sender = senders[round];
    TestClient::Bytes packet;
    for (int b = 0; b < 200 + round; ++b) packet.push_back(static_cast<uint8_t>(b * 7 + round));
    ASSERT_TRUE(clients[sender].sendStreamData(tokens[sender], packet));
    lastSent[sender] = packet;
    for (int other = 0; other < 3; ++other) {
      if (other == sender) continue;
      const auto message = clients[other].receiveOp(9, kAnswerLimit);
      ASSERT_TRUE(message.has_value()) << "client " << other << " got nothing from " << sender << daemonEnd();
      const TestClient::Bytes got = message->streamPacket();
      ASSERT_FALSE(got == lastSent[other]) << "client " << other << " got its own packet back";
      EXPECT_EQ(got, packet) << "client " << other << " from " << sender;
    }
  }
}

// The daemon with every report on, in a folder of the test, uploading to a local server
// while two clients relay: the files appear within their intervals, the graph renders,
// and an orderly stop still ends with 0 after the uploads.
TEST_F(DaemonProcessTest, WritesAndUploadsItsReportsWhileClientsRelay) {
  TestHttpServer uploads([](const TestHttpRequest&) { return TestHttpServer::response(204, ""); });
  ASSERT_TRUE(uploads.ok());
  const std::string folder = pki_.directory();
  nlohmann::json document = configuration();
  document["name"] = "reporting daemon";
  document["statusReport"] = {{"enabled", true}, {"fileName", folder + "/status-${id}.json"}, {"intervalSecs", 1}};
  document["routeMap"] = {{"enabled", true}, {"fileName", folder + "/routes.json"}, {"minRefreshSecs", 1}};
  document["linkGraph"] = {
      {"enabled", true}, {"fileName", folder + "/links.dot"}, {"minRefreshSecs", 1}, {"includeClients", true}};
  document["streamStatsExport"] = {
      {"enabled", true}, {"fileName", folder + "/streams-${file_num}.json"}, {"intervalSecs", 1}, {"format", 1}};
  document["statusUpload"] = {{"baseUrl", uploads.baseUrl() + "/reports"}, {"timeoutSecs", 5}};
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());

  TestClient::Client clients[2];
  uint16_t tokens[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connect(clients[i])) << clients[i].lastError();
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = "reported-stream";
    request.clientToken = static_cast<uint16_t>(10 + i);
    const auto answer = clients[i].registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer.has_value() && answer->ok() && answer->serverToken.has_value()) << daemonEnd();
    tokens[i] = *answer->serverToken;
  }
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(clients[0].sendStreamData(tokens[0], TestClient::Bytes(64, static_cast<uint8_t>(n))));
    ASSERT_TRUE(clients[1].receiveOp(9, kAnswerLimit).has_value()) << daemonEnd();
  }

  const std::string statusFile = folder + "/status-" + id_ + ".json";
  const auto uploaded = [&uploads](const std::string& path) {
    for (const TestHttpRequest& request : uploads.requests()) {
      if (request.path == path) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        return readWholeFile(folder + "/routes.json").find("\"blobs\":3") != std::string::npos &&
               readWholeFile(folder + "/streams-000001.json").find("\"rxBlobs\"") != std::string::npos &&
               readWholeFile(statusFile).find("\"uptime\"") != std::string::npos &&
               readWholeFile(folder + "/links.dot").find("}\n") != std::string::npos && uploaded("/reports/zt") &&
               uploaded("/reports/zt-routes") && uploaded("/reports/zt-links") && uploaded("/reports/zt-streams");
      }))
      << readWholeFile(folder + "/routes.json") << daemonEnd();

  const nlohmann::json status = nlohmann::json::parse(readWholeFile(statusFile));
  EXPECT_EQ(status["name"], "reporting daemon");
  EXPECT_EQ(status["instanceId"].get<std::string>().size(), 32u);
  EXPECT_GE(status["connections"]["active"].get<uint64_t>(), 2u);
  EXPECT_EQ(std::system(("dot -Tsvg '" + folder + "/links.dot' -o '" + folder + "/links.svg'").c_str()), 0);

  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto exit = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(exit, 0)) << describeExitStatus(exit);
  EXPECT_EQ(daemon_.output().find("E/Zentrail"), std::string::npos);
}

// A loopback HTTP endpoint that accepts and reads but never answers: an upload to it
// waits for its whole budget. Its thread ends by itself after `lifetime`.
class SilentServer {
 public:
  explicit SilentServer(std::chrono::milliseconds lifetime) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, end = std::chrono::steady_clock::now() + lifetime] {
      std::vector<int> accepted;
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> entries{{listener_, POLLIN, 0}};
        for (int fd : accepted) entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
        if ((entries[0].revents & POLLIN) != 0) {
          const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) accepted.push_back(fd);
        }
        for (size_t i = 1; i < entries.size(); ++i) {
          char buffer[4096];
          if ((entries[i].revents & POLLIN) != 0 && ::recv(entries[i].fd, buffer, sizeof(buffer), 0) > 0) {
            reads_ += 1;
          }
        }
      }
      for (int fd : accepted) ::close(fd);
    });
  }
  ~SilentServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Reads that brought request bytes.
  uint64_t reads() const { return reads_.load(); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reads_{0};
  std::thread thread_;
};

// The stop used to wait out an upload in flight: with an endpoint that accepted and
// never answered and "timeoutSecs" 30, the process ended nearly 30 s after SIGTERM, long
// after the hung-stop monitor had been disarmed and at systemd's stop time-out. The
// upload has the longest budget there is (30 s), so that wait stands well apart from the
// time an orderly stop may take on a busy machine.
TEST_F(DaemonProcessTest, StopCutsAnUploadToASilentEndpointShort) {
  SilentServer silent(90s);
  ASSERT_NE(silent.port(), 0);
  nlohmann::json document = configuration();
  document["statusReport"] = {
      {"enabled", true}, {"fileName", pki_.directory() + "/silent-status.json"}, {"intervalSecs", 1}};
  document["statusUpload"] = {{"baseUrl", "http://127.0.0.1:" + std::to_string(silent.port()) + "/reports"},
                              {"timeoutSecs", 30}};
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());
  // The first upload has reached the endpoint and waits for its answer.
  ASSERT_TRUE(waitUntil([&] { return silent.reads() > 0; })) << daemonEnd();

  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_NE(daemon_.output().find("D/main: stopped"), std::string::npos);
  EXPECT_EQ(daemon_.output().find("killing process due to hung shutdown"), std::string::npos);
}

// Descriptors the daemon holds open now; -1 when they cannot be read.
int openDescriptorCount(pid_t pid) {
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

// Closing a link used to re-decide its fan-out mode by scanning the whole routing map once
// per stream it held: a client with thousands of streams that reset its link held the main
// queue for seconds, until the watchdog aborted the daemon and every client was gone.
TEST_F(DaemonProcessTest, ClientResettingALinkWithManyStreamsLeavesTheDaemonServing) {
  constexpr int kStreams = 20000;
  constexpr int kBatch = 500;
  // The closure's cost to "ztMainQ" in CPU time, which a busy machine hardly changes:
  // linear, it is under a second even under ThreadSanitizer; as it was, about 15 s
  // without a sanitizer.
  constexpr auto kClosureCpuLimit = 5s;
  nlohmann::json document = configuration();
  // The watchdog aborts on a hang as in service, but only after a hold that a slow
  // sanitizer build on a busy machine does not reach by far.
  document["watchdog"] = {{"abortOnHang", true}, {"hangDetectionMs", 5000}, {"intervalMs", 11000}};
  // Signing is not what this test is about, and it would make the registrations slow.
  document["disableMessageSigning"] = true;
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());
  const int baseline = openDescriptorCount(daemon_.pid());
  ASSERT_GT(baseline, 0);
  std::optional<std::chrono::milliseconds> cpuBefore;
  {
    TestClient::Client heavy;
    ASSERT_TRUE(connect(heavy)) << heavy.lastError();
    for (int first = 0; first < kStreams; first += kBatch) {
      for (int i = first; i < first + kBatch; ++i) {
        TestClient::RegisterStreamRequest request;
        request.leafId = "leaf";
        request.streamId = "many-" + std::to_string(i);
        request.clientToken = static_cast<uint16_t>(i);
        ASSERT_NE(heavy.sendRegisterStream(request), 0u) << heavy.lastError();
      }
      for (int i = first; i < first + kBatch; ++i) {
        const auto answer = heavy.receiveOp(2, kAnswerLimit);
        ASSERT_TRUE(answer.has_value()) << "no answer for registration " << i << daemonEnd();
        const auto parsed = TestClient::RegisterStreamAnswer::fromMessage(*answer);
        ASSERT_TRUE(parsed && parsed->ok()) << answer->describe();
      }
    }
    cpuBefore = threadCpuTime(daemon_.pid(), "ztMainQ");
    ASSERT_TRUE(cpuBefore.has_value()) << "the daemon's \"ztMainQ\" thread cannot be read";
    // A reset, not an orderly close.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(heavy.nativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    heavy.close();
  }

  // The closure has run to its end, where the link lets its socket go.
  ASSERT_TRUE(waitUntil([&] { return openDescriptorCount(daemon_.pid()) == baseline; }))
      << "descriptors: " << openDescriptorCount(daemon_.pid()) << ", at start " << baseline << daemonEnd();
  const std::optional<std::chrono::milliseconds> cpuAfter = threadCpuTime(daemon_.pid(), "ztMainQ");
  ASSERT_TRUE(cpuAfter.has_value()) << daemonEnd();
  EXPECT_LT(*cpuAfter - *cpuBefore, kClosureCpuLimit)
      << "the closure took " << (*cpuAfter - *cpuBefore).count() << " ms of CPU time on \"ztMainQ\"";
  // A new client is served.
  TestClient::Client next;
  ASSERT_TRUE(connect(next)) << next.lastError() << daemonEnd();
  TestClient::RegisterStreamRequest request;
  request.leafId = "leaf";
  request.streamId = "after-the-reset";
  const auto answer = next.registerStream(request, kAnswerLimit);
  ASSERT_TRUE(answer.has_value()) << "the daemon did not answer a new client" << daemonEnd();
  EXPECT_TRUE(answer->ok()) << answer->raw.dump();
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
  EXPECT_EQ(daemon_.output().find("detected hang"), std::string::npos);
}

// ---- Links that a client turns into inbound peer links ---------------------------------

nlohmann::json peerHello(const std::string& id) {
  return {{"id", id}, {"name", "not a router"}, {"domainName", ""}, {"capabilities", nlohmann::json::object()}};
}

// What a client does with op 12 before it goes; each leaves the daemon by its own path.
struct PeerHelloCase {
  const char* name;
  std::function<void(TestClient::Client&, const std::string& daemonId)> act;
};

TEST_F(DaemonProcessTest, LostAndRefusedPeerHelloLinksLeaveNoSocketAndNoSlotBehind) {
  nlohmann::json document = configuration();
  document["limits"]["maxClients"] = 2;
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());
  const int baseline = openDescriptorCount(daemon_.pid());
  ASSERT_GT(baseline, 0);

  const std::vector<PeerHelloCase> cases{
      // The answer to op 12 shows the link is an inbound peer link before it goes.
      {"op 12 then close",
       [](TestClient::Client& client, const std::string&) {
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello("SOME-PEER")));
         EXPECT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, kAnswerLimit).has_value());
         client.close();
       }},
      {"op 12 refused",
       [](TestClient::Client& client, const std::string& daemonId) {
         // A far end that names this daemon is refused and closed by the daemon.
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello(daemonId)));
         EXPECT_TRUE(client.waitForClose(kAnswerLimit));
       }},
      {"op 12 then op 9",
       [](TestClient::Client& client, const std::string&) {
         EXPECT_TRUE(client.sendMessage(12, 1, peerHello("OTHER-PEER")));
         EXPECT_TRUE(client.sendStreamData(1, TestClient::Bytes(32, 0x5a)));
         EXPECT_TRUE(client.receiveOp(TestClient::opPeerHelloResponse, kAnswerLimit).has_value());
         client.close();
       }},
  };
  std::string daemonId = id_;
  for (char& c : daemonId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // More links than "maxClients" in all, one after another: each must leave its slot.
  for (int round = 0; round < 2; ++round) {
    for (const PeerHelloCase& c : cases) {
      SCOPED_TRACE(c.name);
      TestClient::Client client;
      ASSERT_TRUE(connect(client)) << client.lastError();
      c.act(client, daemonId);
    }
  }

  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount(daemon_.pid()) == baseline; }))
      << "descriptors: " << openDescriptorCount(daemon_.pid()) << ", at start " << baseline << daemonEnd();
  // The connection map is empty again: two clients at once fill "maxClients" exactly.
  TestClient::Client first;
  TestClient::Client second;
  ASSERT_TRUE(connect(first)) << first.lastError();
  ASSERT_TRUE(connect(second)) << second.lastError();
  TestClient::RegisterStreamRequest request;
  request.leafId = "leaf";
  request.streamId = "after-peer-hellos";
  request.clientToken = 1;
  for (TestClient::Client* client : {&first, &second}) {
    const auto answer = client->registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer.has_value() && answer->ok()) << "a new client was not served" << daemonEnd();
  }
  EXPECT_EQ(daemon_.output().find("client connection request denied due to limits"), std::string::npos);
}

// ---- Descriptor exhaustion ---------------------------------------------------------------

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The daemon under a small limit of open files, with clients held open until it has
// none left: it pauses accepting (one warning per pause) instead of spinning on accept
// and flooding its log, admits a client again once others leave, and stops cleanly on
// SIGTERM while still exhausted.
// Kilobytes of a process's resident set, current ("VmRSS") or peak ("VmHWM"); -1 when
// the status cannot be read.
long residentKb(pid_t pid, const std::string& field) {
  const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// Each peering entry had a client TLS context of its own and a logged certificate dump,
// about 75 KB and half a millisecond of "ztMainQ" each: 20,000 entries (a 1.2 MB file)
// exhausted memory and aborted the router. Entries with the same certificate share one.
TEST_F(DaemonProcessTest, PeeringFileOfTwentyThousandEntriesLoadsWhileAClientRelays) {
  constexpr int kEntries = 20000;
  nlohmann::json document = configuration();
  const std::string peeringPath = pki_.directory() + "/" + id_ + "-peering.json";
  document["peeringConfigurationFileName"] = peeringPath;
  document["peeringConfigurationFileCheckSecs"] = 1;
  pki_.writeFile(id_ + "-peering.json", R"({"peers":[]})");
  ASSERT_TRUE(startWith(document));
  ASSERT_TRUE(waitUntilRunning());

  TestClient::Client sender;
  TestClient::Client receiver;
  uint16_t tokens[2] = {};
  TestClient::Client* clients[2] = {&sender, &receiver};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connect(*clients[i])) << clients[i]->lastError();
    ASSERT_TRUE(clients[i]->sendHello({}));
    TestClient::RegisterStreamRequest request;
    request.leafId = "leaf-" + std::to_string(i);
    request.streamId = "relay-during-peering";
    request.clientToken = static_cast<uint16_t>(10 + i);
    const auto answer = clients[i]->registerStream(request, kAnswerLimit);
    ASSERT_TRUE(answer && answer->ok() && answer->serverToken) << daemonEnd();
    tokens[i] = *answer->serverToken;
  }
  const long baselineKb = residentKb(daemon_.pid(), "VmRSS");
  ASSERT_GT(baselineKb, 0);

  // Peers that all sort after this router's id, so it waits before dialling them; no
  // one listens on their port.
  nlohmann::json peers = nlohmann::json::array();
  for (int i = 0; i < kEntries; ++i) {
    char id[24];
    std::snprintf(id, sizeof(id), "PEER-%05d", i);
    peers.push_back({{"id", id}, {"host", {{"address", "127.0.0.1"}, {"port", 9}}}});
  }
  pki_.writeFile(id_ + "-peering.json", nlohmann::json{{"peers", peers}}.dump());

  // The client relays throughout: every packet arrives while the list is loaded. Stream
  // data goes through "ztMainQ", so a packet sent once the apply step has begun (its
  // first entry is logged) arrives only after it.
  auto relay = [&](uint8_t fill) {
    const TestClient::Bytes packet(100, fill);
    if (!sender.sendStreamData(tokens[0], packet)) return false;
    const auto message = receiver.receiveOp(9, kAnswerLimit);
    return message.has_value() && message->streamPacket() == packet;
  };
  const std::string first = "adding peer connection [PEER-00000 @";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int relayed = 0;
  while (daemon_.output().find(first) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(relay(static_cast<uint8_t>(relayed))) << "packet " << relayed << " was not relayed" << daemonEnd();
    ++relayed;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(daemon_.output().find(first), std::string::npos) << "the list was not applied" << daemonEnd();
  ASSERT_TRUE(relay(0xab)) << "nothing relayed after the list" << daemonEnd();
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
  // Read before the first dials (3 s after the list).
  const long peakKb = residentKb(daemon_.pid(), "VmHWM");
  const std::string output = daemon_.output();
  // The certificate is described once (and once more as the listener's identity), not
  // once per entry.
  size_t descriptions = 0;
  for (size_t at = output.find("subject....."); at != std::string::npos; at = output.find("subject.....", at + 1)) {
    ++descriptions;
  }
  EXPECT_LE(descriptions, 2u);
  // A context per entry cost about 40 to 75 KB each; a shared one leaves about 11 KB
  // (about 30 KB under the sanitizers, which the daemon is then built with too).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kBoundKbPerEntry = 60;
#else
  constexpr long kBoundKbPerEntry = 25;
#endif
  EXPECT_LT(peakKb - baselineKb, kEntries * kBoundKbPerEntry)
      << "baseline " << baselineKb << " KB, peak " << peakKb << " KB";

  // The dials begin 3 s after the list, a bounded number per second: the client's
  // packets keep getting through while they run. With every peer dialled in one pass
  // none got through for over a minute. The packets go on for 8 s, and at least until
  // the outcome of a dial is logged, however slow the machine.
  const std::string dialFailed = "onOutboundPeerConnectionLost";
  const auto dialling = std::chrono::steady_clock::now() + 8s;
  bool dialled = false;
  for (int i = 0; std::chrono::steady_clock::now() < dialling || !dialled; ++i) {
    ASSERT_TRUE(relay(static_cast<uint8_t>(i))) << "packet " << i << " was not relayed while dialling" << daemonEnd();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no dial was made";
    dialled = dialled || daemon_.output().find(dialFailed) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(daemon_.waitForExit(0ms).has_value()) << daemonEnd();
}

TEST_F(DaemonProcessTest, DescriptorExhaustionPausesAcceptingAdmitsAgainAndStopsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime in the daemon needs descriptors of its own (its check that a
  // vtable is readable opens a pipe): with none left it reports objects as corrupt.
  GTEST_SKIP() << "not meaningful in a sanitizer build: the runtime needs descriptors of its own";
#endif
  constexpr uint64_t kOpenFiles = 64;
  daemon_.setOpenFilesLimit(kOpenFiles);
  ASSERT_TRUE(startWith(configuration()));
  ASSERT_TRUE(waitUntilRunning());
  // Raising the soft limit to the hard one leaves the test's limit as it is.
  EXPECT_NE(daemon_.output().find("I/main: open files limit: 64"), std::string::npos);

  TestClient::ConnectOptions options;
  options.port = port_;
  options.timeout = 1500ms;
  std::vector<std::unique_ptr<TestClient::Client>> held;
  const auto acceptFailures = [&] {
    const std::string log = daemon_.output();
    return occurrences(log, "cannot accept connections") + occurrences(log, "Error from accept() call");
  };
  // Clients until one does not get through while the daemon reports that it could not
  // accept (a handshake that was only slow on a busy machine does not count); bounded by
  // more than the limit allows.
  auto exhaust = [&] {
    for (uint64_t i = 0; i < kOpenFiles + 16; ++i) {
      auto client = std::make_unique<TestClient::Client>();
      const size_t failuresBefore = acceptFailures();
      if (client->connect(options)) {
        held.push_back(std::move(client));
      } else if (acceptFailures() > failuresBefore) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(exhaust()) << "every client got through";
  const size_t admitted = held.size();
  ASSERT_GT(admitted, 4u);

  // Accepting is paused and resumed about once a second, with one warning each time.
  EXPECT_TRUE(waitUntil([&] { return occurrences(daemon_.output(), "accepting paused for 1000 ms") >= 3; }))
      << daemonEnd();
  const std::string log = daemon_.output();
  EXPECT_LT(log.size(), 512u * 1024u) << "the log grew to " << log.size() << " bytes";
  EXPECT_LE(occurrences(log, "accepting paused"), 12u);
  EXPECT_EQ(occurrences(log, "Error from accept() call"), 0u);

  // Half the clients leave: a new client is admitted and served.
  held.resize(admitted / 2);
  TestClient::Client again;
  EXPECT_TRUE(waitUntil([&] { return again.connect(options); })) << again.lastError() << daemonEnd();
  TestClient::RegisterStreamRequest request;
  request.leafId = "leaf";
  request.streamId = "after-exhaustion";
  request.clientToken = 1;
  const auto answer = again.registerStream(request, kAnswerLimit);
  EXPECT_TRUE(answer.has_value() && answer->ok()) << "the client admitted again was not served";

  // Exhausted once more, the daemon still stops in order.
  ASSERT_TRUE(exhaust()) << "every client got through";
  ASSERT_TRUE(daemon_.signal(SIGTERM));
  const auto status = daemon_.waitForExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, 0)) << describeExitStatus(status);
  EXPECT_EQ(daemon_.output().find("killing process due to hung shutdown"), std::string::npos);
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
    ASSERT_TRUE(daemon_.waitForOutput("QUIC listener started on UDP port " + std::to_string(quicPort_), kAnswerLimit));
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
    status = client.waitForExit(kAnswerLimit);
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
  options.timeout = kAnswerLimit;
  ASSERT_TRUE(client.connect(options)) << client.lastError();
}

TEST_F(DaemonQuicTest, QuicAndTlsClientsRelayThroughTheDaemonByteForByte) {
  TestClient::Client quic;
  TestClient::ConnectOptions options;
  options.quic = true;
  options.port = quicPort_;
  options.timeout = kAnswerLimit;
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
    const auto answer = clients[i]->registerStream(request, kAnswerLimit);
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
    const auto message = clients[1 - sender]->receiveOp(9, kAnswerLimit);
    ASSERT_TRUE(message.has_value()) << "nothing reached client " << 1 - sender;
    EXPECT_EQ(message->streamPacket(), packet);
  }
}

}  // namespace
