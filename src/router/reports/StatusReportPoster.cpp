/*
 * Uploads status documents by HTTP POST, either on the caller's thread through postNow or in the
 * background through an AsyncPoster, which starts one worker thread with its first job. The queue
 * keeps at most one job per URL and drops the oldest job when full. The worker takes jobs one at a
 * time, records the retriever in flight so shutdown can stop it, and runs each job through
 * postWith. A process-wide poster lives in a holder that is never destroyed; post and
 * processPoster create it on demand, and shutdownProcessPoster takes it down.
 */
#include "router/reports/StatusReportPoster.h"

#include <algorithm>
#include <chrono>

#include "net/UrlRetriever.h"
#include "shared/ILogger.h"

namespace StatusReportPoster {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";

struct ProcessPosterHolder {
  std::mutex mutex;
  std::unique_ptr<AsyncPoster> poster;  // guarded by mutex
};

// How often shutdown repeats its stop of the upload in flight: a stop that lands before
// the retriever has set out is undone when it does, so it is given again until it holds.
constexpr auto kStopRepeat = std::chrono::milliseconds(100);

ProcessPosterHolder& holder() {
  // Never destroyed: the process entry shuts the poster down while the logger lives;
  // a static destructor running after main would be too late for that.
  static ProcessPosterHolder* instance = new ProcessPosterHolder();
  return *instance;
}

}  // namespace

// ---- AsyncPoster --------------------------------------------------------------------

AsyncPoster::~AsyncPoster() { shutdown(); }

void AsyncPoster::enqueue(UploadJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Jobs without a URL, or arriving once shutdown has begun, are dropped; the worker is started
    // here under the lock, so it is started only once.
    if (job.url.empty() || stopping_) return;
    if (!worker_.joinable()) worker_ = std::thread(&AsyncPoster::threadProc, this);
    auto same = std::find_if(queue_.begin(), queue_.end(), [&job](const UploadJob& queued) {
      return queued.url == job.url;
    });
    // A job for a URL already queued replaces that job and keeps its place, so only the newest
    // body per URL is sent.
    if (same != queue_.end()) {
      *same = std::move(job);
    } else {
      // When the queue is full, the oldest job is discarded to make room.
      if (queue_.size() >= kMaxQueuedJobs) queue_.pop_front();
      queue_.push_back(std::move(job));
    }
  }
  wake_.notify_one();
}

void AsyncPoster::shutdown() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Wakes a worker that is waiting for work, so it sees stopping_ and returns.
    wake_.notify_all();
    // The process is stopping: an endpoint that accepted and does not answer must not
    // hold the exit for the rest of the upload's budget, past the hung-stop monitor and
    // into the service manager's stop time-out. Shutting the upload's socket down ends
    // it at once, whatever it waits for.
    while (inFlight_ != nullptr) {
      inFlight_->stop();
      // wait_for releases mutex_, letting the worker finish and clear inFlight_; the loop ends
      // only once it is null.
      uploadEnded_.wait_for(lock, kStopRepeat);
    }
  }
  // Joined after the lock is released, because the worker needs mutex_ to clear inFlight_ and to
  // leave its wait.
  if (worker_.joinable()) worker_.join();
}

std::vector<std::string> AsyncPoster::queuedUrls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> urls;
  for (const UploadJob& job : queue_) urls.push_back(job.url);
  return urls;
}

uint64_t AsyncPoster::completedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

void AsyncPoster::threadProc() {
  while (true) {
    UploadJob job;
    UrlRetriever retriever;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // inFlight_ points at this iteration's stack retriever only while the upload runs, and it is
      // cleared under the lock before the retriever goes out of scope, so shutdown never stops a
      // destroyed retriever.
      inFlight_ = &retriever;
    }
    postWith(retriever, job.logger, job.tag, job.url, job.body, job.contentType, job.configuration, nullptr,
             job.nextUpdateSecs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_ = nullptr;
      ++completed_;
    }
    uploadEnded_.notify_all();
  }
}

AsyncPoster& processPoster() {
  ProcessPosterHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.poster) h.poster = std::make_unique<AsyncPoster>();
  return *h.poster;
}

void shutdownProcessPoster() {
  ProcessPosterHolder& h = holder();
  std::unique_ptr<AsyncPoster> poster;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    poster = std::move(h.poster);
  }
  // The poster is destroyed outside the holder lock because its destructor waits for the worker; a
  // post arriving meanwhile creates a fresh poster instead of blocking.
  poster.reset();
}

// ---- uploads ------------------------------------------------------------------------

std::string makeUploadUrl(const std::string& baseUrl, const std::string& name) {
  if (baseUrl.empty() || name.empty()) return "";
  // Trailing slashes and backslashes are trimmed before one slash is added: base a/b// with name x
  // gives a/b/x, and a base made only of slashes gives an empty URL.
  const size_t end = baseUrl.find_last_not_of("/\\");
  if (end == std::string::npos) return "";
  return baseUrl.substr(0, end + 1) + "/" + name;
}

void post(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
          const std::string& contentType, const ConfigurationObjects::StatusUploadConfiguration& configuration,
          int32_t nextUpdateSecs) {
  if (url.empty()) return;
  UploadJob job;
  job.url = url;
  job.body = body;
  job.contentType = contentType.empty() ? kOctetStream : contentType;
  job.configuration = configuration;
  job.nextUpdateSecs = nextUpdateSecs;
  job.logger = logger;
  job.tag = tag;
  // Holding the lock keeps a concurrent shutdownProcessPoster from deleting the poster
  // between finding and using it.
  ProcessPosterHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.poster) h.poster = std::make_unique<AsyncPoster>();
  h.poster->enqueue(std::move(job));
}

void postJson(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
              const ConfigurationObjects::StatusUploadConfiguration& configuration, int32_t nextUpdateSecs) {
  post(logger, tag, url, body, "application/json", configuration, nextUpdateSecs);
}

int32_t uploadBudgetMs(int32_t timeoutSecs) {
  // The budget is capped at 30 seconds, and a zero or negative setting becomes 3: 45 gives 30000
  // ms and 0 gives 3000 ms.
  if (timeoutSecs > 30) timeoutSecs = 30;
  if (timeoutSecs <= 0) timeoutSecs = 3;
  return timeoutSecs * 1000;
}

bool postNow(ILogger* logger, const std::string& tag, const std::string& url, const std::string& body,
             const std::string& contentType, const ConfigurationObjects::StatusUploadConfiguration& configuration,
             Outcome* outcome, int32_t nextUpdateSecs) {
  UrlRetriever retriever;
  return postWith(retriever, logger, tag, url, body, contentType, configuration, outcome, nextUpdateSecs);
}

bool postWith(UrlRetriever& retriever, ILogger* logger, const std::string& tag, const std::string& url,
              const std::string& body, const std::string& contentType,
              const ConfigurationObjects::StatusUploadConfiguration& configuration, Outcome* outcome,
              int32_t nextUpdateSecs) {
  if (outcome != nullptr) *outcome = Outcome();
  // An empty URL counts as a success, and no request is made.
  if (url.empty()) {
    if (outcome != nullptr) outcome->success = true;
    return true;
  }
  const std::string type = contentType.empty() ? kOctetStream : contentType;

  bool success = false;
  int32_t status = 0;
  int result = UrlRetriever::rNone;
  {
    // The TLS settings are copied to a local that lives until after fetch, because the retriever
    // is given its address.
    ConfigurationObjects::Tls tls = configuration.tls;
    retriever.setTls(&tls);
    retriever.setTimeoutMs(uploadBudgetMs(configuration.timeoutSecs));
    retriever.setUrl(url);
    retriever.setMethod("POST");
    retriever.setBody(body);
    retriever.addHeader("Content-Type: " + type);
    if (!configuration.apiKey.empty()) retriever.addHeader(std::string(kApiKeyHeader) + ": " + configuration.apiKey);
    if (nextUpdateSecs > 0) retriever.addHeader(std::string(kNextUpdateHeader) + ": " + std::to_string(nextUpdateSecs));
    const bool fetched = retriever.fetch();
    status = retriever.getHttpStatus();
    result = retriever.getResult();
    // Only a completed fetch with a 2xx status counts as a success; a 3xx or 4xx answer is a
    // failure even though the request went through.
    success = fetched && status >= 200 && status <= 299;
  }
  if (outcome != nullptr) {
    outcome->success = success;
    outcome->httpStatus = status;
  }
  // Nothing is logged unless there is both a logger and a tag; a success logs at debug level and a
  // failure at warning level, with the retriever's result name.
  if (logger != nullptr && !tag.empty()) {
    if (success) {
      if (logger->isLevelEnabled(ILogger::kDebug)) {
        logger->d(tag.c_str(), "status upload POST ok (http=%d, bytes=%zu)", status, body.size());
      }
    } else if (logger->isLevelEnabled(ILogger::kWarning)) {
      logger->w(tag.c_str(), "status upload POST failed (http=%d, reason=%s, bytes=%zu)", status,
                UrlRetriever::resultName(result), body.size());
    }
  }
  return success;
}

}  // namespace StatusReportPoster
