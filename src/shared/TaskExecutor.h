#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/ExecutorWatchdog.h"
#include "shared/OmbrelSemaphore.h"

// Runs named tasks, one at a time and in order, on one worker thread of its own.
//
// Two first-in first-out queues, normal and low priority, are picked by a bias rule:
// with both loaded, one low task runs after every `bias` normal tasks. Tasks can be
// refused when a queue is full; every task is counted and timed; a watchdog thread
// can report (and optionally abort the process) when the worker stops answering.
//
// Threads: submit, submitAndWait and every getter and setter may be called from any
// thread. start and stop are called by the owner, never from a task. Tasks run on
// the worker without the queue mutex held; a task's callable is also destroyed
// there, without the mutex, right after it ran.
//
// Submitting: any callable taking nothing is accepted. A callable of up to
// kInlineCallableBytes that moves without throwing is stored inside a recycled task
// record, so a busy executor allocates nothing per task: capture small values
// (pointers, RefPtr, ids) rather than strings or vectors on hot paths.
class TaskExecutor {
 public:
  // submit flags
  static constexpr uint32_t kLowPriority = 1;     // low-priority queue, else normal
  static constexpr uint32_t kRefuseWhenFull = 2;  // refuse when the queue is at its maximum size
  static constexpr uint32_t kPushFront = 4;       // front of the queue instead of the back

  // start mode: the worker asks for a raised scheduling priority (never a real-time class).
  static constexpr int kModeTimeCritical = 3;

  static constexpr size_t kInlineCallableBytes = 96;
  static constexpr size_t kMaxSpareRecords = 100;

  // The names are the status report's keys.
  struct Statistics {
    uint64_t lowPriorityQueueDepth = 0;
    uint64_t lowPriorityQueueMaxDepth = 0;
    uint64_t normalPriorityQueueDepth = 0;
    uint64_t normalPriorityQueueMaxDepth = 0;
    uint64_t wakeUps = 0;
    uint64_t spuriousWakeups = 0;
    uint64_t lowPriorityQueueFailures = 0;
    uint64_t normalPriorityQueueFailures = 0;
    uint64_t count = 0;
    uint64_t minExecNanos = 0;
    uint64_t maxExecNanos = 0;
    uint64_t avgExecNanos = 0;
  };

  struct CategoryStatistics {
    uint64_t count = 0;
    uint64_t minExecNanos = 0;
    uint64_t maxExecNanos = 0;
    uint64_t avgExecNanos = 0;
  };

  using WatchdogSettings = ExecutorWatchdog::Settings;

  TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;
  // Stops the executor (and its watchdog); queued tasks are destroyed unrun.
  virtual ~TaskExecutor();

  // Set before start: the worker's thread name ("-WD" appended for the watchdog).
  void setName(const char* name);
  std::string getName() const;

  // Nothing when running. Resets the statistics and function counts, launches the
  // worker and returns once it has named itself.
  void start(int mode);

  // Stops the watchdog, lets the running task finish, joins the worker and destroys
  // every queued task unrun (a waiting submitAndWait returns false). Restartable.
  void stop();

  // Queues a named task. `name` must live for the whole run (a string literal); null
  // shows as "?". True when queued, or when dropped because the executor no longer
  // accepts tasks. False when refused (not running, or full with kRefuseWhenFull);
  // the callable is then destroyed before submit returns. `reserved` is kept but
  // never read.
  template <class F>
  bool submit(const char* name, F task, uint32_t flags = 0, uint64_t reserved = 0, int category = -1) {
    static_assert(std::is_invocable_v<F&>, "a task takes no arguments");
    return submitErased(name, &task, &TaskRecord::emplace<F>, flags, reserved, category);
  }

  // Queues the task and blocks until it has run: true once it ran (or at once when
  // the executor no longer accepts tasks). False when refused (as submit; full means
  // one place short of the maximum, for the marker task that follows it), when
  // called from this executor's own worker (it would wait for itself), or when stop
  // destroyed the task before it ran. kPushFront is ignored.
  template <class F>
  bool submitAndWait(const char* name, F task, uint32_t flags = 0, uint64_t reserved = 0, int category = -1) {
    static_assert(std::is_invocable_v<F&>, "a task takes no arguments");
    return submitAndWaitErased(name, &task, &TaskRecord::emplace<F>, flags, reserved, category);
  }

  // Starts the watchdog thread with a copy of the settings (null keeps the current
  // copy); nothing when it runs already. The hang time is raised to at least 2000 ms
  // and the interval to twice the hang time when it is not longer than that.
  void configureWatchdog(const WatchdogSettings* settings);
  void stopWatchdog();
  // The watchdog's settings in use, after those corrections.
  WatchdogSettings watchdogSettings() const { return watchdog_.settings(); }

  // Replaces the categories with n zeroed entries (0: none).
  void setCategoryCount(size_t n);

  void getStatistics(Statistics* out) const;
  // False (and *out untouched) when index is not below the category count.
  bool getCategoryStatistics(int index, CategoryStatistics* out) const;

  // Logs the per-name submission counts (info, tag "TE").
  void dumpFunctionCounts() const;

  // The name of the task being run, empty when idle.
  std::string activeOperationName() const;

  void setMaxQueueSize(uint64_t size);  // per queue; 0 = no limit; 512 at first
  void setNormalQueueBias(int32_t bias);
  int32_t getNormalQueueBias() const;
  void setSlowExecutionThresholdMs(uint64_t ms);  // 0 = off
  void setFunctionCounting(bool on);
  // Cleared by the owner before a drain; tasks submitted afterwards are dropped.
  void setAccepting(bool accepting);
  bool isRunning() const;
  // Not running a task and both queues empty.
  bool isIdle() const;

  // The queue mutex itself: the router guards its own per-kind task counters with it.
  // Never hold it while calling into this executor.
  std::mutex& queueMutex() const { return mutex_; }

  // True on this executor's worker thread.
  bool isWorkerThread() const;

 private:
  friend class ExecutorWatchdog;

  // A queued task: its callable lives in `storage` (or behind a pointer stored there
  // when too big). Records are linked into one queue at a time and recycled.
  class TaskRecord {
   public:
    TaskRecord() = default;
    TaskRecord(const TaskRecord&) = delete;
    TaskRecord& operator=(const TaskRecord&) = delete;
    ~TaskRecord() { destroyCallable(); }

    // Moves the callable at `source` (an F) into this record.
    template <class F>
    static void emplace(TaskRecord& record, void* source) {
      F& callable = *static_cast<F*>(source);
      if constexpr (sizeof(F) <= kInlineCallableBytes && alignof(F) <= alignof(std::max_align_t) &&
                    std::is_nothrow_move_constructible_v<F>) {
        ::new (static_cast<void*>(record.storage_)) F(std::move(callable));
        record.ops_ = &kInlineOps<F>;
      } else {
        using Holder = std::unique_ptr<F>;
        ::new (static_cast<void*>(record.storage_)) Holder(std::make_unique<F>(std::move(callable)));
        record.ops_ = &kHeapOps<F>;
      }
    }

    void run() { ops_->run(storage_); }
    void destroyCallable() {
      if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    const char* name = "?";
    uint64_t reserved = 0;
    int32_t category = -1;
    std::string ownedName;  // the name of a submitAndWait marker
    TaskRecord* next = nullptr;

   private:
    struct Ops {
      void (*run)(void* storage);
      void (*destroy)(void* storage);
    };
    template <class F>
    static constexpr Ops kInlineOps = {[](void* s) { (*static_cast<F*>(s))(); },
                                       [](void* s) { static_cast<F*>(s)->~F(); }};
    template <class F>
    static constexpr Ops kHeapOps = {[](void* s) { (**static_cast<std::unique_ptr<F>*>(s))(); },
                                     [](void* s) { static_cast<std::unique_ptr<F>*>(s)->~unique_ptr(); }};

    alignas(std::max_align_t) unsigned char storage_[kInlineCallableBytes];
    const Ops* ops_ = nullptr;
  };
  using Emplacer = void (*)(TaskRecord&, void*);

  // An intrusive first-in first-out list with cheap front and back insertion.
  struct RecordList {
    TaskRecord* head = nullptr;
    TaskRecord* tail = nullptr;
    size_t size = 0;
    void pushBack(TaskRecord* record);
    void pushFront(TaskRecord* record);
    TaskRecord* popFront();
    bool empty() const { return head == nullptr; }
  };

  enum class Admission { kAccept, kRefuse, kDrop };

  bool submitErased(const char* name, void* callable, Emplacer emplace, uint32_t flags, uint64_t reserved,
                    int category);
  bool submitAndWaitErased(const char* name, void* callable, Emplacer emplace, uint32_t flags, uint64_t reserved,
                           int category);
  // Under mutex_: the not-running and not-accepting checks, and the size limit for a
  // queue that must keep `room` places free.
  Admission admitLocked(uint32_t flags, uint64_t room);
  void countFailureLocked(uint32_t flags);
  TaskRecord* takeRecordLocked();
  void enqueueLocked(TaskRecord* record, uint32_t flags);
  void countFunctionLocked(const char* name);
  // Under mutex_: true when the worker sleeps and must be woken for a new task.
  bool takeWakeUpLocked();
  void recycleLocked(TaskRecord* record, std::vector<TaskRecord*>& toFree);
  TaskRecord* pickLocked();
  void recordDurationLocked(TaskRecord* record, uint64_t nanos);
  void workerBody();
  static void freeRecords(std::vector<TaskRecord*>& records);

  // State below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::string name_;
  int mode_ = 0;
  bool accepting_ = true;
  bool busy_ = false;
  bool workerWaiting_ = false;  // the worker sleeps on wake_: the next submit wakes it
  TaskRecord* active_ = nullptr;
  uint64_t maxQueueSize_ = 512;
  int32_t normalQueueBias_ = 50;
  uint64_t slowExecutionThresholdMs_ = 0;
  bool functionCounting_ = false;
  std::map<std::string, uint64_t, std::less<>> functionCounts_;
  std::vector<CategoryStatistics> categories_;
  std::vector<uint64_t> categoryNanosSums_;
  uint64_t nanosSum_ = 0;
  Statistics statistics_;
  RecordList normalQueue_;
  RecordList lowQueue_;
  RecordList spareRecords_;
  int32_t pickCounter_ = 0;  // worker only, read under mutex_

  // Written under mutex_, read by the worker between passes without it.
  std::atomic<bool> running_{false};

  OmbrelSemaphore wake_;
  OmbrelSemaphore started_;
  OmbrelSemaphore stopped_;
  std::thread worker_;                        // owner's thread only (start/stop)
  std::atomic<std::thread::id> workerId_{};   // for the own-thread checks

  ExecutorWatchdog watchdog_;
};
