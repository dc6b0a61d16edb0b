// Black-box tests of the built daemon: each test spawns zentraild with a configuration and
// a certificate it makes, on a free loopback port, drives it with the independent test
// client, and always kills it in teardown. A failing test prints the daemon's output.
// Here: its command line, start-up and stop (signals, systemd, the console), relaying
// and its reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "app/CommandLineOptions.h"
#include "support/TestHttpServer.h"
#include "support/WaitUntil.h"
#include "testclient/Client.h"

namespace {

using namespace std::chrono_literals;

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
    const TestClient::RegisterStreamRequest request = streamRequest("leaf", "after-hello");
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
  const TestClient::RegisterStreamRequest request = streamRequest("leaf", "console-ended");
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
    const TestClient::RegisterStreamRequest request =
        streamRequest("leaf-" + std::to_string(i), "relay-stream", static_cast<uint16_t>(100 + i));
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
    const TestClient::RegisterStreamRequest request =
        streamRequest("leaf", "reported-stream", static_cast<uint16_t>(10 + i));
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

}  // namespace
