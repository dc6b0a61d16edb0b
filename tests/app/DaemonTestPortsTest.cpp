// The daemon tests' own ground rules: a port handed to one test process is never handed
// to another running beside it, and a daemon that will not start says why in the
// failure message, not only its exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonFixture.h"

namespace {

// Enough picks that two processes picking without a claim share ports almost surely:
// 400 each out of some 12,800 gives about 12 in common.
constexpr int kPicks = 400;

std::vector<uint16_t> pickPorts(int count) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) ports.push_back(freeLoopbackPort());
  return ports;
}

TEST(DaemonTestPorts, APortHandedToOneTestProcessIsNeverHandedToAnotherWhileItLives) {
  const std::vector<uint16_t> ours = pickPorts(kPicks);
  ASSERT_EQ(0, std::count(ours.begin(), ours.end(), 0));
  int toParent[2];
  ASSERT_EQ(0, pipe(toParent));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    const std::vector<uint16_t> theirs = pickPorts(kPicks);
    const auto size = static_cast<ssize_t>(theirs.size() * sizeof(uint16_t));
    _exit(write(toParent[1], theirs.data(), static_cast<size_t>(size)) == size ? 0 : 1);
  }
  close(toParent[1]);
  std::vector<uint16_t> theirs(kPicks);
  size_t received = 0;
  const size_t wanted = theirs.size() * sizeof(uint16_t);
  while (received < wanted) {
    const ssize_t n = read(toParent[0], reinterpret_cast<char*>(theirs.data()) + received, wanted - received);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  close(toParent[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(wanted, received);

  const std::set<uint16_t> held(ours.begin(), ours.end());
  EXPECT_EQ(ours.size(), held.size()) << "one process was handed a port twice";
  std::vector<uint16_t> shared;
  for (uint16_t port : theirs) {
    if (port != 0 && held.count(port) != 0) shared.push_back(port);
  }
  EXPECT_TRUE(shared.empty()) << shared.size() << " ports were handed to both processes, the first " << shared[0];
}

// A listening socket on a port the test was handed, held for the test's life.
class HeldListener {
 public:
  explicit HeldListener(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(fd_, 1) == 0;
  }
  ~HeldListener() {
    if (fd_ >= 0) close(fd_);
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST_F(DaemonProcessTest, ADaemonWhosePortIsTakenEndsAndItsEndSaysWhy) {
  HeldListener taken(port_);
  ASSERT_TRUE(taken.listening());
  ASSERT_TRUE(startWith(configuration()));
  const std::optional<int> status = daemon_.waitForExit(kAnswerLimit);
  ASSERT_TRUE(exitedWith(status, 1)) << describeExitStatus(status);
  const std::string summary = daemon_.endSummary();
  EXPECT_NE(std::string::npos, summary.find("exit code 1, ")) << summary;
  EXPECT_NE(std::string::npos,
            summary.find("F/Zentrail: evconnlistener_new_bind() for port " + std::to_string(port_) + " failed"))
      << summary;
  EXPECT_EQ(std::string::npos, summary.find('\n')) << summary;
}

}  // namespace
