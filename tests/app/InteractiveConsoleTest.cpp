// The console driven through string streams with a recording target, a recording shell
// and a sleep that only counts: which line makes which call, the help text, the
// separators, the logging switches, over-long lines and the end of input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/InteractiveConsole.h"
#include "support/CapturingLogger.h"

namespace {

// Records each target call by name in call order, so a test compares the whole sequence. devTest
// keeps its argument, so "`5" is recorded as "devTest(5)".
class RecordingTarget : public IConsoleTarget {
 public:
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void showStats() override { calls.push_back("showStats"); }
  void showConnections() override { calls.push_back("showConnections"); }
  void showRouting() override { calls.push_back("showRouting"); }
  void showConfiguration() override { calls.push_back("showConfiguration"); }
  void showQueueFunctionCounts() override { calls.push_back("showQueueFunctionCounts"); }
  void devTest(int code) override { calls.push_back("devTest(" + std::to_string(code) + ")"); }
  std::vector<std::string> calls;
};

class InteractiveConsoleTest : public ::testing::Test {
 protected:
  // Runs the console over `input` with the given initial commands; the sleeps are
  // recorded, and a stop is requested after `stopAfterSleeps` of them (0: never).
  std::string run(const std::string& input, std::vector<std::string> initial = {}, size_t stopAfterSleeps = 0) {
    // The streams exist only for one call. The returned text is everything the console wrote,
    // including every prompt.
    std::istringstream in(input);
    std::ostringstream out;
    ConsoleEnvironment environment;
    environment.in = &in;
    environment.out = &out;
    // terminal_ decides whether the clear command writes its escape sequence.
    environment.outIsTerminal = terminal_;
    // No sleep ever blocks; each requested length is stored in order. With stopAfterSleeps 5, the
    // fifth sleep sets stop_, which stopRequested then reports, so the end-of-input wait ends
    // after exactly five sleeps.
    environment.sleepMs = [this, stopAfterSleeps](int64_t ms) {
      sleeps_.push_back(ms);
      if (stopAfterSleeps != 0 && sleeps_.size() >= stopAfterSleeps) stop_ = true;
    };
    // No shell is ever started. The text after "!" is recorded, and shellResult_ is handed back as
    // the status the console sees.
    environment.runShellCommand = [this](const std::string& command) {
      shell_.push_back(command);
      return shellResult_;
    };
    environment.stopRequested = [this] { return stop_; };
    environment.logger = &log_;
    environment.target = &target_;
    // The console consumes the initial commands before it reads any input.
    runConsole(environment, std::move(initial));
    return out.str();
  }

  // Each test gets a new fixture, but these members persist across every run call within one test,
  // so sleeps_, shell_, log_ and the target's calls accumulate unless a test clears them.
  CapturingLogger log_;
  RecordingTarget target_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> shell_;
  int shellResult_ = 0;
  bool stop_ = false;
  bool terminal_ = false;
};

// One row of the table: the input line, the target calls it must make and the shell commands it
// must pass on. Empty vectors mean the line must do nothing.
struct LineCase {
  const char* line;
  std::vector<std::string> calls;
  std::vector<std::string> shell;
};

TEST_F(InteractiveConsoleTest, EachLineMakesItsCallAndAnythingElseNothing) {
  // Lines match exactly and by case. A leading blank, an uppercase letter or extra letters
  // ("starts", "stats") make no call, and a trailing carriage return is dropped. A dev-test
  // argument that is missing or not a number gives 0.
  const LineCase cases[] = {
      {"s", {"showStats"}, {}},
      {"o", {"showConnections"}, {}},
      {"r", {"showRouting"}, {}},
      {"cfg", {"showConfiguration"}, {}},
      {"fc", {"showQueueFunctionCounts"}, {}},
      {"start", {"start"}, {}},
      {"stop", {"stop"}, {}},
      {"`5", {"devTest(5)"}, {}},
      {"`", {"devTest(0)"}, {}},
      {"`five", {"devTest(0)"}, {}},
      {"!echo hi", {}, {"echo hi"}},
      {"!", {}, {""}},
      {"s\r", {"showStats"}, {}},
      {"stats", {}, {}},
      {"??", {}, {}},
      {"help", {}, {}},
      {" s", {}, {}},
      {"S", {}, {}},
      {"quit", {}, {}},
      {"starts", {}, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    target_.calls.clear();
    shell_.clear();
    // Every line is followed by "q", so the trailing "s" must never run; a stray showStats would
    // show that reading went on after quit.
    run(std::string(c.line) + "\nq\ns\n");
    EXPECT_EQ(target_.calls, c.calls);
    EXPECT_EQ(shell_, c.shell);
  }
}

TEST_F(InteractiveConsoleTest, HelpPrintsExactlyTheTenLines) {
  // The help text follows the first prompt with no line end in between. The prompt printed before
  // "q" ends the output, because quitting writes nothing.
  const std::string out = run("?\nq\n");
  EXPECT_EQ(out,
            "zentrail> ?.....................help\n"
            "q.....................quit\n"
            "cfg...................show configuration\n"
            "lm....................log mute\n"
            "lu....................log unmute\n"
            "start.................start zentrail\n"
            "stop..................stop zentrail\n"
            "s.....................show stats\n"
            "r.....................show routing\n"
            "-.....................draw a line\n"
            "zentrail> ");
  EXPECT_TRUE(target_.calls.empty());
}

TEST_F(InteractiveConsoleTest, SeparatorsCountUpFromZeroWithinOneRun) {
  const std::string dashes(81, '-');
  // Each separator is written as two line ends, "-" with the running count, 81 dashes and three
  // line ends before the next prompt; the count goes 0, 1, 2 within one run.
  const std::string out = run("-\n-\n-\nq\n");
  EXPECT_EQ(out, "zentrail> \n\n-0" + dashes + "\n\n\nzentrail> \n\n-1" + dashes + "\n\n\nzentrail> \n\n-2" + dashes +
                     "\n\n\nzentrail> ");
  // A new run starts at 0 again.
  EXPECT_NE(run("-\nq\n").find("\n\n-0" + dashes), std::string::npos);
}

TEST_F(InteractiveConsoleTest, InitialCommandsRunFirstAfterTheTwoSecondPauseAndAreEchoed) {
  // The output opens with 81 dashes and the notice. Each initial command is echoed after a prompt.
  // The prompts for the typed "o" and "q" carry no echo.
  const std::string out = run("o\nq\n", {"s", "r"});
  EXPECT_EQ(out, std::string(81, '-') +
                     "\nInitial commands will be executed in 2 seconds\n"
                     "zentrail> s\nzentrail> r\nzentrail> zentrail> ");
  // The only sleep is the announced 2000 ms pause, because no empty line is read.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{2000}));
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"showStats", "showRouting", "showConnections"}));
}

TEST_F(InteractiveConsoleTest, QuitAmongTheInitialCommandsEndsBeforeAnyInputIsRead) {
  // "q" is the second initial command, so neither "r" nor the typed "s" ever runs.
  run("s\n", {"s", "q", "r"});
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"showStats"}));
}

TEST_F(InteractiveConsoleTest, AnEmptyLinePausesTenMillisecondsAndPromptsAgain) {
  // Each of the two empty lines sleeps 10 ms and then prompts again, so four input lines give four
  // prompts.
  const std::string out = run("\n\ns\nq\n");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{10, 10}));
  EXPECT_EQ(out, "zentrail> zentrail> zentrail> zentrail> ");
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"showStats"}));
}

TEST_F(InteractiveConsoleTest, AnOverLongLineIsDiscardedWholeAndItsTailNeverRuns) {
  // The 1,024th character onwards would be "s" and "r" as commands of their own if the
  // line were cut at the buffer size.
  const std::string tooLong = std::string(1023, 'x') + "s";
  // This line is 1,024 characters ("!" plus 1022 plus "r"), one over the limit, so it is refused
  // even though it is a shell command.
  const std::string longShell = "!" + std::string(1022, 'a') + "r";
  // This line is exactly 1,023 characters, the longest one accepted, so its shell command runs.
  const std::string exact = "!" + std::string(1022, 'b');
  // The over-long initial command is refused as well. That makes three refused lines with one log
  // line each, and only "cfg" and the exact-length shell line take effect.
  run(tooLong + "\n" + longShell + "\n" + exact + "\ncfg\nq\n", {std::string(1023, 'y') + "o"});
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"showConfiguration"}));
  ASSERT_EQ(shell_.size(), 1u);
  EXPECT_EQ(shell_[0], std::string(1022, 'b'));
  EXPECT_EQ(log_.count("a console command longer than 1023 characters was ignored"), 3u);
}

TEST_F(InteractiveConsoleTest, AShellCommandThatCannotRunIsLoggedAsAnError) {
  // A result of -1 means the command could not be run and is logged as an error. A nonzero exit
  // status such as 1 is an ordinary result and logs no error.
  shellResult_ = -1;
  run("!no-such\nq\n");
  EXPECT_TRUE(log_.contains("E/console: the command 'no-such' failed"));
  shellResult_ = 1;
  log_.clear();
  run("!false\nq\n");
  EXPECT_EQ(log_.countLevel('E'), 0u);
}

TEST_F(InteractiveConsoleTest, MuteAndUnmuteSetTheLevelAndOsLoggingUnlessForcedOff) {
  // OS logging starts on, so the test can see mute switch it off and unmute switch it back on.
  log_.setSyslog(true);
  run("lm\nq\n");
  EXPECT_EQ(log_.getMaxLevel(), ILogger::kError);
  EXPECT_FALSE(log_.getSyslog());
  run("lu\nq\n");
  EXPECT_EQ(log_.getMaxLevel(), ILogger::kDebug);
  EXPECT_TRUE(log_.getSyslog());

  // -nosyslog: no later request turns OS logging on.
  log_.forceSyslogOff();
  // After the force-off, "lm" followed by "lu" still leaves the level at debug, but OS logging
  // stays off.
  run("lm\nlu\nq\n");
  EXPECT_EQ(log_.getMaxLevel(), ILogger::kDebug);
  EXPECT_FALSE(log_.getSyslog());
}

TEST_F(InteractiveConsoleTest, ClearWritesTheEscapeSequenceOnlyToATerminal) {
  // When output is not a terminal, "c" writes nothing between the two prompts.
  EXPECT_EQ(run("c\nq\n"), "zentrail> zentrail> ");
  terminal_ = true;
  EXPECT_EQ(run("c\nq\n"), "zentrail> \033[H\033[2Jzentrail> ");
  EXPECT_TRUE(shell_.empty());
}

TEST_F(InteractiveConsoleTest, AtTheEndOfInputItStopsPromptingAndWaitsForAStopRequest) {
  // Input ends after "s" with no "q". The console writes a line end in place of a further prompt
  // and then sleeps until stopRequested reports true, which the fixture does on the fifth sleep.
  const std::string out = run("s\n", {}, 5);
  EXPECT_EQ(out, "zentrail> zentrail> \n");
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"showStats"}));
  EXPECT_EQ(sleeps_.size(), 5u);
}

TEST_F(InteractiveConsoleTest, AStopRequestEndsTheConsoleBeforeTheNextPrompt) {
  // stop_ is already set, so the console sees it before the first prompt and writes nothing at
  // all.
  stop_ = true;
  EXPECT_EQ(run("s\nq\n"), "");
  EXPECT_TRUE(target_.calls.empty());
}

TEST(StopAwareInputBufferTest, ReadsLinesFromADescriptorAndEndsOnAStopRequest) {
  int fds[2];
  // A pipe gives a real descriptor, so the buffer has to read the bytes itself rather than take
  // them from another stream.
  ASSERT_EQ(pipe(fds), 0);
  bool stop = false;
  StopAwareInputBuffer buffer(fds[0], [&stop] { return stop; });
  std::istream in(&buffer);
  // Both lines arrive in a single write, and the buffer hands them out one getline at a time.
  ASSERT_EQ(write(fds[1], "s\nr\n", 4), 4);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "s");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "r");
  // Nothing more arrives, the writer stays open: only the stop request ends the read.
  stop = true;
  // Nothing is left in the pipe and the writer is still open. The stop request, set before this
  // read, makes the buffer report end of input, so getline fails instead of blocking.
  EXPECT_FALSE(std::getline(in, line));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
