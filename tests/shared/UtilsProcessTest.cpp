/*
 * Checks Utils::runCommand, the clock helpers and the process facts against what the kernel itself
 * reports. The runCommand tests run real shell commands and judge them from outside. A
 * CapturingLogger records the error and info lines each call writes. The shell writes its own pid
 * into a file in a TempDir, so the test learns which process group to watch, and /proc is scanned
 * to see which members of that group still live. Waits on the pid file and on the group's end go
 * through waitUntil, so a wrong result fails after a bounded time instead of hanging.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/UtilsProcess.h"
#include "support/CapturingLogger.h"
#include "support/WaitUntil.h"

namespace {

// Limit for commands expected to finish quickly: 15 seconds, far above their run time, so a slow
// machine does not turn a pass into a timeout.
constexpr uint64_t kLimitMs = 15000;

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X characters in place, so the pattern must be a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/zt-utils-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // On failure path_ stays empty. Tests that need the folder assert on that, and the destructor
    // then removes nothing.
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failures here instead of throwing, so the
    // destructor cannot throw.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so two objects never remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Ids of the processes in process group pgid that are still alive (zombies left
// for init to reap are dead and not counted).
std::vector<int> liveMembersOfGroup(int pgid) {
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  // Every numeric entry of /proc is a process. Names such as "self" fail the full-number check
  // below and are skipped.
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // A process may exit between readdir and this open. Then getline reads nothing, text stays
    // empty, and the rfind check skips the entry.
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may itself hold spaces or ')', so fields are read after the
    // last ')'. For "1234 (a b) S 1 1234 ..." this gives state S, ppid 1 and pgrp 1234.
    const size_t close = text.rfind(')');
    // At least a space and the state character must follow the ')'.
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Zombie (Z) and dead (X) entries are left out because none of their code runs any more.
    if (std::sscanf(text.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      members.push_back(static_cast<int>(pid));
    }
  }
  ::closedir(proc);
  return members;
}

// Waits (bounded) until the group has no live member.
bool groupGone(int pgid) {
  // Returns waitUntil's result: true once a scan finds no live member in the group.
  return waitUntil([&] { return liveMembersOfGroup(pgid).empty(); });
}

// Waits (bounded) until path holds a pid written by the command.
int waitForPidFile(const std::string& path) {
  int pid = 0;
  // Retries while the shell has not yet written the file, or has written it only in part, so a
  // read that races the write is not taken as final.
  waitUntil([&] {
    std::ifstream in(path);
    return in >> pid && pid > 0;
  });
  // -1 means no positive pid appeared before waitUntil gave up; callers assert on it before using
  // it.
  return pid > 0 ? pid : -1;
}

// Standard output and error come back as one text in write order. An exit status of 3 still
// returns its output, and no case may log an error line.
TEST(UtilsRunCommand, CapturesStandardOutputAndError) {
  CapturingLogger log;
  struct Case {
    const char* command;
    const char* output;
  };
  const Case cases[] = {
      {"echo hello", "hello\n"},
      {"echo out; echo err 1>&2; echo out2", "out\nerr\nout2\n"},
      {"echo partial; exit 3", "partial\n"},  // a failing status still gives its output
      {"true", ""},
      {"printf 'a\\000b'", "a"},              // the text ends at the first NUL
      {"read line; echo \"[$line]\"", "[]\n"},  // standard input is empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::runCommand(&log, "Test", c.command, kLimitMs), c.output) << c.command;
  }
  EXPECT_EQ(log.countLevel('E'), 0u);
}

// 300000 bytes is more than a Linux pipe's default 64 KiB buffer, so the call only finishes if
// runCommand drains the pipe while the command is still writing.
TEST(UtilsRunCommand, ReadsOutputLargerThanThePipe) {
  const std::string out = Utils::runCommand(nullptr, "Test", "head -c 300000 /dev/zero | tr '\\000' a", kLimitMs);
  EXPECT_EQ(out, std::string(300000, 'a'));
}

TEST(UtilsRunCommand, TimeoutKillsProcessGroupAndReapsShell) {
  CapturingLogger log;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pidFile = dir.path() + "/pid";
  // A background child in the shell's group as well: it must not outlive the call.
  const std::string command = "echo $$ > " + pidFile + "; echo started; sleep 60 & sleep 60";
  const auto before = std::chrono::steady_clock::now();
  // A 300 ms limit against 60 s sleeps means only the timeout can end this call.
  const std::string out = Utils::runCommand(&log, "Test", command.c_str(), 300);
  const auto took = std::chrono::steady_clock::now() - before;

  EXPECT_EQ(out, "");
  // Ten seconds is far below the 60 s sleep, so returning in time shows the timeout acted.
  EXPECT_LT(took, std::chrono::seconds(10)) << "returned only after the command's own end";
  EXPECT_TRUE(log.contains("E/Test: command '" + command + "' timed out")) << ::testing::PrintToString(log.lines());
  // The file was written before the timeout, so the pid should already be there; the wait covers a
  // slow write.
  const int shellPid = waitForPidFile(pidFile);
  ASSERT_GT(shellPid, 0);
  EXPECT_TRUE(groupGone(shellPid)) << "live members: " << ::testing::PrintToString(liveMembersOfGroup(shellPid));
  // Reaped by the call: no zombie child is left behind.
  errno = 0;
  EXPECT_EQ(::waitpid(shellPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A second thread sets the flag only after the shell has written its pid, so the cancel reaches a
// running command and not one still starting.
TEST(UtilsRunCommand, CancelFlagEndsRunningCommand) {
  CapturingLogger log;
  TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  const std::string command = "echo $$ > " + pidFile + "; sleep 60";
  std::atomic<bool> cancel{false};
  int shellPid = -1;
  std::thread owner([&] {
    shellPid = waitForPidFile(pidFile);
    cancel.store(true);
  });
  // With a 120 s limit, only the cancel flag can end the call within the test's time.
  const std::string out = Utils::runCommand(&log, "Test", command.c_str(), 120000, &cancel);
  // The join comes before shellPid is read, because the other thread writes it.
  owner.join();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log.contains("I/Test: command '" + command + "' cancelled")) << ::testing::PrintToString(log.lines());
  ASSERT_GT(shellPid, 0);
  EXPECT_TRUE(groupGone(shellPid));
  errno = 0;
  EXPECT_EQ(::waitpid(shellPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A shell exits with 127 when it cannot find a command, and the test expects runCommand to report
// that status as a failure to start.
TEST(UtilsRunCommand, MissingCommandFails) {
  CapturingLogger log;
  EXPECT_EQ(Utils::runCommand(&log, "Test", "zt_no_such_command_4711 --flag", kLimitMs), "");
  EXPECT_TRUE(log.contains("E/Test: command 'zt_no_such_command_4711 --flag' could not be started (exit status 127)"))
      << ::testing::PrintToString(log.lines());
}

TEST(UtilsRunCommand, EmptyCommandLineFails) {
  // Null, empty and whitespace-only lines each count as empty. Each case gets a fresh logger, so a
  // line from an earlier case cannot satisfy a later one.
  for (const char* command : {static_cast<const char*>(nullptr), "", "  \t"}) {
    CapturingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "Test", command, kLimitMs), "");
    EXPECT_TRUE(log.contains("E/Test: cannot run an empty command line")) << ::testing::PrintToString(log.lines());
  }
}

TEST(UtilsRunCommand, ChildInheritsNoDescriptorAndLeadsItsOwnGroup) {
  // A descriptor opened without close-on-exec, at a number the shell would not use.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // dup2 does not carry close-on-exec to the new descriptor, so fd 57 reaches the shell unless
  // runCommand closes it.
  ASSERT_EQ(::dup2(stray, 57), 57);
  // The command prints four words: "clean" or "leaked", the shell's pid, the fifth field of its
  // stat (the process group), and where its standard input points.
  const std::string out = Utils::runCommand(
      nullptr, "Test",
      "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi; "
      "echo $$ $(cut -d' ' -f5 /proc/$$/stat); readlink /proc/$$/fd/0",
      kLimitMs);
  ::close(57);
  ::close(stray);
  std::istringstream lines(out);
  std::string inherit, pid, pgid, stdinTarget;
  // The words are read in the order the command prints them.
  lines >> inherit >> pid >> pgid >> stdinTarget;
  EXPECT_EQ(inherit, "clean") << out;
  EXPECT_EQ(pid, pgid) << out;
  // The child's group differs from the test's own, so killing that group cannot reach the test
  // runner.
  EXPECT_NE(pgid, std::to_string(::getpgrp())) << out;
  EXPECT_EQ(stdinTarget, "/dev/null") << out;
}

// A signal set to be ignored stays ignored across exec, so runCommand must restore the default for
// `yes` to end quietly once head exits.
TEST(UtilsRunCommand, ChildGetsDefaultSigpipeAlthoughProcessIgnoresIt) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // With SIGPIPE ignored `yes` would report a broken pipe on standard error.
  const std::string out = Utils::runCommand(nullptr, "Test", "yes | head -n 1", kLimitMs);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Standard error is part of the returned text, so any broken-pipe message would change it from
  // "y\n".
  EXPECT_EQ(out, "y\n");
}

// Six threads each run a command that echoes its own index three times. Output mixed between calls
// would show up as a foreign digit.
TEST(UtilsRunCommand, ConcurrentCallsKeepTheirOwnOutput) {
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&results, i] {
      const std::string command = "for n in 1 2 3; do echo " + std::to_string(i) + "; done";
      results[i] = Utils::runCommand(nullptr, "Test", command.c_str(), kLimitMs);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(results[i], n + "\n" + n + "\n" + n + "\n");
  }
}

TEST(UtilsClocks, SteadyNeverGoesBackAndWallClockIsEpochMs) {
  int64_t last = Utils::steadyNowMs();
  for (int i = 0; i < 1000; ++i) {
    // Each reading must be at least the previous one across 1000 calls.
    const int64_t now = Utils::steadyNowMs();
    ASSERT_GE(now, last);
    last = now;
  }
  const int64_t ns = Utils::steadyNowNs();
  const int64_t ms = Utils::steadyNowMs();
  // ns is read before ms, so its millisecond value cannot be larger. A gap under one second rules
  // out a wrong unit or base.
  EXPECT_LE(ns / 1000000, ms);
  EXPECT_LT(ms - ns / 1000000, 1000);
  const int64_t wall = Utils::systemNowMs();
  // time() has whole-second resolution. A 2000 ms tolerance covers that truncation and the gap
  // between the two calls.
  const int64_t epochMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
  EXPECT_LT(std::llabs(wall - epochMs), 2000);
}

// The watch starts when it is constructed. A second end() must not move stop, so elapsedNs stays
// frozen at the first end.
TEST(UtilsClocks, StopwatchFreezesAtEnd) {
  Utils::Stopwatch watch;
  EXPECT_TRUE(watch.running);
  EXPECT_EQ(watch.stop, 0u);
  EXPECT_GT(watch.start, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  watch.end();
  EXPECT_FALSE(watch.running);
  const uint64_t elapsed = watch.elapsedNs();
  // The 5 ms sleep is 5,000,000 ns, a lower bound for the elapsed time.
  EXPECT_GE(elapsed, 5000000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  watch.end();
  EXPECT_EQ(watch.elapsedNs(), elapsed);
  // Once ended, elapsedNs equals stop minus start.
  EXPECT_EQ(watch.stop - watch.start, elapsed);
}

// Each fact is compared with the POSIX or standard-library call that answers the same question.
TEST(UtilsProcessFacts, ReportThisProcess) {
  EXPECT_EQ(Utils::getProcessId(), static_cast<int>(::getpid()));
  EXPECT_EQ(Utils::hardwareConcurrency(), static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(Utils::isProcessElevated(), ::geteuid() == 0);
}

// The raise runs in a worker thread. The worker's nice value is read through its Linux thread id,
// because PRIO_PROCESS with a tid addresses that one thread; the value read with 0 must stay as it
// was.
TEST(UtilsProcessFacts, RaiseThreadPriorityChangesOnlyTheCallingThread) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  bool raised = false;
  int threadNice = 0;
  std::thread worker([&] {
    raised = Utils::raiseThreadPriority();
    threadNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  worker.join();
  // The skip comes only after join, because a std::thread that is still joinable when destroyed
  // ends the program.
  if (::geteuid() != 0) GTEST_SKIP() << "raising priority needs privileges";
  EXPECT_TRUE(raised);
  // -20 is the lowest nice value, which means the highest priority.
  EXPECT_EQ(threadNice, -20);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

}  // namespace
