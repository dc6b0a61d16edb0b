#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/ConfigurationObjects.h"
#include "shared/Crypto/CryptoInit.h"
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
