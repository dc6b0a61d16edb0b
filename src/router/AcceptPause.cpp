/*
 * Pauses a libevent listener when accept fails for lack of resources, and resumes it from a timer
 * on the listener's own event base. attach() builds the timer and records the listener.
 * onAcceptError() disables the listener and arms the timer, onResume() enables it again, and
 * detach() clears both. All four share the mutex, so an error or resume that arrives after detach
 * finds a null listener and does nothing.
 */
#include "router/AcceptPause.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "shared/ILogger.h"

namespace {
constexpr const char* kTag = "Zentrail";
}

bool AcceptPause::isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AcceptPause::attach(evconnlistener* listener) {
  // Any earlier timer and listener are dropped first, so a second attach never leaves an old timer
  // armed against this object.
  detach();
  if (listener == nullptr) return false;
  std::unique_ptr<event, EventFree> timer(evtimer_new(evconnlistener_get_base(listener), &AcceptPause::onResume, this));
  if (!timer) {
    ZT_LOG_E(kTag, "cannot make the accept pause timer - accept errors are only logged");
    return false;
  }
  std::lock_guard lock(mutex_);
  resumeTimer_ = std::move(timer);
  listener_ = listener;
  return true;
}

void AcceptPause::detach() {
  std::unique_ptr<event, EventFree> timer;
  {
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
    timer = std::move(resumeTimer_);
  }
  // Freed outside the lock: event_free waits for a resume running on the i/o thread,
  // which takes the lock and then finds no listener.
  timer.reset();
}

void AcceptPause::onAcceptError(int error) {
  std::lock_guard lock(mutex_);
  if (!isShortage(error) || listener_ == nullptr) {
    ZT_LOG_W(kTag, "Error from accept() call: %s", std::strerror(error));
    return;
  }
  evconnlistener_disable(listener_);
  ZT_LOG_W(kTag, "cannot accept connections: %s - accepting paused for %lld ms", std::strerror(error),
           static_cast<long long>(pause_.count()));
  // Splits the pause from milliseconds into a timeval: 1500 ms becomes 1 s and 500000 µs.
  const timeval pause{static_cast<time_t>(pause_.count() / 1000),
                      static_cast<suseconds_t>((pause_.count() % 1000) * 1000)};
  evtimer_add(resumeTimer_.get(), &pause);
}

void AcceptPause::onResume(evutil_socket_t, short, void* context) {
  auto* self = static_cast<AcceptPause*>(context);
  std::lock_guard lock(self->mutex_);
  if (self->listener_ == nullptr) return;
  ZT_LOG_D(kTag, "accepting connections again");
  evconnlistener_enable(self->listener_);
}
