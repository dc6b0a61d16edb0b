#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ReportSettings.h"

class ILogger;
class UrlRetriever;

// Uploads of the router's reports (status report, route map, link graph, stream
// statistics) to the configured HTTP(S) endpoint, made asynchronous and bounded: a
// report task hands over a finished document and returns at once; one worker posts the
// queued documents one after another. Documents for the same URL replace each other
// while they wait, so a slow or unreachable endpoint receives only the newest version
// of each report, and the queue never holds more than kMaxQueuedJobs documents.
namespace StatusReportPoster {

inline constexpr const char* kApiKeyHeader = "X-Ombrel-Api-Key";
inline constexpr const char* kNextUpdateHeader = "X-Ombrel-Next-Update";

// The outcome of one synchronous upload.
struct Outcome {
  bool success = false;
  int32_t httpStatus = 0;
};

// One queued document.
struct UploadJob {
  std::string url;
  std::string body;
  std::string contentType;
  ConfigurationObjects::StatusUploadConfiguration configuration;
  int32_t nextUpdateSecs = 0;  // 0 or less: no interval header
  ILogger* logger = nullptr;   // may be null: the outcome is then not logged
  std::string tag;
};

// The queue and its worker. The process uses one (processPoster); tests make their own.
//
// Threads: enqueue from any thread (it takes the mutex only to queue). The worker holds
// the mutex only while it takes a job; uploads run unlocked, one at a time, in queue
// order. shutdown (and the destructor) set the stopping flag, discard what is queued,
// cut the upload in progress short (its retriever is stopped) and join.
// Loggers handed in with jobs must outlive the poster or its shutdown.
class AsyncPoster {
 public:
  static constexpr size_t kMaxQueuedJobs = 32;

  AsyncPoster() = default;
  AsyncPoster(const AsyncPoster&) = delete;
  AsyncPoster& operator=(const AsyncPoster&) = delete;
  ~AsyncPoster();

  void enqueue(UploadJob job);
  void shutdown();

  // What waits (tests): the queued jobs' URLs, front first.
  std::vector<std::string> queuedUrls() const;
  // Uploads finished by the worker.
  uint64_t completedCount() const;

 private:
  void threadProc();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable uploadEnded_;
  std::thread worker_;
  // Guarded by mutex_.
  bool stopping_ = false;
  std::deque<UploadJob> queue_;
  uint64_t completed_ = 0;
  // The retriever of the upload running now (it lives on the worker's stack); null
  // between uploads. The worker clears it, under the mutex, before the retriever goes.
  UrlRetriever* inFlight_ = nullptr;
};

// The process-wide poster: created by the first post, shut down by the process entry
// before the logger goes (shutdownProcessPoster), so an upload still running never logs
// through a deleted logger. A post after the shutdown makes a new one.
AsyncPoster& processPoster();
void shutdownProcessPoster();

// The base URL without its trailing "/" and "\" characters, "/", then the name; empty
// when either is empty or nothing of the base is left.
std::string makeUploadUrl(const std::string& baseUrl, const std::string& name);

// Queues one upload on the process poster; an empty url queues nothing. An empty
// content type is "application/octet-stream".
void post(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
          const std::string& contentType, const ConfigurationObjects::StatusUploadConfiguration& configuration,
          int32_t nextUpdateSecs);
void postJson(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
              const ConfigurationObjects::StatusUploadConfiguration& configuration, int32_t nextUpdateSecs);

// One synchronous POST (what the worker runs for each job). Success: the request ended
// and the status is 200 to 299 (redirects are not followed). An empty url counts as
// success without sending anything.
bool postNow(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
             const std::string& contentType, const ConfigurationObjects::StatusUploadConfiguration& configuration,
             Outcome* outcome, int32_t nextUpdateSecs);

// postNow with the caller's retriever, so that another thread can stop it; the poster's
// worker runs each job this way.
bool postWith(UrlRetriever& retriever, ILogger* logger, const std::string& tag, const std::string& url,
              const std::string& body, const std::string& contentType,
              const ConfigurationObjects::StatusUploadConfiguration& configuration, Outcome* outcome,
              int32_t nextUpdateSecs);

// The time budget of one upload: "timeoutSecs" above 30 counts as 30, 0 or below as 3.
int32_t uploadBudgetMs(int32_t timeoutSecs);

}  // namespace StatusReportPoster
