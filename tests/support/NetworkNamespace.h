#pragma once

#include <functional>
#include <string>
#include <vector>

// Multicast tests run in a network namespace of their own, so nothing they send leaves
// the machine and nothing on the machine disturbs them.

// What a check in the namespace found: failures, or why it could not run.
struct NamespaceOutcome {
  bool skipped = false;
  std::string text;
};

// Runs `body` in a forked child inside a new network namespace (and a user namespace
// when the system allows one, so no privilege is needed), after the `setup` shell
// commands (ip from iproute2 is on the path). The body answers its failures; their
// lines come back through a pipe. Skipped when namespaces are not available or a
// set-up command fails. The wait is bounded (60 s); a child that overruns it is killed.
// The body runs in a child of a threaded process: it must make its own threads and
// event loops and must not touch the parent's.
NamespaceOutcome runInNetworkNamespace(const std::vector<std::string>& setup,
                                       const std::function<std::vector<std::string>()>& body);

// The set-up of the IPv4 loop-back interface for multicast.
inline const std::vector<std::string>& loopbackMulticastSetup() {
  static const std::vector<std::string> setup{"ip link set lo up multicast on"};
  return setup;
}
