// The service manager here is systemd: installing a service is writing a unit file and
// telling systemctl about it. The texts of the failures are the service layer's own, so
// an operator's scripts read the same lines whatever the manager; the error numbers are
// the system's errno values, or systemctl's exit status for its steps.

#include "app/SystemdService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <sstream>
#include <vector>

#include "app/ServiceNotifier.h"
#include "shared/ILogger.h"

extern char** environ;

namespace {

constexpr const char* kTag = "W32Svc";

std::atomic<bool> runningAsService{false};

std::string runningProgramPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

// The first control character of `path`, or npos. systemd reads a unit line by line and
// gives no way to escape a line end inside a word, so a path holding one could add
// lines of its own to the unit; such a path is refused rather than mended.
size_t findControlCharacter(const std::string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return std::string::npos;
}

// The program as ExecStart's first word: quoted when it holds blanks or quotes, with
// systemd's specifier and variable characters doubled.
std::string execStartWord(const std::string& path) {
  std::string word;
  bool quote = false;
  for (char c : path) {
    switch (c) {
      case '%':
        word += "%%";
        break;
      case '$':
        word += "$$";
        break;
      case '\\':
        word += "\\\\";
        quote = true;
        break;
      case '"':
        word += "\\\"";
        quote = true;
        break;
      default:
        if (c == ' ' || c == '\t' || c == '\'') quote = true;
        word += c;
    }
  }
  return quote ? "\"" + word + "\"" : word;
}

// Runs the systemctl program with `arguments`, standard input from /dev/null and the
// daemon's own output; answers its exit status, or -1 with errno when it could not run
// or did not exit normally.
int runSystemctl(const ServiceSystem& system, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{system.systemctl};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One systemctl step; false (logged with `failure` and the status or errno) when it did
// not exit with 0.
bool systemctlStep(const ServiceSystem& system, const std::vector<std::string>& arguments, const char* failure) {
  const int status = runSystemctl(system, arguments);
  if (status == 0) return true;
  ZT_LOG_E(kTag, failure, static_cast<unsigned long>(status < 0 ? errno : status));
  return false;
}

bool isFolder(const std::string& path) {
  struct stat facts {};
  if (stat(path.c_str(), &facts) != 0) return false;
  if (!S_ISDIR(facts.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

std::string unitName(const char* name) { return std::string(name) + ".service"; }

// Creates the file (never replacing one) with `text`; a file that could not be written
// whole is removed again. False with errno set.
bool createFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  int error = written == text.size() ? 0 : (errno != 0 ? errno : EIO);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(path.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

std::string serviceUnitText(const std::string& programPath, const char* displayName, const char* description,
                            int restartDelaySeconds) {
  std::ostringstream text;
  text << "[Unit]\n"
       << "Description=" << displayName << " - " << description << "\n"
       << "Wants=network-online.target\n"
       << "After=network-online.target\n"
       << "\n"
       << "[Service]\n"
       << "Type=notify\n"
       << "ExecStart=" << execStartWord(programPath) << "\n"
       << "Restart=on-failure\n"
       << "RestartSec=" << restartDelaySeconds << "\n"
       << "TimeoutStopSec=30\n"
       << "LimitNOFILE=65536\n"
       << "\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return text.str();
}

bool installService(const char* name, const char* displayName, const char* description, int restartDelaySeconds,
                    const ServiceSystem& system) {
  errno = 0;
  const std::string program = system.programPath.empty() ? runningProgramPath() : system.programPath;
  if (program.empty()) {
    ZT_LOG_E(kTag, "Cannot install service (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  const size_t control = findControlCharacter(program);
  if (control != std::string::npos) {
    ZT_LOG_E(kTag, "Cannot install service: the program path holds the control character 0x%02x at offset %zu",
             static_cast<unsigned>(static_cast<unsigned char>(program[control])), control);
    return false;
  }
  if (!isFolder(system.unitFolder)) {
    ZT_LOG_E(kTag, "OpenSCManager failed (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  const std::string path = system.unitFolder + "/" + unitName(name);
  if (!createFile(path, serviceUnitText(program, displayName, description, restartDelaySeconds))) {
    ZT_LOG_E(kTag, "CreateService failed (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  ZT_LOG_I(kTag, "wrote '%s' for '%s'", path.c_str(), program.c_str());
  return systemctlStep(system, {"daemon-reload"}, "systemctl daemon-reload failed (%lu)") &&
         systemctlStep(system, {"enable", unitName(name)}, "systemctl enable failed (%lu)");
}

bool removeService(const char* name, const ServiceSystem& system) {
  if (!isFolder(system.unitFolder)) {
    ZT_LOG_E(kTag, "OpenSCManager failed (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  const std::string path = system.unitFolder + "/" + unitName(name);
  struct stat facts {};
  if (lstat(path.c_str(), &facts) != 0) {
    ZT_LOG_E(kTag, "OpenService failed (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  if (!systemctlStep(system, {"disable", unitName(name)}, "systemctl disable failed (%lu)")) return false;
  if (unlink(path.c_str()) != 0) {
    ZT_LOG_E(kTag, "DeleteService failed (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  ZT_LOG_I(kTag, "removed '%s'", path.c_str());
  return systemctlStep(system, {"daemon-reload"}, "systemctl daemon-reload failed (%lu)");
}

bool runServiceDispatcher(const char* name, const std::function<void()>& run) {
  const bool underSystemd = !ServiceNotifier::notifySocket().empty();
  runningAsService.store(underSystemd);
  if (underSystemd) ZT_LOG_D(kTag, "running as the service '%s'", name);
  run();
  runningAsService.store(false);
  return true;
}

bool isRunningAsService() { return runningAsService.load(); }
