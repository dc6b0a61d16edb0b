#include "shared/ContentWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "support/WaitUntil.h"

namespace {

using std::chrono::milliseconds;

struct Report {
  ContentWatcher::NotificationType_t type;
  std::string data;
  bool nullData;
};

// Collects the watcher's callbacks (watcher thread) for the test thread.
struct Recorder {
  std::mutex mutex;
  std::vector<Report> reports;

  ContentWatcher::Callback callback() {
    return [this](ContentWatcher*, ContentWatcher::NotificationType_t type, void*, const uint8_t* data,
                  size_t length) {
      std::lock_guard lock(mutex);
      reports.push_back(Report{type, std::string(reinterpret_cast<const char*>(data), data ? length : 0),
                               data == nullptr});
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  Report at(size_t i) {
    std::lock_guard lock(mutex);
    return reports.at(i);
  }
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zt-watch-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Whether a process whose parent is this one runs (a command the watcher started).
bool aChildRuns() {
  const std::string parent = std::to_string(getpid());
  bool found = false;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text;
      std::getline(stat, text);
      // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces.
      const size_t nameEnd = text.rfind(')');
      if (nameEnd == std::string::npos) continue;
      std::istringstream fields(text.substr(nameEnd + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      if (ppid == parent) found = true;
    }
    closedir(proc);
  }
  return found;
}

// Sets the modification time to the second and nanosecond given.
void setModified(const std::string& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST(ContentWatcher, FileIsReportedOnceWhenFirstSeenThenOnEachChangeWithinTheSameSecond) {
  TempDir dir;
  const std::string path = dir.file("peering.json");
  writeFile(path, "{}");
  setModified(path, 1700000000, 100);
  Recorder recorder;
  ContentWatcher watcher;
  // One-second polls; the waits below are bounded by the test's own limit.
  watcher.start(path.c_str(), 1, nullptr, recorder.callback());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 1; }));
  EXPECT_EQ(ContentWatcher::ntFirstSeen, recorder.at(0).type);
  EXPECT_TRUE(recorder.at(0).nullData);

  // Same second, other nanoseconds: a change all the same.
  setModified(path, 1700000000, 200);
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 2; }));
  EXPECT_EQ(ContentWatcher::ntChanged, recorder.at(1).type);
  watcher.stop();
  EXPECT_EQ(2u, recorder.size());
}

TEST(ContentWatcher, MissingFileIsReportedWhenItAppearsAndAnEpochTimeNever) {
  TempDir dir;
  const std::string path = dir.file("later.json");
  Recorder recorder;
  ContentWatcher watcher;
  watcher.start(path.c_str(), 1, nullptr, recorder.callback());
  // The file appears with its epoch time already set: a poll between writing it and
  // setting the time would see a real time and report it.
  const std::string staged = dir.file("staged.json");
  writeFile(staged, "{}");
  setModified(staged, 0, 0);
  ASSERT_EQ(0, std::rename(staged.c_str(), path.c_str()));
  // The poll under way may have looked before the rename; the one after it did not.
  const uint64_t polled = watcher.cycleCount();
  ASSERT_TRUE(waitUntil([&] { return watcher.cycleCount() >= polled + 2; }));
  EXPECT_EQ(0u, recorder.size());
  setModified(path, 1700000000, 0);
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 1; }));
  EXPECT_EQ(ContentWatcher::ntFirstSeen, recorder.at(0).type);
}

TEST(ContentWatcher, CommandOutputIsHandedOverOnEveryCycle) {
  Recorder recorder;
  ContentWatcher watcher;
  watcher.start("@printf peers", 1, nullptr, recorder.callback());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() >= 2; }));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ContentWatcher::ntChanged, recorder.at(i).type);
    EXPECT_EQ("peers", recorder.at(i).data);
  }
}

TEST(ContentWatcher, EmptyCommandGivesEmptyOutput) {
  Recorder recorder;
  ContentWatcher watcher;
  watcher.start("@", 0, nullptr, recorder.callback());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 1; }));
  EXPECT_EQ("", recorder.at(0).data);
}

TEST(ContentWatcher, StopCancelsARunningCommand) {
  Recorder recorder;
  ContentWatcher watcher;
  watcher.start("@sleep 30", 60, nullptr, recorder.callback());
  ASSERT_TRUE(waitUntil(aChildRuns)) << "the command never started";
  const auto before = std::chrono::steady_clock::now();
  watcher.stop();
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before);
  // Not a speed check: without the cancel the stop would wait for the command's
  // 15-second limit; anything well below it shows the cancel.
  EXPECT_LT(took.count(), 10000);
  EXPECT_FALSE(watcher.isRunning());
  EXPECT_EQ(0u, recorder.size());
}

TEST(ContentWatcher, IntervalZeroPollsOnceAndStopEndsTheWait) {
  TempDir dir;
  const std::string path = dir.file("once.json");
  writeFile(path, "{}");
  Recorder recorder;
  ContentWatcher watcher;
  watcher.start(path.c_str(), 0, nullptr, recorder.callback());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 1; }));
  setModified(path, 1700000001, 0);
  std::this_thread::sleep_for(milliseconds(300));
  watcher.stop();
  EXPECT_EQ(1u, recorder.size());
}

}  // namespace
