#include "shared/SignalListener.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/Platform.h"
#include "support/CapturingLogger.h"
#include "support/WaitUntil.h"

namespace {

using Sys::SignalListener;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::atomic<int> count{0};
  std::atomic<bool> slow{false};
  std::string threadName;  // written by the first callback, read after it is counted
};

void onSignal(void* userData) {
  auto* calls = static_cast<Calls*>(userData);
  if (calls->count.load() == 0) calls->threadName = Platform::getThreadName();
  if (calls->slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  calls->count.fetch_add(1);
}

// A name of this test run only; the semaphore is unlinked when the test ends.
class NamedSemaphore {
 public:
  explicit NamedSemaphore(const std::string& what)
      : name("zt-test." + what + "." + std::to_string(::getpid())),
        systemName(SignalListener::semaphoreName(name.c_str())) {
    ::sem_unlink(systemName.c_str());
  }
  ~NamedSemaphore() {
    if (handle != SEM_FAILED) ::sem_close(handle);
    ::sem_unlink(systemName.c_str());
  }
  // Opens the semaphore as another program would (creating it when asked).
  sem_t* open(bool create) {
    handle = ::sem_open(systemName.c_str(), create ? O_CREAT : 0, 0600, 0);
    return handle;
  }
  int value() {
    int v = -1;
    ::sem_getvalue(handle, &v);
    return v;
  }
  const std::string name;
  const std::string systemName;
  sem_t* handle = SEM_FAILED;
};

TEST(SignalListener, SemaphoreNameIsSlashAndTheSanitisedName) {
  EXPECT_EQ(SignalListener::semaphoreName("qvx.7b392d1.router-1"), "/qvx.7b392d1.router-1");
  EXPECT_EQ(SignalListener::semaphoreName("a/b c;d\\e,f"), "/a_b_c_d_e_f");
}

TEST(SignalListener, EachPostFromTheTestGivesOneCallbackOnTheListenerThread) {
  NamedSemaphore sem("post");
  Calls calls;
  SignalListener listener;
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  ASSERT_NE(sem.open(false), SEM_FAILED);  // the listener created it
  ASSERT_EQ(::sem_post(sem.handle), 0);
  ASSERT_TRUE(waitUntil([&] { return calls.count.load() == 1; }));
  EXPECT_EQ(calls.threadName, "sigListener:" + sem.name);
  // Posts that arrive while a callback runs are delivered one after the other.
  calls.slow = true;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sem_post(sem.handle), 0);
  ASSERT_TRUE(waitUntil([&] { return calls.count.load() == 4; }));
  listener.stop();
  EXPECT_EQ(calls.count.load(), 4);
}

TEST(SignalListener, PostsFromAnotherProcessOnASemaphoreItCreatedFirst) {
  NamedSemaphore sem("child");
  // The other program made the semaphore before the listener started.
  ASSERT_NE(sem.open(true), SEM_FAILED);
  Calls calls;
  SignalListener listener;
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    for (int i = 0; i < 3; ++i) ::sem_post(sem.handle);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_TRUE(waitUntil([&] { return calls.count.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.count.load(), 3);
}

// Stopping must not depend on a post of its own, which another process waiting on
// the same name could take (leaving the listener blocked for ever).
TEST(SignalListener, StopsPromptlyWithoutAPostAndTakesNothingFromTheSemaphore) {
  NamedSemaphore sem("stop");
  Calls calls;
  SignalListener listener;
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  ASSERT_NE(sem.open(false), SEM_FAILED);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = Clock::now();
  listener.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(listener.isRunning());
  EXPECT_EQ(sem.value(), 0);
  EXPECT_EQ(calls.count.load(), 0);
  listener.stop();  // a second stop is harmless
}

TEST(SignalListener, StartsAgainAfterStopAndDeliversWhatWasPostedMeanwhile) {
  NamedSemaphore sem("restart");
  Calls calls;
  SignalListener listener;
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  ASSERT_NE(sem.open(false), SEM_FAILED);
  listener.stop();
  ASSERT_EQ(::sem_post(sem.handle), 0);
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  ASSERT_TRUE(waitUntil([&] { return calls.count.load() == 1; }));
  // Starting again on a running listener stops the previous run first.
  ASSERT_TRUE(listener.start(sem.name.c_str(), onSignal, &calls));
  ASSERT_EQ(::sem_post(sem.handle), 0);
  ASSERT_TRUE(waitUntil([&] { return calls.count.load() == 2; }));
}

TEST(SignalListener, NameTheSystemRefusesFailsWithAnError) {
  CapturingLogger log;
  Calls calls;
  SignalListener listener;
  const std::string tooLong(300, 'x');
  EXPECT_FALSE(listener.start(tooLong.c_str(), onSignal, &calls));
  EXPECT_FALSE(listener.isRunning());
  EXPECT_TRUE(log.contains("E/Sys: sem_open('/" + tooLong + "') failed with errno=")) << log.lines().size();
  listener.stop();
}

}  // namespace
