#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/TlsAndAddresses.h"

// Runs the HTTP(S) GET that interrogates a discovered service, on a thread of its own.
// The discovery manager is given one; UrlServiceInterrogator (over UrlRetriever) is the
// real one, which the router owns.
//
// Threads: start and cancelAll are called by the discovery manager (on "ztMainQ" and on
// its stop path); completions run on the interrogator's threads.
class IServiceInterrogator {
 public:
  struct Request {
    std::string host;  // the announced address, empty when the URL names the host
    int32_t port = 0;
    std::string url;
    bool useTls = false;
    // With TLS: the client identity and the verification of the service.
    ConfigurationObjects::SecurityCertificate clientCertificate;
    ConfigurationObjects::Tls tls;
    int64_t timeoutMs = 5000;  // the whole request
  };

  struct Response {
    int httpStatus = 0;  // 0 when no answer came (failure, time-out)
    std::string body;
  };

  // The most requests whose answer an interrogator awaits at once. Each holds a
  // connection (and in the real client a thread) for up to its time limit, while an
  // announcement that asks for one costs its sender a datagram.
  static constexpr size_t kMaxInFlight = 16;

  // Called exactly once per started request, unless cancelAll came first.
  using Completion = std::function<void(const Response& response)>;

  virtual ~IServiceInterrogator() = default;

  // Starts one request; false when it could not be started or kMaxInFlight requests
  // await their answers already (the completion is then never called).
  virtual bool start(const Request& request, Completion completion) = 0;
  // Frees the requests that have finished (called from the discovery tick).
  virtual void collectFinished() = 0;
  // Cancels every request in flight and returns when no completion runs any more, with
  // the completions of the cancelled requests destroyed; the caller must not hold a
  // lock that completions take.
  virtual void cancelAll() = 0;
};
