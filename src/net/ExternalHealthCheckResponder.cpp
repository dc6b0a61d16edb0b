// The health-check port is deliberately dumb: a monitor only needs to see its TCP
// connection accepted. The two threads keep it off the i/o pools, so a router whose
// routing is busy still answers, and a router whose process is gone does not.
//
// Waiting uses poll, never select: a held socket may have a descriptor number above
// FD_SETSIZE in a process with many links. The reader's poll also watches an eventfd
// that the acceptor writes when it holds a new connection and stop writes to end the
// round, so neither waits out the one-second poll.

#include "net/ExternalHealthCheckResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsNet.h"

namespace {
constexpr const char* kTag = "ExternalHealthCheckResponder";
constexpr int kListenBacklog = 5;
constexpr uint64_t kRetryStepMs = 100;
constexpr uint64_t kRetryMaxMs = 1000;
constexpr int kReaderPollMs = 1000;
constexpr size_t kDiscardBytes = 256;
constexpr uint64_t kProgressEvery = 10;
}  // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int32_t port, bool immediateClose,
                                                           IExternalHealthCheckNotifications& notifications)
    : port_(port), immediateClose_(immediateClose), notifications_(notifications) {}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder() { stop(); }

size_t ExternalHealthCheckResponder::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

bool ExternalHealthCheckResponder::isListening() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listenFd_ >= 0;
}

void ExternalHealthCheckResponder::closeSocket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

void ExternalHealthCheckResponder::wakeReader() {
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can fail here.
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof(one));
}

bool ExternalHealthCheckResponder::start() {
  if (running_.load()) return true;
  ZT_LOG_D(kTag, "{%p} starting on port %d", static_cast<void*>(this), port_);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ZT_LOG_E(kTag, "{%p} eventfd() for port %d failed, errno=%d", static_cast<void*>(this), port_, errno);
    return false;
  }
  running_.store(true);
  retryDelay_.reset();
  acceptor_ = std::thread([this] { acceptorBody(); });
  acceptorStarted_.wait();
  reader_ = std::thread([this] { readerBody(); });
  readerStarted_.wait();
  ZT_LOG_D(kTag, "{%p} started", static_cast<void*>(this));
  return true;
}

void ExternalHealthCheckResponder::stop() {
  if (!running_.load()) return;
  ZT_LOG_D(kTag, "{%p} stopping", static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
    // Ends a waiting accept (and makes the next one fail at once); the acceptor closes it.
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  }
  retryDelay_.notify();
  wakeReader();
  if (acceptor_.joinable()) acceptor_.join();
  if (reader_.joinable()) reader_.join();

  std::vector<int> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (int socket : held) closeSocket(socket);
  close(wakeFd_);
  wakeFd_ = -1;
  ZT_LOG_D(kTag, "{%p} stopped", static_cast<void*>(this));
}

// ---- acceptor -------------------------------------------------------------------------

int ExternalHealthCheckResponder::openListeningSocket() {
  void* self = static_cast<void*>(this);
  const int fd = Utils::openSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) {
    ZT_LOG_E(kTag, "{%p} socket() on port %d failed", self, port_);
    return -1;
  }
  if (!Utils::setReuseAddress(fd, true)) {
    ZT_LOG_E(kTag, "{%p} setsockopt() on port %d failed", self, port_);
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ZT_LOG_E(kTag, "{%p} bind() on port %d failed", self, port_);
    close(fd);
    return -1;
  }
  if (listen(fd, kListenBacklog) != 0) {
    ZT_LOG_E(kTag, "{%p} listen() on port %d failed", self, port_);
    close(fd);
    return -1;
  }
  return fd;
}

void ExternalHealthCheckResponder::closeListeningSocket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listenFd_ >= 0) {
    closeSocket(listenFd_);
    listenFd_ = -1;
  }
}

void ExternalHealthCheckResponder::acceptorBody() {
  Platform::setThreadName("extHcAcceptor");
  accepted_.store(0);
  acceptorStarted_.notify();
  while (running_.load()) {
    uint64_t delayMs = 0;
    while (running_.load()) {
      if (delayMs > 0) retryDelay_.waitFor(delayMs);
      closeListeningSocket();
      if (!running_.load()) break;
      const int fd = openListeningSocket();
      if (fd < 0) {
        delayMs = std::min(delayMs + kRetryStepMs, kRetryMaxMs);
        continue;
      }
      {
        // Published only once it listens, so a stop that shuts it down after this point
        // always makes accept fail; a stop before it is seen here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load()) {
          close(fd);
          break;
        }
        listenFd_ = fd;
      }
      acceptLoop(fd);
      break;
    }
  }
  closeListeningSocket();
}

void ExternalHealthCheckResponder::acceptLoop(int listenFd) {
  while (running_.load()) {
    const int socket = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      const int error = errno;
      // A probe that gave up while queued, or a signal: neither is the socket's fault.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (running_.load()) {
        ZT_LOG_E(kTag, "{%p} accept() on port %d failed", static_cast<void*>(this), port_);
      }
      return;
    }
    takeProbe(socket);
  }
}

void ExternalHealthCheckResponder::takeProbe(int socket) {
  notifications_.onHealthCheck();
  const uint64_t count = accepted_.fetch_add(1) + 1;
  if (count % kProgressEvery == 0) {
    ZT_LOG_D(kTag, "{%p} %llu health checks on port %d so far", static_cast<void*>(this),
             static_cast<unsigned long long>(count), port_);
  }
  if (immediateClose_) {
    closeSocket(socket);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.size() < kMaxHeldSockets) {
      held_.push_back(socket);
      socket = -1;
    }
  }
  if (socket >= 0) {
    ZT_LOG_D(kTag, "{%p} %zu probes already held on port %d - closing the new one at once",
             static_cast<void*>(this), kMaxHeldSockets, port_);
    closeSocket(socket);
    return;
  }
  wakeReader();
}

// ---- reader ---------------------------------------------------------------------------

void ExternalHealthCheckResponder::readerBody() {
  Platform::setThreadName("extHcReader");
  readerStarted_.notify();
  std::vector<pollfd> watched;
  uint8_t discard[kDiscardBytes];
  while (running_.load()) {
    watched.clear();
    watched.push_back(pollfd{wakeFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int socket : held_) watched.push_back(pollfd{socket, POLLIN | POLLPRI, 0});
    }
    const int ready = poll(watched.data(), watched.size(), kReaderPollMs);
    if (ready <= 0) continue;
    if ((watched[0].revents & POLLIN) != 0) {
      uint64_t value = 0;
      [[maybe_unused]] ssize_t drained = read(wakeFd_, &value, sizeof(value));
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      const short events = watched[i].revents;
      if (events == 0) continue;
      bool drop = (events & (POLLERR | POLLNVAL | POLLPRI)) != 0;
      if (!drop && (events & (POLLIN | POLLHUP)) != 0) {
        const ssize_t got = recv(watched[i].fd, discard, sizeof(discard), MSG_DONTWAIT);
        drop = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (!drop) continue;
      {
        // Out of the list before the descriptor is closed, so a new probe that gets the
        // same number is never mistaken for this one.
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(std::remove(held_.begin(), held_.end(), watched[i].fd), held_.end());
      }
      closeSocket(watched[i].fd);
    }
  }
}
