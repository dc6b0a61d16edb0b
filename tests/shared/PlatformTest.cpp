/*
 * Tests Platform services. Thread names are stored per thread and also passed to the kernel.
 * initialize and shutdown are counted, and initialize ignores SIGPIPE. abortProcess returns when
 * debug-on-abort was set in the environment at initialize. importSystemCaCertificates loads PEM
 * certificates from files, directories or the name "ROOT" into an X509_STORE and returns how many
 * it read. Thread-name tests run in new threads so no name carries over to other tests. Lifecycle
 * tests expect to start with the platform uninitialised.
 */
#include "shared/Platform.h"

#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string kernelThreadName() {
  // Reads the kernel's copy of the calling thread's name, keyed by its thread id. This shows
  // whether setThreadName reached the kernel and not just the stored copy.
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(PlatformThreadName, LastRegistrationWinsAndKernelKeepsFifteenCharacters) {
  std::thread([] {
    EXPECT_EQ(Platform::getThreadName(), "");
    Platform::setThreadName("a");
    Platform::setThreadName("b");
    EXPECT_EQ(Platform::getThreadName(), "b");

    Platform::setThreadName("averyveryverylongthreadname");
    EXPECT_EQ(Platform::getThreadName(), "averyveryverylongthreadname");
    // The kernel keeps 16 bytes including the terminator, so only the first 15 characters survive
    // there. getThreadName still returns the full stored name.
    EXPECT_EQ(kernelThreadName(), "averyveryverylo");

    Platform::setThreadName(nullptr);
    EXPECT_EQ(Platform::getThreadName(), "");
  }).join();
}

TEST(PlatformThreadName, BufferIsZeroFilledAndCutToSizeMinusOne) {
  std::thread([] {
    Platform::setThreadName("worker");
    char small[4];
    std::memset(small, 'x', sizeof small);
    Platform::getThreadName(small, sizeof small);
    // A 4-byte buffer takes 3 characters plus a terminator. Every byte is overwritten, so none of
    // the 'x' fill is left.
    EXPECT_EQ(std::string(small, sizeof small), std::string("wor\0", 4));

    char large[16];
    std::memset(large, 'x', sizeof large);
    Platform::getThreadName(large, sizeof large);
    // The rest of the buffer after "worker" is zero-filled, not just the one byte after the name.
    EXPECT_EQ(std::string(large, sizeof large), std::string("worker") + std::string(10, '\0'));
  }).join();
}

TEST(PlatformThreadName, EachThreadSeesItsOwnName) {
  std::string seenByA, seenByB;
  std::thread a([&] {
    Platform::setThreadName("threadA");
    seenByA = Platform::getThreadName();
  });
  std::thread b([&] {
    Platform::setThreadName("threadB");
    seenByB = Platform::getThreadName();
  });
  a.join();
  b.join();
  EXPECT_EQ(seenByA, "threadA");
  EXPECT_EQ(seenByB, "threadB");
}

TEST(PlatformLifecycle, NestedInitializeCountsAndShutdownNeverGoesBelowZero) {
  // The counting checks below only hold when the count starts at zero.
  if (Platform::isInitialized()) GTEST_SKIP() << "another test left the platform initialized";
  ASSERT_TRUE(Platform::initialize());
  ASSERT_TRUE(Platform::initialize());
  Platform::shutdown();
  EXPECT_TRUE(Platform::isInitialized());
  Platform::shutdown();
  EXPECT_FALSE(Platform::isInitialized());
  // Shutdown with a count of zero must leave the count at zero. The initialize that follows must
  // then be a real first initialisation again.
  Platform::shutdown();  // one too many: changes nothing
  ASSERT_TRUE(Platform::initialize());
  EXPECT_TRUE(Platform::isInitialized());
  Platform::shutdown();
  EXPECT_FALSE(Platform::isInitialized());
}

TEST(PlatformLifecycle, InitializeIgnoresSigpipe) {
  ASSERT_TRUE(Platform::initialize());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe with no reader must fail with EPIPE instead of ending the process.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  Platform::shutdown();
}

TEST(PlatformAbort, DebugOnAbortReturnsToTheCaller) {
  ::setenv("OMBREL_PLATFORM_DEBUG_ON_ABORT", "1", 1);
  ASSERT_TRUE(Platform::initialize());
  EXPECT_TRUE(Platform::isDebugOnAbort());
  Platform::abortProcess();  // no tracer attached: no SIGTRAP, simply returns
  ::unsetenv("OMBREL_PLATFORM_DEBUG_ON_ABORT");
  Platform::shutdown();
  // The flag is read from the environment at initialize. After unsetenv, only a fresh initialize
  // makes isDebugOnAbort false.
  ASSERT_TRUE(Platform::initialize());
  EXPECT_FALSE(Platform::isDebugOnAbort());
  Platform::shutdown();
}

TEST(PlatformAbortDeathTest, WithoutDebugOnAbortTheProcessEnds) {
  // The threadsafe style re-runs the test binary for the child, so the child calls initialize
  // itself after the variable has been removed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::unsetenv("OMBREL_PLATFORM_DEBUG_ON_ABORT");
  // The empty pattern matches any output; only the process ending is checked.
  EXPECT_DEATH(
      {
        Platform::initialize();
        Platform::abortProcess();
      },
      "");
}

// ---- CA import ------------------------------------------------------------------

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// Collects up to max certificate blocks. A BEGIN line starts a new block, and an END line
// completes it. Lines before the first BEGIN stay in the first block.
std::vector<std::string> pemBlocksOf(const std::string& path, size_t max) {
  std::ifstream in(path);
  std::vector<std::string> blocks;
  std::string line, block;
  while (blocks.size() < max && std::getline(in, line)) {
    if (line.find("BEGIN CERTIFICATE") != std::string::npos) block.clear();
    block += line + "\n";
    if (line.find("END CERTIFICATE") != std::string::npos) blocks.push_back(block);
  }
  return blocks;
}

// SIZE_MAX lifts the limit, so every block in the file is counted.
size_t countCertificates(const std::string& path) { return pemBlocksOf(path, SIZE_MAX).size(); }

class PlatformCaImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory, which TearDown
    // removes.
    char pattern[] = "/tmp/platform-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(std::filesystem::exists(Platform::kSystemCaBundlePath)) << "ca-certificates not installed";
    certs_ = pemBlocksOf(Platform::kSystemCaBundlePath, 3);
    // The fixture needs three distinct real certificates from the system bundle to build its test
    // files.
    ASSERT_EQ(certs_.size(), 3u);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
  std::vector<std::string> certs_;
};

TEST_F(PlatformCaImport, CountsPerStoreNameTable) {
  const std::string twoCerts = write("two.pem", certs_[0] + "some text between\n" + certs_[1]);
  std::filesystem::create_directory(dir_ + "/folder");
  write("folder/a.pem", certs_[0]);
  write("folder/b.crt", certs_[1] + certs_[2]);
  write("folder/notes.txt", "not a certificate\n");
  const std::string garbage = write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");

  struct Case {
    std::vector<std::string> names;
    int expected;
  };
  const int systemCount = static_cast<int>(countCertificates(Platform::kSystemCaBundlePath));
  // The folder holds a.pem with 1 certificate and b.crt with 2, giving 3; notes.txt adds none. A
  // block that does not decode adds 0. The name "MY" adds nothing to the count here.
  const std::vector<Case> cases = {
      {{}, 0},
      {{"ROOT"}, systemCount},
      {{twoCerts}, 2},
      {{dir_ + "/folder"}, 3},
      {{garbage}, 0},
      {{dir_ + "/missing.pem", twoCerts, "MY"}, 2},  // unopenable names are skipped
      {{twoCerts, twoCerts}, 4},                   // duplicates the store refuses still count
  };
  for (const Case& c : cases) {
    StorePtr store(X509_STORE_new());
    ASSERT_TRUE(store);
    std::string label;
    for (const auto& n : c.names) label += n + " ";
    EXPECT_EQ(Platform::importSystemCaCertificates(store.get(), c.names), c.expected) << label;
  }
}

TEST_F(PlatformCaImport, ImportedCertificatesAreInTheStoreAndNullStoreCountsNothing) {
  StorePtr store(X509_STORE_new());
  const std::string one = write("one.pem", certs_[0]);
  ASSERT_EQ(Platform::importSystemCaCertificates(store.get(), {one}), 1);
  // Importing one certificate leaves exactly one object in the store.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);
  EXPECT_EQ(Platform::importSystemCaCertificates(nullptr, {one}), 0);

  std::vector<std::string> names;
  // The default store list is just "ROOT", the name the import maps to the system bundle.
  Platform::appendDefaultCertificateStores(names);
  EXPECT_EQ(names, std::vector<std::string>{"ROOT"});
}

}  // namespace
