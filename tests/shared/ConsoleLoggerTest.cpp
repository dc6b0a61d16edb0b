/*
 * Tests for ConsoleLogger, covering how it reads its settings from environment variables, the
 * framed line format it writes to a descriptor given by setOutputFd, line truncation, partial
 * writes, the queue limit, console colours and emoji, disable and enable, and concurrent logging.
 * Pipe captures what the logger writes. frames splits the captured bytes into lines and rejects
 * any stray byte. isPrefixedLine checks each line's stamp, pid, thread id and name field. SetUp
 * and TearDown clear the logger's variables, so each test starts from the defaults.
 */
#include "shared/ConsoleLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/Platform.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe whose ends close with the test.
struct Pipe {
  // pipe2 with O_CLOEXEC closes both ends across exec; if it fails, both descriptors stay -1 and
  // the destructor closes nothing.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
    }
  }
  ~Pipe() {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Appends whatever arrives within `limit`, until `done` says the text is complete.
  std::string readUntil(const std::function<bool(const std::string&)>& done, milliseconds limit = milliseconds(20000)) {
    // The deadline is fixed once, so the whole call, not each poll, is bounded by limit.
    const auto deadline = Clock::now() + limit;
    // done sees everything in received, including text from earlier calls, so a second call with a
    // higher frame count waits only for the new frames.
    while (!done(received) && Clock::now() < deadline) {
      pollfd p{readFd, POLLIN, 0};
      // The 10 ms poll keeps the deadline check frequent; a timeout or poll error just loops.
      if (::poll(&p, 1, 10) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(readFd, chunk, sizeof chunk);
      // End of file (0) and read errors (-1) add nothing, and the loop runs on until done or the
      // deadline.
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
    }
    return received;
  }
  // What arrives within a short quiet period (for checking that nothing came).
  std::string readAvailable(milliseconds quiet = milliseconds(200)) {
    // The predicate is never true, so this always waits the full quiet period and returns all of
    // received, earlier text included.
    return readUntil([](const std::string&) { return false; }, quiet);
  }

  int readFd = -1;
  int writeFd = -1;
  // Grows across every readUntil call and is never cleared.
  std::string received;
};

// Splits 0x02 <line> 0x03 frames; nullopt when there is a byte outside a frame.
std::optional<std::vector<std::string>> frames(const std::string& bytes) {
  // Example: "\x02ab\x03\x02\x03" gives {"ab", ""}; a leading stray byte or an unterminated last
  // frame gives nullopt; empty input gives an empty vector.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] != '\x02') return std::nullopt;
    const size_t end = bytes.find('\x03', at + 1);
    if (end == std::string::npos) return std::nullopt;
    lines.push_back(bytes.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return lines;
}

// Counts only terminators, so a frame still arriving is not counted; readUntil conditions use
// this.
size_t frameCount(const std::string& bytes) { return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\x03')); }

// "YYYY-MM-DD hh:mm:ss.mmm [<pid>/0x<8 hex>-<thread name field>] <rest>"
::testing::AssertionResult isPrefixedLine(const std::string& line, const std::string& nameField,
                                          const std::string& rest) {
  // Each 'd' must be a digit and every other character must match literally, so only the shape of
  // the time stamp is checked, not its values.
  const std::string stampShape = "dddd-dd-dd dd:dd:dd.ddd [";
  if (line.size() < stampShape.size()) return ::testing::AssertionFailure() << "short line: " << line;
  for (size_t i = 0; i < stampShape.size(); ++i) {
    const bool ok = stampShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == stampShape[i];
    if (!ok) return ::testing::AssertionFailure() << "bad time stamp: " << line;
  }
  // After the stamp come this process's pid, "/0x" and exactly eight hex digits.
  std::string expectedPid = std::to_string(::getpid()) + "/0x";
  size_t at = stampShape.size();
  if (line.compare(at, expectedPid.size(), expectedPid) != 0) return ::testing::AssertionFailure() << "pid: " << line;
  at += expectedPid.size();
  for (size_t i = 0; i < 8; ++i, ++at) {
    if (at >= line.size() || !std::isxdigit(static_cast<unsigned char>(line[at]))) {
      return ::testing::AssertionFailure() << "thread id: " << line;
    }
  }
  const std::string tail = "-" + nameField + "] " + rest;
  // Comparing from at to the end of the line against tail requires an exact match, so trailing
  // extra text fails.
  if (line.compare(at, std::string::npos, tail) != 0) return ::testing::AssertionFailure() << "tail: " << line;
  return ::testing::AssertionSuccess();
}

// Clears the logger's variables for one test and restores nothing: tests set their own.
void clearLoggerEnvironment() {
  for (const char* name : {"OMBREL_LOG_USE_COLORS", "OMBREL_LOG_USE_EMOJI", "OMBREL_LOG_LEVEL"}) ::unsetenv(name);
}

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  // Clearing before and after keeps one test's variables from reaching another.
  void SetUp() override { clearLoggerEnvironment(); }
  void TearDown() override { clearLoggerEnvironment(); }
};

// Defaults are level 3, colours on, emoji off. "7" and "-1" keep 3 while "x" gives 0; an empty
// colour value keeps colours on; emoji turns on for "y" but not for "true".
TEST_F(ConsoleLoggerTest, EnvironmentSettingsTable) {
  struct Case {
    const char* variable;
    const char* value;
    int level;
    bool colors;
    bool emoji;
  };
  const std::string tooLong(2000, 'y');
  const std::vector<Case> cases = {
      {nullptr, nullptr, 3, true, false},
      {"OMBREL_LOG_LEVEL", "2", 2, true, false},
      {"OMBREL_LOG_LEVEL", "4", 4, true, false},
      {"OMBREL_LOG_LEVEL", "7", 3, true, false},
      {"OMBREL_LOG_LEVEL", "-1", 3, true, false},
      {"OMBREL_LOG_LEVEL", "x", 0, true, false},
      {"OMBREL_LOG_LEVEL", "", 3, true, false},
      {"OMBREL_LOG_USE_COLORS", "no", 3, false, false},
      {"OMBREL_LOG_USE_COLORS", "yes", 3, true, false},
      {"OMBREL_LOG_USE_COLORS", "Y", 3, true, false},
      {"OMBREL_LOG_USE_COLORS", "", 3, true, false},
      {"OMBREL_LOG_USE_EMOJI", "y", 3, true, true},
      {"OMBREL_LOG_USE_EMOJI", "true", 3, true, false},
      {"OMBREL_LOG_USE_EMOJI", tooLong.c_str(), 3, true, false},  // longer than the 1,024-byte buffer: ignored
  };
  for (const Case& c : cases) {
    clearLoggerEnvironment();
    // A null value becomes "" for both setenv and the label.
    std::string value = c.value != nullptr ? c.value : "";
    if (c.variable != nullptr) ::setenv(c.variable, value.c_str(), 1);
    // Each logger is built after its variable is set, and the checks expect the values read at
    // that point.
    ConsoleLogger logger("test");
    // The value is cut to 10 characters so the 2000-byte case keeps the message short.
    const std::string label = std::string(c.variable ? c.variable : "(none)") + "=" + value.substr(0, 10);
    EXPECT_EQ(logger.getMaxLevel(), c.level) << label;
    EXPECT_EQ(logger.getUseColors(), c.colors) << label;
    EXPECT_EQ(logger.getUseEmoji(), c.emoji) << label;
    EXPECT_FALSE(logger.getSyslog()) << label;
  }
}

// The logger has both a console descriptor and a framed one; after setOutputFd, lines go only to
// the framed pipe, and the console must stay silent.
TEST_F(ConsoleLoggerTest, FramedOutputOnADescriptorWithThePrefix) {
  Pipe console, framed;
  ConsoleLogger logger("test", console.writeFd);
  logger.setOutputFd(framed.writeFd);

  // Each thread is joined before the next starts, so the order of the lines is fixed.
  std::thread([&] {
    Platform::setThreadName("framer");
    // Dropped: debug is below the default level 3, so the first frame is the info line.
    logger.d("Tag", "debug %d is below the default level", 1);
    logger.i("Tag", "hello %d", 5);
    logger.setMaxLevel(ILogger::kDebug);
    logger.d("Dbg", "now %s", "written");
  }).join();
  std::thread([&] {
    Platform::setThreadName("a-thread-name-longer-than-16");
    logger.w("Long", "x");
  }).join();
  std::thread([&] { logger.e("Anon", "y"); }).join();

  const std::string bytes = framed.readUntil([](const std::string& b) { return frameCount(b) >= 4; });
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value()) << bytes;
  ASSERT_EQ(lines->size(), 4u) << bytes;  // info, debug after the raise, warning, error

  // Short names are right-aligned in 16 columns: "framer" is 6 characters after 10 spaces. Longer
  // names appear whole, and an unnamed thread gives 16 spaces.
  EXPECT_TRUE(isPrefixedLine((*lines)[0], "          framer", "I/Tag: hello 5"));
  EXPECT_TRUE(isPrefixedLine((*lines)[1], "          framer", "D/Dbg: now written"));
  EXPECT_TRUE(isPrefixedLine((*lines)[2], "a-thread-name-longer-than-16", "W/Long: x"));
  EXPECT_TRUE(isPrefixedLine((*lines)[3], std::string(16, ' '), "E/Anon: y"));
  // One worker writes the lines in order: once a later one is framed, nothing of the
  // earlier ones can still be on its way to the console.
  logger.i("Mark", "after");
  // received already holds the first four frames, so this waits for just the "Mark" line.
  framed.readUntil([](const std::string& b) { return frameCount(b) >= 5; });
  ASSERT_EQ(frameCount(framed.received), 5u);
  // Console output is checked over a 200 ms quiet period.
  EXPECT_EQ(console.readAvailable(), "");
}

TEST_F(ConsoleLoggerTest, LineIsCutAt32767BytesEvenWithAnOversizedPrefix) {
  Pipe framed;
  ConsoleLogger logger("test");
  logger.setOutputFd(framed.writeFd);
  // Both strings are longer than the 32767-byte line on their own.
  const std::string longMessage(40000, 'm');
  const std::string longTag(40000, 't');
  logger.i("Cut", "%s", longMessage.c_str());
  // A prefix longer than the whole buffer leaves no room for the message.
  logger.i(longTag.c_str(), "%s", "message");
  logger.i("After", "still working");

  const std::string bytes = framed.readUntil([](const std::string& b) { return frameCount(b) >= 3; });
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  // Frame contents exclude the 0x02 and 0x03 bytes, so each framed line is exactly 32767 bytes,
  // prefix included.
  EXPECT_EQ((*lines)[0].size(), 32767u);
  EXPECT_EQ((*lines)[0].back(), 'm');
  EXPECT_EQ((*lines)[1].size(), 32767u);
  EXPECT_EQ((*lines)[1].back(), 't');
  // The third line shows that the logger still writes normally after two cut lines.
  EXPECT_NE((*lines)[2].find("I/After: still working"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, PartialWritesToANonBlockingDescriptorKeepFramesWhole) {
  Pipe framed;
  // F_SETPIPE_SZ returns the size actually set, which may be rounded up, hence GE.
  ASSERT_GE(::fcntl(framed.writeFd, F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(framed.writeFd, F_SETFL, ::fcntl(framed.writeFd, F_GETFL) | O_NONBLOCK), 0);
  // Non-blocking reads return -1 on an empty pipe instead of stalling the loop below.
  ASSERT_EQ(::fcntl(framed.readFd, F_SETFL, ::fcntl(framed.readFd, F_GETFL) | O_NONBLOCK), 0);
  ConsoleLogger logger("test");
  logger.setOutputFd(framed.writeFd);
  // Each 20000-byte line exceeds the 4096-byte pipe, so every line needs several partial writes.
  for (char c : {'a', 'b', 'c', 'd'}) logger.i("Big", "%s", std::string(20000, c).c_str());

  // Read slowly, so the writer keeps meeting a full pipe.
  std::string bytes;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (frameCount(bytes) < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
    // 1500-byte reads every 2 ms keep the pipe nearly full, so the writer keeps hitting EAGAIN and
    // resuming.
    char chunk[1500];
    ssize_t n = ::read(framed.readFd, chunk, sizeof chunk);
    if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
  }
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value()) << "framing broken";
  ASSERT_EQ(lines->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string tail(20000, static_cast<char>('a' + i));
    // Each line is the prefix followed by the message, so only its last 20000 characters are
    // compared.
    ASSERT_GE((*lines)[i].size(), tail.size());
    EXPECT_EQ((*lines)[i].substr((*lines)[i].size() - tail.size()), tail);
  }
}

TEST_F(ConsoleLoggerTest, QueueFullNoticeGoesToStandardErrorNotTheFramedDescriptor) {
  Pipe framed, errors;
  // The write end stays blocking here, so the worker stalls inside the 8000-byte write.
  ASSERT_GE(::fcntl(framed.writeFd, F_SETPIPE_SZ, 4096), 4096);
  auto logger = std::make_unique<ConsoleLogger>("test");
  logger->setOutputFd(framed.writeFd);

  // The worker blocks writing a line larger than the pipe, which nobody reads yet.
  logger->i("Block", "%s", std::string(8000, 'b').c_str());
  int pending = 0;
  // FIONREAD gives the unread bytes in the pipe; reaching 4096 shows that the worker is stuck
  // mid-line.
  waitUntil([&] { return ::ioctl(framed.readFd, FIONREAD, &pending) == 0 && pending >= 4096; });
  ASSERT_EQ(pending, 4096);

  // stderr is saved so it can be restored after the errors pipe stands in for it.
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ::dup2(errors.writeFd, STDERR_FILENO);
  // Logged from a thread of its own: a caller that blocked on the full descriptor
  // fails the test instead of hanging it.
  std::atomic<bool> flooded{false};
  // The blocked line has already left the queue, so kQueueLimit more lines fill it and the next
  // one is rejected.
  std::thread flood([&] {
    for (uint64_t n = 0; n < ConsoleLogger::kQueueLimit; ++n) {
      logger->i("Q", "queued %llu", static_cast<unsigned long long>(n));
    }
    logger->i("Q", "this one is lost");
    flooded = true;
  });
  // waitUntil returns false if the flood thread is still stuck when it gives up.
  EXPECT_TRUE(waitUntil([&] { return flooded.load(); })) << "a logging caller blocked on the output descriptor";
  // Draining the pipe for a second lets a stuck worker, and with it the flood thread, go on, so
  // join does not hang.
  if (!flooded) framed.readAvailable(milliseconds(1000));  // unblock it
  flood.join();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);

  const std::string notice = errors.readUntil([](const std::string& b) { return b.find('\n') != std::string::npos; });
  EXPECT_EQ(notice, "Logger failed to submit the i/o task\n");

  // Every queued line arrives whole, and nothing else does.
  const std::string bytes =
      framed.readUntil([](const std::string& b) { return frameCount(b) >= 1 + ConsoleLogger::kQueueLimit; },
                       milliseconds(20000));
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value());
  // One frame for the blocked 8000-byte line plus kQueueLimit queued lines.
  ASSERT_EQ(lines->size(), 1 + ConsoleLogger::kQueueLimit);
  // The last queued line has n = kQueueLimit - 1.
  EXPECT_NE(lines->back().find("queued 8191"), std::string::npos);
  // The rejection notice went only to stderr, never into the framed stream.
  EXPECT_EQ(bytes.find("Logger failed"), std::string::npos);
  EXPECT_EQ(bytes.find("this one is lost"), std::string::npos);
  logger.reset();
}

// Without setOutputFd, output goes unframed to the console descriptor and ends in a newline; the
// variables decide what wraps the line.
TEST_F(ConsoleLoggerTest, ConsoleColoursAndEmojiTable) {
  struct Case {
    const char* colours;  // OMBREL_LOG_USE_COLORS, null for unset
    const char* emoji;    // OMBREL_LOG_USE_EMOJI
    std::string before;   // what precedes the line
    std::string after;    // what follows it
  };
  const std::vector<Case> cases = {
      // A pipe is no terminal: without the variable no colour keys are written.
      {nullptr, nullptr, "", "\n"},
      {"yes", nullptr, "\033[37;1;41m", "\033[0m\n"},
      {"no", "yes", " \U0001F494 ", "\n"},
      {"no", nullptr, "", "\n"},
  };
  for (const Case& c : cases) {
    clearLoggerEnvironment();
    if (c.colours) ::setenv("OMBREL_LOG_USE_COLORS", c.colours, 1);
    if (c.emoji) ::setenv("OMBREL_LOG_USE_EMOJI", c.emoji, 1);
    // A fresh pipe per case keeps one case's output out of the next.
    Pipe console;
    {
      ConsoleLogger logger("test", console.writeFd);
      logger.f("Col", "fatal line");
    }  // destruction writes what is queued
    const std::string out = console.readUntil([](const std::string& b) { return b.find('\n') != std::string::npos; });
    const std::string label = std::string(c.colours ? c.colours : "-") + "/" + (c.emoji ? c.emoji : "-");
    // Guards the substr below, whose start out.size() - after.size() would otherwise underflow.
    ASSERT_GE(out.size(), c.before.size() + c.after.size()) << label;
    EXPECT_EQ(out.substr(0, c.before.size()), c.before) << label;
    EXPECT_EQ(out.substr(out.size() - c.after.size()), c.after) << label;
    EXPECT_NE(out.find("F/Col: fatal line"), std::string::npos) << label;
    EXPECT_EQ(out.find('\x02'), std::string::npos) << label;
  }
}

TEST_F(ConsoleLoggerTest, DisableStopsTheWorkerAndEnableStartsItAgain) {
  Pipe framed;
  ConsoleLogger logger("test");
  logger.setOutputFd(framed.writeFd);
  logger.i("T", "one");
  // Waiting for the first frame makes sure "one" is written before disable.
  framed.readUntil([](const std::string& b) { return frameCount(b) >= 1; });
  logger.disable();
  logger.i("T", "dropped");
  logger.enable();
  logger.i("T", "two");
  const std::string bytes = framed.readUntil([](const std::string& b) { return frameCount(b) >= 2; });
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value());
  // Exactly two frames: the line logged while disabled never arrives.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_NE((*lines)[1].find("I/T: two"), std::string::npos);
}

// Six threads with 500 lines each give 3000 lines, all of which must arrive framed.
TEST_F(ConsoleLoggerTest, LinesFromManyThreadsArriveWholeAndAllOfThem) {
  Pipe framed;
  ConsoleLogger logger("test");
  logger.setOutputFd(framed.writeFd);
  constexpr int kThreads = 6;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) logger.i("M", "thread %d line %d %s", t, n, "payload");
    });
  }
  // All 3000 frames are awaited before the threads are joined, within 20 seconds.
  const std::string bytes = framed.readUntil([](const std::string& b) { return frameCount(b) >= kThreads * kLines; },
                                             milliseconds(20000));
  for (auto& t : threads) t.join();
  auto lines = frames(bytes);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), static_cast<size_t>(kThreads * kLines));
  // Per thread, lines keep their order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : *lines) {
    int t = -1, n = -1;
    const size_t at = line.find("I/M: thread ");
    ASSERT_NE(at, std::string::npos);
    // Parsing starts at the message, skipping the variable-length prefix.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "I/M: thread %d line %d", &t, &n), 2);
    // Lines from one thread must come as 0, 1, 2, …; lines from different threads may interleave.
    ASSERT_EQ(n, next[t]++);
  }
}

}  // namespace
