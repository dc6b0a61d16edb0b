/*
 * Forks a child that enters a fresh network namespace, runs the set-up commands and the body
 * there, and writes its failure lines into a pipe. The parent reads that text until the pipe
 * closes or 60 seconds pass. It then reaps the child and takes the verdict from the exit status:
 * kSkipExit means skipped, 0 means passed, and anything else means failed.
 */
#include "support/NetworkNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;

namespace {
constexpr int kSkipExit = 77;
}  // namespace

NamespaceOutcome runInNetworkNamespace(const std::vector<std::string>& setup,
                                       const std::function<std::vector<std::string>()>& body) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of the programs that std::system starts, so none of them holds
  // the write end open and delays the parent's end of file.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {true, "pipe failed"};
  // Read before unshare, because in a new user namespace with no map written yet, getuid no longer
  // reports the outside id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return {true, "fork failed"};
  }
  if (child == 0) {
    close(pipeFds[0]);
    auto report = [&](const std::string& text) {
      const std::string line = text + "\n";
      (void)!write(pipeFds[1], line.data(), line.size());
    };
    bool entered = false;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      // Root inside, so the commands run below keep the capabilities they need.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      entered = true;
    } else if (unshare(CLONE_NEWNET) == 0) {
      entered = true;
    }
    if (!entered) {
      report("network namespaces are not available here");
      _exit(kSkipExit);
    }
    for (const std::string& command : setup) {
      const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1";
      // Any nonzero status, including a missing ip, skips the whole check rather than failing it.
      if (std::system(line.c_str()) != 0) {
        report("cannot set up the namespace: " + command);
        _exit(kSkipExit);
      }
    }
    const std::vector<std::string> failures = body();
    for (const std::string& failure : failures) report(failure);
    _exit(failures.empty() ? 0 : 1);
  }

  // Once the parent's write end is closed, read returns 0 as soon as every holder of the child's
  // end has exited.
  close(pipeFds[1]);
  NamespaceOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char chunk[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child, SIGKILL);
      outcome.text += "the namespace check did not end in time\n";
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    outcome.text.append(chunk, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Examples: exit 77 is skipped; exit 1 keeps the lines the child reported; a child killed by a
  // signal with no text gets the generic line with the raw status.
  outcome.skipped = WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit;
  if (!outcome.skipped && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && outcome.text.empty()) {
    outcome.text = "the namespace check ended abnormally (status " + std::to_string(status) + ")";
  }
  return outcome;
}

