/*
 * The operator console loop: runConsole first runs any initial commands, after a two-second pause,
 * and then reads lines from the input stream. It matches each non-empty line against an ordered
 * command table, and the handlers act only through the ConsoleEnvironment: its output, logger,
 * shell runner and router target. runProcessConsole wires this loop to standard input through
 * StopAwareInputBuffer, so that a stop request ends a blocked read. The router commands go to a
 * ProcessRouterTarget, which looks up the process router again on every call. The only state kept
 * across commands is the separator counter in ConsoleState.
 */
#include "app/InteractiveConsole.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <thread>

#include "app/ProcessGlobals.h"
#include "router/Zentrail.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kTag = "console";
// Must agree with the "2 seconds" in the message printed before the wait.
constexpr int64_t kInitialCommandsDelayMs = 2000;
// Each empty line costs this pause before the next prompt.
constexpr int64_t kEmptyLinePauseMs = 10;
// After the input has ended: only a stop request is left to wait for.
constexpr int64_t kInputEndedPollMs = 50;
// Bounds how long a pending read can go before underflow looks at the stop flag again.
constexpr int kInputPollMs = 100;
// Clears the screen and puts the cursor home (ANSI).
constexpr const char* kClearScreen = "\033[H\033[2J";

constexpr const char* kHelpLines[] = {
    "?.....................help",
    "q.....................quit",
    "cfg...................show configuration",
    "lm....................log mute",
    "lu....................log unmute",
    "start.................start zentrail",
    "stop..................stop zentrail",
    "s.....................show stats",
    "r.....................show routing",
    "-.....................draw a line",
};

// Lives for one runConsole call; separatorCount numbers the "-" lines from 0.
struct ConsoleState {
  const ConsoleEnvironment& environment;
  int separatorCount = 0;
};

enum class Outcome { carryOn, quit };

using Handler = Outcome (*)(ConsoleState& state, const std::string& line);

struct Command {
  const char* text;
  // For these commands the rest of the line is the argument: "!ls" runs "ls", and "`7" calls
  // devTest(7).
  bool firstCharacterOnly;  // the line starts with the command's one character
  Handler handler;
};

// Router commands do nothing without a router.
template <class Action>
Outcome onTarget(ConsoleState& state, Action action) {
  if (state.environment.target != nullptr) action(*state.environment.target);
  return Outcome::carryOn;
}

// Compared in this order; the first match acts.
constexpr Command kCommands[] = {
    {"?", false,
     [](ConsoleState& s, const std::string&) {
       for (const char* line : kHelpLines) *s.environment.out << line << std::endl;
       return Outcome::carryOn;
     }},
    {"q", false, [](ConsoleState&, const std::string&) { return Outcome::quit; }},
    {"!", true,
     [](ConsoleState& s, const std::string& line) {
       // A lone "!" passes an empty command to the shell runner.
       const std::string command = line.substr(1);
       // Only a negative status, meaning the command could not run, is logged; a command that runs
       // and exits nonzero is not.
       if (s.environment.runShellCommand && s.environment.runShellCommand(command) < 0) {
         ZT_LOG_E(kTag, "the command '%s' failed", command.c_str());
       }
       return Outcome::carryOn;
     }},
    {"c", false,
     [](ConsoleState& s, const std::string&) {
       // On a non-terminal "c" writes nothing at all.
       if (s.environment.outIsTerminal) *s.environment.out << kClearScreen << std::flush;
       return Outcome::carryOn;
     }},
    {"-", false,
     [](ConsoleState& s, const std::string&) {
       *s.environment.out << "\n\n-" << s.separatorCount
                          << "---------------------------------------------------------------------------------\n\n"
                          << std::endl;
       // Incremented after printing, so the first "-" prints "-0" followed by the dashes.
       ++s.separatorCount;
       return Outcome::carryOn;
     }},
    {"lm", false,
     [](ConsoleState& s, const std::string&) {
       if (ILogger* logger = s.environment.logger) {
         // Muting lowers the level to errors and turns system logging off.
         logger->setMaxLevel(ILogger::kError);
         logger->setSyslog(false);
       }
       return Outcome::carryOn;
     }},
    {"lu", false,
     [](ConsoleState& s, const std::string&) {
       if (ILogger* logger = s.environment.logger) {
         // Unmuting sets the debug level, not the level that was in effect before "lm".
         logger->setMaxLevel(ILogger::kDebug);
         // -nosyslog forbids OS logging for the whole run.
         if (!logger->isSyslogForcedOff()) logger->setSyslog(true);
       }
       return Outcome::carryOn;
     }},
    {"start", false, [](ConsoleState& s, const std::string&) { return onTarget(s, [](IConsoleTarget& t) { t.start(); }); }},
    {"stop", false, [](ConsoleState& s, const std::string&) { return onTarget(s, [](IConsoleTarget& t) { t.stop(); }); }},
    {"s", false,
     [](ConsoleState& s, const std::string&) { return onTarget(s, [](IConsoleTarget& t) { t.showStats(); }); }},
    {"o", false,
     [](ConsoleState& s, const std::string&) { return onTarget(s, [](IConsoleTarget& t) { t.showConnections(); }); }},
    {"r", false,
     [](ConsoleState& s, const std::string&) { return onTarget(s, [](IConsoleTarget& t) { t.showRouting(); }); }},
    {"cfg", false,
     [](ConsoleState& s, const std::string&) {
       return onTarget(s, [](IConsoleTarget& t) { t.showConfiguration(); });
     }},
    {"fc", false,
     [](ConsoleState& s, const std::string&) {
       return onTarget(s, [](IConsoleTarget& t) { t.showQueueFunctionCounts(); });
     }},
    {"`", true,
     [](ConsoleState& s, const std::string& line) {
       const int code = Utils::toInt(line.substr(1).c_str(), 0);
       return onTarget(s, [code](IConsoleTarget& t) { t.devTest(code); });
     }},
};

// A line that matches no command is ignored silently; line[0] is safe because runConsole never
// passes an empty line.
Outcome runCommand(ConsoleState& state, const std::string& line) {
  for (const Command& command : kCommands) {
    // Names other than "!" and "`" must match exactly, so "stop" never matches "s" and "st"
    // matches nothing.
    const bool matches = command.firstCharacterOnly ? line[0] == command.text[0] : line == command.text;
    if (matches) return command.handler(state, line);
  }
  return Outcome::carryOn;
}

enum class LineRead { line, tooLong, ended };

// One line without its end (a "\r" before the "\n" is dropped too). Keeps at most
// kMaxConsoleCommandLength characters in memory; a longer line is read to its end and
// reported as too long.
LineRead readLine(std::istream& in, std::string& line) {
  // Reads byte by byte from the stream buffer, so an endless line never grows memory beyond the
  // limit.
  line.clear();
  std::streambuf* input = in.rdbuf();
  size_t length = 0;
  bool any = false;
  for (;;) {
    const int c = input->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // End of input with nothing read means the input has ended; after a partial line, that line
      // is returned without a newline.
      if (!any) return LineRead::ended;
      break;
    }
    any = true;
    if (c == '\n') break;
    // Keeps up to 1024 characters, one over the limit, so a "\r" after a 1023-character command
    // can still be dropped.
    if (line.size() <= kMaxConsoleCommandLength) line.push_back(static_cast<char>(c));
    ++length;
  }
  // With 1023 characters plus "\r", length 1024 passes, the "\r" is popped and the line is
  // accepted; with 1024 characters plus "\r", length 1025 fails and the line is reported as too
  // long.
  if (!line.empty() && line.back() == '\r' && length <= kMaxConsoleCommandLength + 1) {
    line.pop_back();
    --length;
  }
  if (length > kMaxConsoleCommandLength) {
    line.clear();
    return LineRead::tooLong;
  }
  return LineRead::line;
}

void warnTooLong() {
  ZT_LOG_W(kTag, "a console command longer than %zu characters was ignored", kMaxConsoleCommandLength);
}

// The daemon's router, looked up for every command: "stop" and "start" act on the same
// object, and after the shutdown deletes it the console finds none.
class ProcessRouterTarget : public IConsoleTarget {
 public:
  // Each call looks up processRouter again, so "start" after "stop" reaches the same router
  // object.
  void start() override { with([](Zentrail& r) { r.start(); }); }
  void stop() override { with([](Zentrail& r) { r.stop(); }); }
  void showStats() override { with([](Zentrail& r) { r.showStats(); }); }
  void showConnections() override { with([](Zentrail& r) { r.showConnections(); }); }
  void showRouting() override { with([](Zentrail& r) { r.showRouting(); }); }
  void showConfiguration() override { with([](Zentrail& r) { r.showConfiguration(); }); }
  void showQueueFunctionCounts() override { with([](Zentrail& r) { r.showQueueFunctionCounts(); }); }
  void devTest(int code) override { with([code](Zentrail& r) { r.devTest(code); }); }

 private:
  template <class Action>
  static void with(Action action) {
    // After shutdown has reset processRouter, every command does nothing.
    if (processRouter) action(*processRouter);
  }
};

}  // namespace

void runConsole(const ConsoleEnvironment& environment, std::vector<std::string> initialCommands) {
  std::ostream& out = *environment.out;
  // A deque lets each initial command be taken from the front in order.
  std::deque<std::string> initial(initialCommands.begin(), initialCommands.end());
  if (!initial.empty()) {
    out << std::string(81, '-') << std::endl;
    out << "Initial commands will be executed in 2 seconds" << std::endl;
    environment.sleepMs(kInitialCommandsDelayMs);
  }
  ConsoleState state{environment};
  bool inputEnded = false;
  // A stop request is checked before every prompt; "q" returns without checking it.
  while (!environment.stopRequested()) {
    // Once the input has ended, the loop only sleeps and checks for a stop request.
    if (inputEnded && initial.empty()) {
      environment.sleepMs(kInputEndedPollMs);
      continue;
    }
    out << "zentrail> " << std::flush;
    std::string line;
    // The input is read only after all initial commands are used up.
    if (initial.empty()) {
      const LineRead read = readLine(*environment.in, line);
      if (read == LineRead::ended) {
        inputEnded = true;
        // Ends the prompt's line, since no line of input followed it.
        out << std::endl;
        continue;
      }
      if (read == LineRead::tooLong) {
        warnTooLong();
        continue;
      }
    } else {
      line = std::move(initial.front());
      initial.pop_front();
      // An over-long initial command is dropped whole, like a typed one.
      if (line.size() > kMaxConsoleCommandLength) {
        out << std::endl;
        warnTooLong();
        continue;
      }
      // Echoes the command after the prompt, so the output reads as if it had been typed.
      out << line << std::endl;
    }
    if (line.empty()) {
      environment.sleepMs(kEmptyLinePauseMs);
      continue;
    }
    if (runCommand(state, line) == Outcome::quit) return;
  }
}

void runProcessConsole(const std::vector<std::string>& initialCommands) {
  // One flag serves both the input buffer and the loop, so a single stop request ends both a
  // pending read and the loop.
  auto stopFlag = [] { return stopRequested.load() != 0; };
  StopAwareInputBuffer inputBuffer(STDIN_FILENO, stopFlag);
  std::istream in(&inputBuffer);
  ProcessRouterTarget target;
  ConsoleEnvironment environment;
  environment.in = &in;
  environment.out = &std::cout;
  environment.outIsTerminal = isatty(STDOUT_FILENO) == 1;
  environment.sleepMs = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  environment.runShellCommand = [](const std::string& command) {
    // Flushes the console's own output first, so it appears before the command's output.
    std::cout << std::flush;
    return std::system(command.c_str());
  };
  environment.stopRequested = stopFlag;
  environment.logger = processLogger;
  environment.target = &target;
  runConsole(environment, initialCommands);
}

StopAwareInputBuffer::int_type StopAwareInputBuffer::underflow() {
  // Returns the next buffered byte when any are left.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    // Checked before each poll, so a stop request turns into end of input within about 100 ms.
    if (stopRequested_ && stopRequested_()) return traits_type::eof();
    pollfd wait{fd_, POLLIN, 0};
    const int ready = poll(&wait, 1, kInputPollMs);
    // A poll interrupted by a signal is retried; any other poll error ends the input.
    if (ready < 0 && errno != EINTR) return traits_type::eof();
    // A timeout loops back to check the stop flag again.
    if (ready <= 0) continue;
    const ssize_t count = read(fd_, buffer_, sizeof(buffer_));
    // An interrupted or would-block read is retried; zero bytes or any other error ends the input.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + count);
    return traits_type::to_int_type(*gptr());
  }
}
