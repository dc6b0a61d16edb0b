// Interrogation requests over UrlRetriever. The hard part is the end of a request: a
// completion may be running (and waiting for the discovery manager's lock) while the
// manager stops, so cancelling takes the in-flight requests out of the list first (a
// worker that completes later finds nothing to call), stops them without any lock, and
// then waits for the completions already running before it returns.

#include "discovery/UrlServiceInterrogator.h"

#include <algorithm>
#include <utility>

#include "net/UrlRetriever.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace {
constexpr const char* kTag = "DiscoveryManager";
// The interrogator whose completion this thread runs (or destroys): a cancelAll reached
// from there (the completion held the last reference to a manager, whose destructor
// stops it) must not wait for that completion to end.
thread_local const UrlServiceInterrogator* completionOwner = nullptr;
}  // namespace

struct UrlServiceInterrogator::Entry {
  UrlRetriever retriever;
  Completion completion;
  // Set under mutex_ when the completion has returned (or there was none to call): the
  // worker then only ends, and freeing the retriever waits no longer than that.
  bool completionReturned = false;
};

UrlServiceInterrogator::UrlServiceInterrogator() = default;

UrlServiceInterrogator::~UrlServiceInterrogator() {
  cancelAll();
  EntryList finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished.swap(finished_);
  }
  finished.clear();
}

bool UrlServiceInterrogator::start(const Request& request, Completion completion) {
  auto entry = std::make_unique<Entry>();
  Entry* raw = entry.get();
  UrlRetriever& retriever = entry->retriever;
  retriever.setMethod("GET");
  retriever.setTimeoutMs(static_cast<int32_t>(request.timeoutMs));
  retriever.setUrl(request.url);
  if (!request.host.empty()) {
    retriever.setHost(request.host);
    retriever.setPort(request.port);
  }
  retriever.setUseTls(request.useTls);
  if (request.useTls) {
    retriever.setClientCertificate(request.clientCertificate.certificate, request.clientCertificate.key);
    retriever.setTls(&request.tls);
  }
  retriever.setOnComplete([this, raw](UrlRetriever&) { onRetrieverComplete(raw); });
  entry->completion = std::move(completion);

  // Listed before its worker exists, so the completion always finds it; started under
  // the lock, so a cancelAll on the stop path never frees a retriever that is starting
  // (the worker's completion only waits for the lock meanwhile).
  // A refused entry is freed after the lock is let go: its completion may hold the
  // last reference to its caller.
  EntryList failed;
  size_t busy = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inFlight_.size() >= kMaxInFlight) {
      busy = inFlight_.size();
    } else {
      inFlight_.push_back(std::move(entry));
      if (retriever.start()) return true;
      failed.splice(failed.end(), inFlight_, std::prev(inFlight_.end()));
    }
  }
  if (busy != 0) {
    ZT_LOG_W(kTag, "interrogation of '%s' refused: %zu requests await their answers", Utils::clipForLog(request.url).c_str(),
             busy);
    return false;
  }
  ZT_LOG_E(kTag, "interrogation of '%s' could not be started", Utils::clipForLog(request.url).c_str());
  return false;
}

void UrlServiceInterrogator::onRetrieverComplete(Entry* entry) {
  Completion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(inFlight_.begin(), inFlight_.end(),
                              [entry](const std::unique_ptr<Entry>& candidate) { return candidate.get() == entry; });
    // Cancelled: its completion was destroyed by cancelAll, which now waits for this worker.
    if (found == inFlight_.end()) return;
    finished_.splice(finished_.end(), inFlight_, found);
    completion = std::move(entry->completion);
    ++runningCompletions_;
  }
  Response response;
  if (entry->retriever.getResult() == UrlRetriever::rNone) {
    response.httpStatus = entry->retriever.getHttpStatus();
    response.body = entry->retriever.getResponseBodyText();
  } else {
    ZT_LOG_D(kTag, "interrogation ended with %s", UrlRetriever::resultName(entry->retriever.getResult()));
  }
  completionOwner = this;
  if (completion) completion(response);
  // The completion may hold the last reference to its caller: let it go before the
  // count tells cancelAll that no completion runs.
  completion = nullptr;
  completionOwner = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  entry->completionReturned = true;
  --runningCompletions_;
  if (runningCompletions_ <= 1) completionsDone_.notify_all();
}

void UrlServiceInterrogator::collectFinished() {
  EntryList done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = finished_.begin(); it != finished_.end();) {
      auto next = std::next(it);
      if ((*it)->completionReturned) done.splice(done.end(), finished_, it);
      it = next;
    }
  }
  // Freeing joins each worker, which has nothing left to do but end.
  done.clear();
}

void UrlServiceInterrogator::cancelAll() {
  EntryList cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled.swap(inFlight_);
  }
  // Stopping waits for each worker; one that completes meanwhile finds its entry gone.
  for (auto& entry : cancelled) entry->retriever.stop();
  cancelled.clear();
  const size_t own = completionOwner == this ? 1 : 0;
  std::unique_lock<std::mutex> lock(mutex_);
  completionsDone_.wait(lock, [this, own] { return runningCompletions_ == own; });
}

size_t UrlServiceInterrogator::inFlightCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_.size();
}

size_t UrlServiceInterrogator::finishedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_.size();
}
