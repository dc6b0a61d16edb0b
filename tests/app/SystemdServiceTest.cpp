// The systemd service layer against a temporary unit folder and a systemctl replaced by
// a script that records its arguments: the unit text, installing twice, failing
// systemctl steps, removing, and the notification datagrams.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ServiceNotifier.h"
#include "app/SystemdService.h"
#include "support/CapturingLogger.h"
#include "support/FreePorts.h"

namespace {

// The service name gives the unit file name "QVXZT.service" and the unit argument of every
// systemctl call.
constexpr const char* kName = "QVXZT";
constexpr const char* kDisplayName = "QVX Zentrail";
constexpr const char* kDescription = "Corvale Systems' Zentrail secure network packet router";

class SystemdServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/zt-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    system_.unitFolder = root_ + "/units";
    ASSERT_EQ(mkdir(system_.unitFolder.c_str(), 0755), 0);
    // A systemctl that succeeds is the default; cases that need a failure rewrite the script.
    setSystemctlExitCode(0);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // systemctl becomes a script that appends its arguments to a log and exits with `code`.
  void setSystemctlExitCode(int code) {
    system_.systemctl = root_ + "/systemctl";
    // trunc rewrites the script on every call, while the log it appends to keeps one line of
    // arguments for each systemctl call made since the test began.
    std::ofstream script(system_.systemctl, std::ios::trunc);
    script << "#!/bin/sh\necho \"$*\" >> '" << root_ << "/systemctl.log'\nexit " << code << "\n";
    script.close();
    // The script needs the execute bit for the service layer to run it.
    chmod(system_.systemctl.c_str(), 0755);
  }
  // Tests compare the whole log, so both the order and the number of systemctl calls are checked.
  std::string systemctlLog() const { return readWholeFile(root_ + "/systemctl.log"); }
  std::string unitPath() const { return system_.unitFolder + "/QVXZT.service"; }

  CapturingLogger log_;
  std::string root_;
  ServiceSystem system_;
};

TEST_F(SystemdServiceTest, UnitTextMatchesTheGoldenFile) {
  // The golden unit file holds the exact expected text for these arguments, byte for byte.
  EXPECT_EQ(serviceUnitText("/usr/sbin/zentraild", kDisplayName, kDescription, 5),
            readWholeFile(std::string(ZT_TEST_DATA_DIR) + "/QVXZT.service"));
}

TEST_F(SystemdServiceTest, ProgramPathIsQuotedAndEscapedForExecStart) {
  // The table shows these rules. A path holding a blank, a double quote or a backslash is wrapped
  // in double quotes, and inside the quotes each quote and backslash gets a backslash before it.
  // "%" becomes "%%" and "$" becomes "$$" whether or not the path is quoted.
  const struct {
    const char* path;
    const char* execStart;
  } cases[] = {
      {"/opt/zt/zentraild", "ExecStart=/opt/zt/zentraild\n"},
      {"/opt/my zt/zentraild", "ExecStart=\"/opt/my zt/zentraild\"\n"},
      {"/opt/100%/zentraild", "ExecStart=/opt/100%%/zentraild\n"},
      {"/opt/$HOME/zentraild", "ExecStart=/opt/$$HOME/zentraild\n"},
      {"/opt/a\"b\\c/zentraild", "ExecStart=\"/opt/a\\\"b\\\\c/zentraild\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(serviceUnitText(c.path, kDisplayName, kDescription, 5).find(c.execStart), std::string::npos) << c.path;
  }
}

TEST_F(SystemdServiceTest, InstallWritesTheUnitForThisProgramAndASecondInstallFails) {
  // No programPath is set, so the unit names this test binary, as read from /proc/self/exe.
  ASSERT_TRUE(installService(kName, kDisplayName, kDescription, 5, system_));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(readWholeFile(unitPath()), serviceUnitText(self, kDisplayName, kDescription, 5));
  // Install makes two systemctl calls in this order: a daemon-reload, then enable with the unit's
  // file name.
  EXPECT_EQ(systemctlLog(), "daemon-reload\nenable QVXZT.service\n");

  // The existing unit is kept as it was and systemctl is not asked again.
  std::ofstream(unitPath(), std::ios::app) << "# edited by the operator\n";
  const std::string edited = readWholeFile(unitPath());
  EXPECT_FALSE(installService(kName, kDisplayName, kDescription, 5, system_));
  EXPECT_TRUE(log_.contains("E/W32Svc: CreateService failed (17)"));
  EXPECT_EQ(readWholeFile(unitPath()), edited);
  EXPECT_EQ(systemctlLog(), "daemon-reload\nenable QVXZT.service\n");
}

// A line end in the program path used to reach the unit as it was, so a path holding
// "\nExecStartPre=..." added a line that systemd runs as root before the daemon.
TEST_F(SystemdServiceTest, ProgramPathWithControlCharactersIsRefusedAndNoUnitIsWritten) {
  const struct {
    std::string path;
    const char* line;
  } cases[] = {
      {"/opt/zt/zentraild\nExecStartPre=/bin/sh -c 'id > /tmp/owned'",
       "E/W32Svc: Cannot install service: the program path holds the control character 0x0a at offset 17"},
      {"/opt/zt/zentraild\r\nUser=root", "control character 0x0d at offset 17"},
      {"/opt/zt\tzentraild", "control character 0x09 at offset 7"},
      {"/opt/zt/\x1b[2Jzentraild", "control character 0x1b at offset 8"},
      {"/opt/zt/zentraild\x7f", "control character 0x7f at offset 17"},
      {std::string("/opt/zt/\0zentraild", 18), "control character 0x00 at offset 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The log is cleared for each case, so contains only sees lines from that case.
    log_.clear();
    system_.programPath = c.path;
    EXPECT_FALSE(installService(kName, kDisplayName, kDescription, 5, system_));
    EXPECT_TRUE(log_.contains(c.line)) << (log_.lines().empty() ? "" : log_.lines().back());
    // A refused path writes no unit and makes no systemctl call, so the log stays empty.
    EXPECT_FALSE(std::filesystem::exists(unitPath()));
    EXPECT_EQ(systemctlLog(), "");
  }
  // The rest is still quoted: a blank and a quote are no reason to refuse.
  system_.programPath = "/opt/my \"zt\"/zentraild";
  ASSERT_TRUE(installService(kName, kDisplayName, kDescription, 5, system_));
  EXPECT_NE(readWholeFile(unitPath()).find("ExecStart=\"/opt/my \\\"zt\\\"/zentraild\"\n"), std::string::npos);
}

TEST_F(SystemdServiceTest, RemoveDisablesAndDeletesTheUnitAndAMissingUnitFails) {
  ASSERT_TRUE(installService(kName, kDisplayName, kDescription, 5, system_));
  ASSERT_TRUE(removeService(kName, system_));
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
  // Remove adds two calls after the install's two: disable, then daemon-reload.
  EXPECT_EQ(systemctlLog(), "daemon-reload\nenable QVXZT.service\ndisable QVXZT.service\ndaemon-reload\n");

  // A second remove finds no unit file. It fails and logs an error without calling systemctl
  // again.
  EXPECT_FALSE(removeService(kName, system_));
  EXPECT_TRUE(log_.contains("E/W32Svc: OpenService failed (2)"));
  EXPECT_EQ(systemctlLog(), "daemon-reload\nenable QVXZT.service\ndisable QVXZT.service\ndaemon-reload\n");
}

TEST_F(SystemdServiceTest, FailuresNameTheirStep) {
  // One failure scenario: prepare changes the fixture, act runs install or remove, line is the
  // expected error log line, and unitAfter says whether the unit file must exist afterwards.
  struct Case {
    const char* name;
    void (*prepare)(SystemdServiceTest& test);
    bool (*act)(const ServiceSystem& system);
    const char* line;
    bool unitAfter;
  };
  auto install = [](const ServiceSystem& s) { return installService(kName, kDisplayName, kDescription, 5, s); };
  auto remove = [](const ServiceSystem& s) { return removeService(kName, s); };
  // Install writes the unit before systemctl runs, so a failing or missing systemctl leaves the
  // unit in place. A missing unit folder fails before anything is written.
  const Case cases[] = {
      {"no unit folder, install", [](SystemdServiceTest& t) { t.system_.unitFolder = t.root_ + "/none"; }, install,
       "E/W32Svc: OpenSCManager failed (2)", false},
      {"no unit folder, remove", [](SystemdServiceTest& t) { t.system_.unitFolder = t.root_ + "/none"; }, remove,
       "E/W32Svc: OpenSCManager failed (2)", false},
      {"systemctl fails on install", [](SystemdServiceTest& t) { t.setSystemctlExitCode(3); }, install,
       "E/W32Svc: systemctl daemon-reload failed (3)", true},
      {"no systemctl program",
       [](SystemdServiceTest& t) { t.system_.systemctl = t.root_ + "/no-such-systemctl"; }, install,
       "E/W32Svc: systemctl daemon-reload failed (2)", true},
      {"systemctl fails on remove",
       [](SystemdServiceTest& t) {
         std::ofstream(t.unitPath()) << "[Unit]\n";
         t.setSystemctlExitCode(1);
       },
       remove, "E/W32Svc: systemctl disable failed (1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no unit file and a systemctl that succeeds.
    std::filesystem::remove(unitPath());
    setSystemctlExitCode(0);
    // The saved copy undoes any path a prepare step changed, so unitPath() points into the real
    // unit folder again before the unitAfter check.
    const ServiceSystem saved = system_;
    log_.clear();
    c.prepare(*this);
    EXPECT_FALSE(c.act(system_));
    EXPECT_TRUE(log_.contains(c.line)) << (log_.lines().empty() ? "" : log_.lines().back());
    system_ = saved;
    EXPECT_EQ(std::filesystem::exists(unitPath()), c.unitAfter);
  }
}

TEST_F(SystemdServiceTest, OutsideSystemdTheDispatcherRunsInTheForeground) {
  bool ran = false;
  // Outside systemd the work function runs directly and the call returns true. While the function
  // runs, isRunningAsService is true only when a notify socket is set, and afterwards it is false.
  EXPECT_TRUE(runServiceDispatcher(kName, [&] {
    ran = true;
    EXPECT_EQ(isRunningAsService(), !ServiceNotifier::notifySocket().empty());
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(isRunningAsService());
}

// A datagram socket bound to `name` ("@abstract" or a path).
int bindDatagramSocket(const std::string& name) {
  // Each notification is sent as one datagram and received as one message.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, name.size());
  // A leading "@" names an abstract socket: the first byte becomes NUL, the rest of the name is
  // the address, and no file is created.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // The length covers exactly the name's bytes with no terminating NUL, because for an abstract
  // name every byte within the length is part of the address.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  // A five-second receive timeout stops a lost notification from hanging the test; recv then fails
  // and receiveText returns "".
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

std::string receiveText(int fd) {
  char buffer[256];
  const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
  // A failed or empty receive gives "", which shows up as a mismatch against "READY=1".
  return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
}

TEST_F(SystemdServiceTest, NotificationsReachAbstractAndPathSockets) {
  // The pid in the abstract name keeps test processes running at the same time from binding the
  // same address.
  for (const std::string& name : {"@zt-notify-unit-" + std::to_string(getpid()), root_ + "/notify"}) {
    const int fd = bindDatagramSocket(name);
    ASSERT_GE(fd, 0) << name;
    EXPECT_TRUE(ServiceNotifier::sendNotification(name, "READY=1")) << name;
    EXPECT_EQ(receiveText(fd), "READY=1") << name;
    close(fd);
  }
  // An empty name, a relative path and a "vsock:" name are all refused without sending.
  for (const char* bad : {"", "relative/notify", "vsock:2:3"}) {
    EXPECT_FALSE(ServiceNotifier::sendNotification(bad, "READY=1")) << bad;
  }
}

TEST_F(SystemdServiceTest, TheNotifySocketIsTakenOutOfTheEnvironment) {
  // The test removes the variable, so any existing value is saved and put back at the end.
  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("NOTIFY_SOCKET", "@zt-taken", 1);
  // Taking the socket reads the variable, keeps its value and unsets it. A second take then finds
  // nothing and also clears the stored socket, after which notify fails.
  EXPECT_TRUE(ServiceNotifier::takeNotifySocketFromEnvironment());
  EXPECT_EQ(ServiceNotifier::notifySocket(), "@zt-taken");
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_FALSE(ServiceNotifier::takeNotifySocketFromEnvironment());
  EXPECT_EQ(ServiceNotifier::notifySocket(), "");
  EXPECT_FALSE(ServiceNotifier::notify("READY=1"));
  if (saved != nullptr) setenv("NOTIFY_SOCKET", previous.c_str(), 1);
}

}  // namespace
