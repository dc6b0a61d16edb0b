#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/OmbrelSemaphore.h"

// Told of every probe the health-check responder accepts. The router counts them.
class IExternalHealthCheckNotifications {
 public:
  virtual ~IExternalHealthCheckNotifications() = default;
  // Called on the responder's acceptor thread, once per accepted connection.
  virtual void onHealthCheck() = 0;
};

// The port an outside monitor (a load balancer's TCP health check) connects to in order
// to learn that the router is alive. Every connection is accepted and reported; it is
// then closed at once (immediate close) or held open until the prober closes it. Nothing
// is ever sent, and bytes a prober sends are read and discarded: the port speaks no
// protocol.
//
// Threads: two of its own, "extHcAcceptor" (listens, accepts, reports) and "extHcReader"
// (watches the held connections), never the router's i/o pools. start, stop and the
// destructor run on the owner's thread. The notifications object is borrowed and must
// outlive the responder (or at least its stop).
//
// Descriptors: the acceptor thread alone creates and closes the listening socket; stop
// only shuts it down, which ends a waiting accept. At most kMaxHeldSockets connections
// are held at once; a probe that finds them all in use is counted and closed at once, so
// probers that never close cannot use up the process's descriptors.
class ExternalHealthCheckResponder {
 public:
  static constexpr size_t kMaxHeldSockets = 64;

  // `port` is bound on every IPv4 address.
  ExternalHealthCheckResponder(int32_t port, bool immediateClose, IExternalHealthCheckNotifications& notifications);
  ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
  ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;
  // Stops first.
  virtual ~ExternalHealthCheckResponder();

  // True when both threads run afterwards (also when they already ran). A port that
  // cannot be bound is not a failure: the acceptor logs it and tries again, waiting 100 ms
  // longer each time up to a second, until it binds or the responder stops. False only
  // when the threads' wake-up descriptor cannot be made (logged).
  bool start();
  // Nothing unless running. Ends both threads and closes every held connection; may take
  // as long as one accept or poll round needs to notice (it wakes both at once).
  void stop();

  bool isRunning() const { return running_.load(); }
  // Connections accepted since the last start.
  uint64_t acceptedCount() const { return accepted_.load(); }
  // Connections held open now.
  size_t heldCount() const;
  // True while the acceptor has a listening socket that accepts.
  bool isListening() const;

 private:
  void acceptorBody();
  void readerBody();
  // One listening socket from socket() to listen(); -1 after a failure (logged).
  int openListeningSocket();
  // Accepts until an accept fails or the responder stops.
  void acceptLoop(int listenFd);
  void takeProbe(int socket);
  // The acceptor's own: closes the published listening socket, if any.
  void closeListeningSocket();
  void wakeReader();
  static void closeSocket(int socket);

  // Constant after construction.
  const int32_t port_;
  const bool immediateClose_;
  IExternalHealthCheckNotifications& notifications_;

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> accepted_{0};
  // Owner's thread (start/stop) while the threads do not run; read-only by them.
  int wakeFd_ = -1;

  mutable std::mutex mutex_;
  // Guarded by mutex_. The acceptor publishes and closes it; stop only shuts it down.
  int listenFd_ = -1;
  // Guarded by mutex_. Added by the acceptor, removed (and closed) by the reader, and
  // closed by stop after both threads ended.
  std::vector<int> held_;

  // The acceptor's wait between failed attempts; stop cuts it short.
  OmbrelSemaphore retryDelay_;
  OmbrelSemaphore acceptorStarted_;
  OmbrelSemaphore readerStarted_;
  // Owner's thread only.
  std::thread acceptor_;
  std::thread reader_;
};
