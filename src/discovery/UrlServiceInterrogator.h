#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "discovery/IServiceInterrogator.h"

class UrlRetriever;

// The interrogator over the HTTP(S) client: each request is one UrlRetriever running a
// GET on its own worker thread, at most kMaxInFlight of them awaiting their answers, so
// a flood of announcements cannot take a thread and a connection each. Requests move
// from the in-flight list to the finished list when their worker completes; the
// discovery tick frees the finished ones.
//
// Threads: start, collectFinished and cancelAll come from the discovery manager
// ("ztMainQ", its stop path); completions run on the retrievers' workers. mutex_ guards
// the lists and the count of running completions; completions are called without it,
// and retrievers are stopped and freed without it (both wait for a worker).
// The router owns one; it must outlive the discovery manager's use of it (the manager
// cancels it at stop, the destructor cancels what is left).
class UrlServiceInterrogator : public IServiceInterrogator {
 public:
  UrlServiceInterrogator();
  ~UrlServiceInterrogator() override;
  UrlServiceInterrogator(const UrlServiceInterrogator&) = delete;
  UrlServiceInterrogator& operator=(const UrlServiceInterrogator&) = delete;

  bool start(const Request& request, Completion completion) override;
  void collectFinished() override;
  void cancelAll() override;

  // Introspection (tests).
  size_t inFlightCount() const;
  size_t finishedCount() const;

 private:
  struct Entry;
  using EntryList = std::list<std::unique_ptr<Entry>>;

  // On the worker of `entry`'s retriever.
  void onRetrieverComplete(Entry* entry);

  mutable std::mutex mutex_;
  std::condition_variable completionsDone_;
  // Guarded by mutex_.
  EntryList inFlight_;
  EntryList finished_;
  size_t runningCompletions_ = 0;
};
