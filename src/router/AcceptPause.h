#pragma once

#include <event2/event.h>
#include <event2/listener.h>

#include <chrono>
#include <memory>
#include <mutex>

// Keeps a listener from spinning when accept() fails for want of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM): the pending connection stays in the backlog, so the
// listener is readable again at once and every retry fails the same way. On such an
// error the listener stops accepting for a pause, with one warning, and a timer on the
// listener's event base resumes it. Other accept errors are logged.
//
// Threads: attach() and detach() on the owner's thread (router start and stop);
// onAcceptError() (called by the owner's listener error callback) and the resume on the
// listener's i/o thread. The listener must outlive the attachment: detach() before
// freeing it.
class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds kDefaultPause{1000};

  explicit AcceptPause(std::chrono::milliseconds pause = kDefaultPause) : pause_(pause) {}
  AcceptPause(const AcceptPause&) = delete;
  AcceptPause& operator=(const AcceptPause&) = delete;
  ~AcceptPause() { detach(); }

  // Makes the resume timer on the listener's event base; false (logged) when it cannot
  // be made, in which case errors are only logged.
  bool attach(evconnlistener* listener);
  // Frees the timer (waiting for a resume that is running) and forgets the listener.
  void detach();
  // The listener's accept() failed with `error` (i/o thread).
  void onAcceptError(int error);

  // The errors that pause accepting.
  static bool isShortage(int error);

 private:
  struct EventFree {
    void operator()(event* e) const noexcept { event_free(e); }
  };

  static void onResume(evutil_socket_t, short, void* context);

  const std::chrono::milliseconds pause_;
  // Guards listener_ and the use of the timer: the i/o thread's callbacks and detach()
  // on the owner's thread meet here, so neither touches a listener being freed.
  std::mutex mutex_;
  evconnlistener* listener_ = nullptr;  // borrowed; null once detached
  std::unique_ptr<event, EventFree> resumeTimer_;
};
