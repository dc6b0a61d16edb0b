/*
 * Runs one polling loop per watcher on a thread of its own. start resets all per-run state and
 * launches threadBody, which on each cycle either runs a command (the name begins with '@') or
 * stats a file, reports through the callback, then sleeps on wake_ for the interval. stop clears
 * running_, sets cancel_ and signals wake_, so both the sleep and any running command end early.
 * It then waits on stopped_ and joins the thread.
 */
#include "shared/ContentWatcher.h"

#include <sys/stat.h>

#include <utility>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "ContentWatcher";

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

ContentWatcher::~ContentWatcher() { stop(); }

void ContentWatcher::start(const char* name, int intervalSecs, void* userData, Callback callback) {
  if (running_.load()) return;
  // Assigning to a joinable std::thread terminates the process, so a thread left from an earlier
  // run is joined first.
  if (thread_.joinable()) thread_.join();
  name_ = name != nullptr ? name : "";
  intervalSecs_ = intervalSecs;
  userData_ = userData;
  callback_ = std::move(callback);
  seen_ = false;
  lastModified_ = timespec{0, 0};
  started_.reset();
  stopped_.reset();
  wake_.reset();
  cancel_.store(false);
  cycles_.store(0);
  // Every field is reset before the thread is created, so the new thread starts from a clean
  // state.
  running_.store(true);
  thread_ = std::thread([this] { threadBody(); });
}

void ContentWatcher::stop() {
  // The exchange lets only one caller do the signalling; a second stop only joins.
  if (running_.exchange(false)) {
    cancel_.store(true);
    wake_.notify();
    stopped_.wait();
  }
  if (thread_.joinable()) thread_.join();
}

void ContentWatcher::threadBody() {
  Platform::setThreadName("contentWatcher");
  started_.notify();
  ZT_LOG_D(kTag, "started for '%s'", name_.c_str());
  for (;;) {
    if (!running_.load()) {
      ZT_LOG_D(kTag, "completed for '%s", name_.c_str());
      stopped_.notify();
      return;
    }
    if (!name_.empty() && name_[0] == '@') {
      runCommandOnce();
    } else {
      pollFile();
    }
    cycles_.fetch_add(1);
    // Below 1: one poll, then sleep until stop clears running_. Otherwise an interval of 5 waits
    // up to 5000 ms, cut short by stop's notify.
    if (intervalSecs_ < 1) {
      while (running_.load()) wake_.wait();
    } else {
      wake_.waitFor(static_cast<uint64_t>(intervalSecs_) * 1000);
    }
  }
}

void ContentWatcher::runCommandOnce() {
  const std::string output =
      Utils::runCommand(processLogger, kTag, name_.c_str() + 1, kCommandTimeoutMs, &cancel_);
  // A stop during the command: the (empty) output of a killed command means nothing.
  if (!running_.load()) return;
  if (callback_) {
    callback_(this, ntChanged, userData_, reinterpret_cast<const uint8_t*>(output.data()), output.size());
  }
}

void ContentWatcher::pollFile() {
  struct stat status {};
  if (::stat(name_.c_str(), &status) != 0) {
    ZT_LOG_W(kTag, "stat() failed for '%s'", name_.c_str());
    return;
  }
  const timespec modified = status.st_mtim;
  // lastModified_ starts at the epoch, so a file whose time is 0 never fires. A failed stat leaves
  // seen_ as it is.
  if (sameTime(modified, lastModified_)) return;
  NotificationType_t type = ntChanged;
  if (seen_) {
    ZT_LOG_D(kTag, "'%s' changed", name_.c_str());
  } else {
    ZT_LOG_D(kTag, "'%s' changed for the first time", name_.c_str());
    type = ntFirstSeen;
  }
  seen_ = true;
  lastModified_ = modified;
  if (callback_) callback_(this, type, userData_, nullptr, 0);
}
