/*
 * Runs submitted callables one at a time on a single worker thread, taking them from a normal and
 * a low priority queue of intrusively linked task records. Submitters lock mutex_, pass admission,
 * fill a record (a spare one when available) through a type-erased emplacer, queue it and notify
 * wake_ only when the worker has said it is waiting. The worker picks records with a normal-queue
 * bias, runs each outside the mutex, records timings and recycles the record. start and stop hand
 * the thread over through started_ and stopped_, and submitAndWait queues a marker whose
 * destruction wakes the blocked caller.
 */
#include "shared/TaskExecutor.h"

#include <exception>
#include <string_view>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsProcess.h"

namespace {
constexpr const char* kTag = "TE";
constexpr const char* kDashes = "---------------------------------------------------------------";
}  // namespace

// ---- RecordList ------------------------------------------------------------------

void TaskExecutor::RecordList::pushBack(TaskRecord* record) {
  // The new tail must end the list, whatever the record linked to before.
  record->next = nullptr;
  if (tail == nullptr) {
    head = tail = record;
  } else {
    tail->next = record;
    tail = record;
  }
  ++size;
}

void TaskExecutor::RecordList::pushFront(TaskRecord* record) {
  record->next = head;
  head = record;
  if (tail == nullptr) tail = record;
  ++size;
}

TaskExecutor::TaskRecord* TaskExecutor::RecordList::popFront() {
  TaskRecord* record = head;
  if (record == nullptr) return nullptr;
  head = record->next;
  // Removing the last record empties the list, so tail must not keep pointing at it.
  if (head == nullptr) tail = nullptr;
  record->next = nullptr;
  --size;
  return record;
}

// ---- life ------------------------------------------------------------------------

TaskExecutor::TaskExecutor() : watchdog_(*this) {}

TaskExecutor::~TaskExecutor() { stop(); }

// Takes effect at the next start: the worker copies the name once when it begins.
void TaskExecutor::setName(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name != nullptr ? name : "";
}

std::string TaskExecutor::getName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

bool TaskExecutor::isWorkerThread() const { return workerId_.load() == std::this_thread::get_id(); }

void TaskExecutor::start(int mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) return;
    mode_ = mode;
    running_.store(true);
    // A restart clears the statistics and function counts but keeps the settings and the category
    // table.
    busy_ = false;
    active_ = nullptr;
    workerWaiting_ = false;
    statistics_ = Statistics{};
    nanosSum_ = 0;
    functionCounts_.clear();
  }
  // A worker that a task stopped from inside has ended but was not joined.
  if (worker_.joinable()) worker_.join();
  // Cleared until the new worker stores its own id, so no thread counts as the worker meanwhile.
  workerId_.store(std::thread::id());
  wake_.reset();
  started_.reset();
  stopped_.reset();
  worker_ = std::thread(&TaskExecutor::workerBody, this);
  // start returns only once the worker has stored its id, named itself and tried to raise its
  // priority.
  started_.wait();
}

void TaskExecutor::stop() {
  stopWatchdog();
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // wasRunning tells whether this call ended the run and so must wake the worker and wait for it
    // to leave.
    wasRunning = running_.exchange(false);
  }
  if (isWorkerThread()) {
    // A task stopping its own executor: the worker leaves after this task; the
    // owner's next start, stop or the destructor joins it and clears the queues.
    return;
  }
  if (wasRunning) {
    wake_.notify();
    // The worker notifies stopped_ after leaving its loop, which happens at its next running check
    // once any current task returns.
    stopped_.wait();
  }
  if (worker_.joinable()) worker_.join();
  workerId_.store(std::thread::id());

  // Destroy what is left without running it; the callables are destroyed outside the
  // mutex (a submitAndWait marker wakes its caller from its destructor).
  std::vector<TaskRecord*> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The spare records go too, so a stopped executor holds no records.
    for (RecordList* list : {&normalQueue_, &lowQueue_, &spareRecords_}) {
      while (TaskRecord* record = list->popFront()) records.push_back(record);
    }
  }
  freeRecords(records);
}

void TaskExecutor::freeRecords(std::vector<TaskRecord*>& records) {
  // Each record is owned by a unique_ptr for just this statement, so it is deleted right away.
  for (TaskRecord* record : records) std::unique_ptr<TaskRecord> owned(record);
  records.clear();
}

// ---- submission ------------------------------------------------------------------

void TaskExecutor::countFailureLocked(uint32_t flags) {
  if (flags & kLowPriority) {
    ++statistics_.lowPriorityQueueFailures;
  } else {
    ++statistics_.normalPriorityQueueFailures;
  }
}

TaskExecutor::Admission TaskExecutor::admitLocked(uint32_t flags, uint64_t room) {
  // A stopped executor refuses, and the refusal counts as a failure of the queue asked for.
  if (!running_.load()) {
    countFailureLocked(flags);
    return Admission::kRefuse;
  }
  // Not accepting: the task is dropped and reported as submitted, with no failure counted.
  if (!accepting_) return Admission::kDrop;
  // Only tasks flagged kRefuseWhenFull are limited, and a limit of 0 means none.
  if ((flags & kRefuseWhenFull) && maxQueueSize_ != 0) {
    const RecordList& queue = (flags & kLowPriority) ? lowQueue_ : normalQueue_;
    // `room` is how many records the submission adds beyond one, so the queue never passes the
    // limit: with a limit of 10, a plain submit is refused at 10 queued, a submitAndWait (two
    // records, room 1) already at 9.
    if (queue.size + room >= maxQueueSize_) {
      countFailureLocked(flags);
      return Admission::kRefuse;
    }
  }
  return Admission::kAccept;
}

TaskExecutor::TaskRecord* TaskExecutor::takeRecordLocked() {
  if (TaskRecord* spare = spareRecords_.popFront()) return spare;
  return std::make_unique<TaskRecord>().release();  // owned by the lists from here on
}

void TaskExecutor::enqueueLocked(TaskRecord* record, uint32_t flags) {
  RecordList& queue = (flags & kLowPriority) ? lowQueue_ : normalQueue_;
  // kPushFront puts the task ahead of everything already queued at its priority.
  if (flags & kPushFront) {
    queue.pushFront(record);
  } else {
    queue.pushBack(record);
  }
}

void TaskExecutor::countFunctionLocked(const char* name) {
  if (!functionCounting_) return;
  // The transparent comparator finds the name without building a string; only a first sighting
  // copies it.
  auto it = functionCounts_.find(std::string_view(name));
  if (it == functionCounts_.end()) {
    functionCounts_.emplace(name, 1);
  } else {
    ++it->second;
  }
}

// Only one submitter per sleep sees true, so the worker is notified once for each time it goes to
// wait.
bool TaskExecutor::takeWakeUpLocked() { return std::exchange(workerWaiting_, false); }

bool TaskExecutor::submitErased(const char* name, void* callable, Emplacer emplace, uint32_t flags,
                                uint64_t reserved, int category) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (admitLocked(flags, 0)) {
      case Admission::kRefuse:
        return false;
      case Admission::kDrop:
        return true;
      case Admission::kAccept:
        break;
    }
    TaskRecord* record = takeRecordLocked();
    try {
      // A throwing emplacer leaves the record unqueued: it returns to the spares and the exception
      // reaches the submitter.
      emplace(*record, callable);
    } catch (...) {
      spareRecords_.pushFront(record);
      throw;
    }
    record->name = name != nullptr ? name : "?";
    record->reserved = reserved;
    record->category = category;
    enqueueLocked(record, flags);
    countFunctionLocked(record->name);
    wake = takeWakeUpLocked();
  }
  // Notified after the mutex is released, so the woken worker does not at once block on it.
  if (wake) wake_.notify();
  return true;
}

namespace {

// The caller's side of one submitAndWait: woken when the marker task is destroyed,
// which happens right after it ran or, unrun, when the executor stops.
struct WaitState {
  OmbrelSemaphore done;
  bool ran = false;  // written on the worker before `done` is notified
};

class WaitMarker {
 public:
  explicit WaitMarker(WaitState* state) : state_(state) {}
  // A moved-from marker holds null, so destroying it notifies nothing; only the marker holding the
  // state wakes the caller.
  WaitMarker(WaitMarker&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  WaitMarker(const WaitMarker&) = delete;
  WaitMarker& operator=(const WaitMarker&) = delete;
  WaitMarker& operator=(WaitMarker&&) = delete;
  ~WaitMarker() {
    if (state_ != nullptr) state_->done.notify();  // the last touch of the caller's state
  }
  void operator()() {
    if (state_ != nullptr) state_->ran = true;
  }

 private:
  WaitState* state_;
};

}  // namespace

bool TaskExecutor::submitAndWaitErased(const char* name, void* callable, Emplacer emplace, uint32_t flags,
                                       uint64_t reserved, int category) {
  // With kPushFront both records would go to the front and the marker would run before the task;
  // without it the marker follows the task.
  flags &= ~kPushFront;
  WaitState state;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load() && isWorkerThread()) {
      // Waiting on our own worker would never end.
      countFailureLocked(flags);
      return false;
    }
    switch (admitLocked(flags, 1)) {
      case Admission::kRefuse:
        return false;
      case Admission::kDrop:
        return true;
      case Admission::kAccept:
        break;
    }
    TaskRecord* task = takeRecordLocked();
    TaskRecord* marker = takeRecordLocked();
    try {
      emplace(*task, callable);
      WaitMarker waitMarker(&state);
      TaskRecord::emplace<WaitMarker>(*marker, &waitMarker);
    } catch (...) {
      // The task's callable may already be in place when the marker fails, so it is destroyed
      // before both records return to the spares.
      task->destroyCallable();
      spareRecords_.pushFront(task);
      spareRecords_.pushFront(marker);
      throw;
    }
    task->name = name != nullptr ? name : "?";
    task->reserved = reserved;
    task->category = category;
    // The marker's name is built here, so the record keeps the string itself for as long as the
    // name is used.
    marker->ownedName = std::string(name != nullptr ? name : "unknown") + ".submitAndWait";
    marker->name = marker->ownedName.c_str();
    marker->reserved = 0;
    // Category -1 keeps markers out of the per-category statistics.
    marker->category = -1;
    enqueueLocked(task, flags);
    enqueueLocked(marker, flags);
    countFunctionLocked(task->name);
    countFunctionLocked(marker->name);
    wake = takeWakeUpLocked();
  }
  if (wake) wake_.notify();
  state.done.wait();
  // True only when the marker ran, which happens after the task queued just ahead of it; false
  // when stop destroyed it unrun.
  return state.ran;
}

// ---- worker ----------------------------------------------------------------------

TaskExecutor::TaskRecord* TaskExecutor::pickLocked() {
  // pickCounter_ counts the normal tasks still owed before the next low one: with a bias of 3 and
  // both queues busy, picks go normal, normal, normal, low and repeat; a bias of 0 takes the low
  // queue whenever it has work.
  const bool haveNormal = !normalQueue_.empty();
  const bool haveLow = !lowQueue_.empty();
  if (haveNormal && haveLow) {
    if (pickCounter_ == 0) {
      pickCounter_ = normalQueueBias_;
      return lowQueue_.popFront();
    }
    --pickCounter_;
    return normalQueue_.popFront();
  }
  if (haveNormal) {
    // Work on the normal queue alone still uses up the count, without going below 0.
    if (pickCounter_ > 0) --pickCounter_;
    return normalQueue_.popFront();
  }
  if (haveLow) {
    // A low task taken while the normal queue is empty restarts the count as well.
    pickCounter_ = normalQueueBias_;
    return lowQueue_.popFront();
  }
  return nullptr;
}

void TaskExecutor::recordDurationLocked(TaskRecord* record, uint64_t nanos) {
  Statistics& s = statistics_;
  // A minimum of 0 stands for no sample yet.
  if (s.minExecNanos == 0 || nanos < s.minExecNanos) s.minExecNanos = nanos;
  if (nanos > s.maxExecNanos) s.maxExecNanos = nanos;
  nanosSum_ += nanos;
  // statistics_.count was raised before the task ran, so this task is included: three tasks
  // summing 30 ms average 10 ms.
  if (s.count != 0) s.avgExecNanos = nanosSum_ / s.count;

  const int32_t index = record->category;
  // Tasks with no valid category count only in the totals.
  if (index < 0 || static_cast<size_t>(index) >= categories_.size()) return;
  CategoryStatistics& c = categories_[index];
  if (c.minExecNanos == 0 || nanos < c.minExecNanos) c.minExecNanos = nanos;
  if (nanos > c.maxExecNanos) c.maxExecNanos = nanos;
  categoryNanosSums_[index] += nanos;
  if (c.count != 0) c.avgExecNanos = categoryNanosSums_[index] / c.count;
}

void TaskExecutor::recycleLocked(TaskRecord* record, std::vector<TaskRecord*>& toFree) {
  // At most kMaxSpareRecords are kept for reuse; the rest are handed back for deletion outside the
  // mutex.
  if (spareRecords_.size < kMaxSpareRecords) {
    record->reserved = 0;
    record->name = "?";
    // Drops a marker's name string so a reused record does not carry it.
    record->ownedName.clear();
    spareRecords_.pushFront(record);
  } else {
    toFree.push_back(record);
  }
}

void TaskExecutor::workerBody() {
  // Stored before started_ is notified, so isWorkerThread holds inside every task of this run.
  workerId_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(mutex_);
  // Name and mode are copied under the mutex, since setName may change name_ while the worker
  // runs.
  const std::string name = name_;
  const int mode = mode_;
  pickCounter_ = normalQueueBias_;
  nanosSum_ = 0;
  lock.unlock();

  Platform::setThreadName(name.c_str());
  // A failed priority raise is only logged; the worker runs anyway.
  if (mode == kModeTimeCritical && !Utils::raiseThreadPriority()) {
    ZT_LOG_W(kTag, "executor('%s') could not raise its thread priority", name.c_str());
  }
  started_.notify();

  std::vector<TaskRecord*> toFree;
  lock.lock();
  bool justWoken = false;
  for (;;) {
    // Passes until one finds nothing.
    for (bool firstPass = true;; firstPass = false) {
      // Checked before each task, so after stop the worker leaves once the current task returns
      // and leaves queued tasks for stop to destroy.
      if (!running_.load()) break;
      statistics_.normalPriorityQueueDepth = normalQueue_.size;
      statistics_.lowPriorityQueueDepth = lowQueue_.size;
      if (statistics_.normalPriorityQueueDepth > statistics_.normalPriorityQueueMaxDepth) {
        statistics_.normalPriorityQueueMaxDepth = statistics_.normalPriorityQueueDepth;
      }
      if (statistics_.lowPriorityQueueDepth > statistics_.lowPriorityQueueMaxDepth) {
        statistics_.lowPriorityQueueMaxDepth = statistics_.lowPriorityQueueDepth;
      }
      TaskRecord* task = pickLocked();
      if (task == nullptr) {
        // A wake whose first pass finds no work counts as spurious.
        if (firstPass && justWoken) ++statistics_.spuriousWakeups;
        break;
      }
      ++statistics_.count;
      if (task->category >= 0 && static_cast<size_t>(task->category) < categories_.size()) {
        ++categories_[task->category].count;
      }
      // active_ and busy_ let activeOperationName and isIdle see the running task while the mutex
      // is released.
      active_ = task;
      busy_ = true;
      lock.unlock();

      const int64_t startNs = Utils::steadyNowNs();
      try {
        // Runs without the mutex, so the task can submit to this executor or read its statistics.
        task->run();
      } catch (const std::exception& e) {
        // Tasks are meant to catch at their own boundary; an escape must not end the
        // process from a worker thread.
        ZT_LOG_E(kTag, "executor('%s') task '%s' threw: %s", name.c_str(), task->name, e.what());
      } catch (...) {
        ZT_LOG_E(kTag, "executor('%s') task '%s' threw", name.c_str(), task->name);
      }
      const int64_t endNs = Utils::steadyNowNs();
      // Destroyed before the mutex is taken again; for a submitAndWait marker this wakes the
      // caller, after run has set ran.
      task->destroyCallable();
      // A non-increasing clock reading counts as 0 ns.
      const uint64_t nanos = endNs > startNs ? static_cast<uint64_t>(endNs - startNs) : 0;

      lock.lock();
      busy_ = false;
      recordDurationLocked(task, nanos);
      active_ = nullptr;
      const uint64_t threshold = slowExecutionThresholdMs_;
      // Whole milliseconds, truncated: 73.9 ms against a threshold of 50 logs 73 ms, exceeded by
      // 23 ms; 49.9 ms is not logged.
      const uint64_t ms = nanos / 1000000;
      if (threshold != 0 && ms >= threshold) {
        // Logged without the queue mutex: the logger may be this very executor.
        lock.unlock();
        ZT_LOG_W(kTag, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                 task->name, static_cast<unsigned long long>(ms), static_cast<unsigned long long>(threshold),
                 static_cast<unsigned long long>(ms - threshold));
        lock.lock();
      }
      recycleLocked(task, toFree);
      // Surplus records are deleted with the mutex released, and the vector is left empty for the
      // next task.
      if (!toFree.empty()) {
        lock.unlock();
        freeRecords(toFree);
        lock.lock();
      }
    }
    if (!running_.load()) break;
    // Set under the mutex before sleeping, so a submitter that queues from now on sees it and
    // notifies wake_.
    workerWaiting_ = true;
    lock.unlock();
    wake_.wait();
    lock.lock();
    // Cleared here as well, because the notify from stop does not clear it.
    workerWaiting_ = false;
    ++statistics_.wakeUps;
    justWoken = true;
  }
  lock.unlock();
  // Lets stop, waiting on stopped_, go on to join this thread.
  stopped_.notify();
}

// ---- watchdog --------------------------------------------------------------------

void TaskExecutor::configureWatchdog(const WatchdogSettings* settings) { watchdog_.configure(settings); }

void TaskExecutor::stopWatchdog() { watchdog_.stop(); }

// ---- settings and statistics -----------------------------------------------------

void TaskExecutor::setCategoryCount(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Resizing resets every category's statistics and sums; tasks whose category is n or above count
  // only in the totals.
  categories_.assign(n, CategoryStatistics{});
  categoryNanosSums_.assign(n, 0);
}

void TaskExecutor::getStatistics(Statistics* out) const {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = statistics_;
  // The depths now, not as the worker last saw them: a worker held by a long task
  // would otherwise report the queue it had before.
  out->normalPriorityQueueDepth = normalQueue_.size;
  out->lowPriorityQueueDepth = lowQueue_.size;
}

bool TaskExecutor::getCategoryStatistics(int index, CategoryStatistics* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // False for a null out or an index outside the configured categories.
  if (out == nullptr || index < 0 || static_cast<size_t>(index) >= categories_.size()) return false;
  *out = categories_[index];
  return true;
}

void TaskExecutor::dumpFunctionCounts() const {
  // Copied under the mutex and logged after it: the logger may be this executor.
  std::string name;
  std::map<std::string, uint64_t, std::less<>> counts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name = name_;
    counts = functionCounts_;
  }
  ZT_LOG_I(kTag, "%s", kDashes);
  ZT_LOG_I(kTag, "Dumping Function Counts: %s", name.c_str());
  ZT_LOG_I(kTag, "%s", kDashes);
  for (const auto& [taskName, count] : counts) {
    // Names right-aligned in 32 columns, in the map's sorted order.
    ZT_LOG_I(kTag, "    %32s: %llu", taskName.c_str(), static_cast<unsigned long long>(count));
  }
  ZT_LOG_I(kTag, "%s", kDashes);
}

std::string TaskExecutor::activeOperationName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the mutex: once it is released the worker may recycle the record and its name.
  return active_ != nullptr ? std::string(active_->name) : std::string();
}

void TaskExecutor::setMaxQueueSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 turns the queue limit off.
  maxQueueSize_ = size;
}

void TaskExecutor::setNormalQueueBias(int32_t bias) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes effect the next time a low task is picked, or when the worker restarts.
  normalQueueBias_ = bias;
}

int32_t TaskExecutor::getNormalQueueBias() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return normalQueueBias_;
}

void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 turns the slow-task warning off.
  slowExecutionThresholdMs_ = ms;
}

void TaskExecutor::setFunctionCounting(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  functionCounting_ = on;
}

void TaskExecutor::setAccepting(bool accepting) {
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = accepting;
}

bool TaskExecutor::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.load();
}

bool TaskExecutor::isIdle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A task between pick and completion keeps busy_ set, so empty queues alone do not mean idle.
  return !busy_ && normalQueue_.empty() && lowQueue_.empty();
}
