#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/ConfigurationObjects.h"
#include "shared/Crypto/CryptoInit.h"
#include "support/FreePorts.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

namespace RouterTest {

// Threads of this process right now.
inline int threadCount() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own along with the process's first one; make
  // it exist before any count, so that it is in every count alike.
  static const bool runtimeThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadStarted;
#endif
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The thread count once it has come to `expected`, or the last count after waitUntil's
// generous limit. A joined thread can still be listed for a while as the kernel finishes
// its exit, so a count taken right after a stop may be too high on a busy machine; a
// thread left behind stays, however long the wait.
// Under ThreadSanitizer the runtime's own background thread may come or go between two
// counts, so there a count below `expected` counts as settled: the tests look for threads
// left behind, which the builds without it still count exactly.
inline int settledThreadCount(int expected) {
#if defined(__SANITIZE_THREAD__)
  waitUntil([expected] { return threadCount() <= expected; });
  const int count = threadCount();
  return count <= expected ? expected : count;
#else
  waitUntil([expected] { return threadCount() == expected; });
  return threadCount();
#endif
}

// A UDP port for a socket the router binds itself (QUIC, UDP streaming), held by the
// test until the router holds it too. The router sets SO_REUSEADDR on those sockets, and
// a second socket with it may bind the same port and then takes every datagram sent
// there: a port merely found free could be bound at the same moment by the router of a
// test running beside this one. Bound without the option, the claim is exclusive and no
// other test's check finds the port free while it is held; the option, set after the
// bind, lets the router's socket join. 0 when no port could be had.
class ClaimedUdpPort {
 public:
  ClaimedUdpPort() {
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      const uint16_t candidate = freeUdpPort();
      if (candidate == 0) continue;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(candidate);
      const int on = 1;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      port_ = candidate;
    }
  }
  ~ClaimedUdpPort() { release(); }
  ClaimedUdpPort(const ClaimedUdpPort&) = delete;
  ClaimedUdpPort& operator=(const ClaimedUdpPort&) = delete;

  uint16_t port() const { return port_; }
  // Lets the port go, once the router holds it.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The default configuration with the test PKI's leaf as identity, a free loopback port,
// two i/o pools, no watchdog abort, a signal name of this test run and no UDP streaming
// (its default port is fixed; tests that stream enable it on a free one). Admission never
// refuses for CPU load (a percentage cannot reach 101): a busy test machine must not
// turn the tests' clients away.
inline ConfigurationObjects::ZentrailServer defaultConfiguration(const TestPki& pki) {
  Crypto::initialize(nullptr, nullptr);
  ConfigurationObjects::ZentrailServer configuration;
  configuration.id = "router-test";
  configuration.listenPort = 0;
  configuration.ioPools = 2;
  configuration.certificate.certificate = pki.leaf().certificatePem;
  configuration.certificate.key = pki.leaf().keyPem;
  configuration.watchdog.abortOnHang = false;
  configuration.limits.denyNewConnectionCpuThreshold = 101;
  configuration.configurationCheckSignalName = "zt-router-test.${id}";
  configuration.udpStreaming.enabled = false;
  return configuration;
}

}  // namespace RouterTest
