/*
 * Sends service-manager notifications. takeNotifySocketFromEnvironment copies NOTIFY_SOCKET into a
 * function-local static. notify reads that copy and hands it to sendNotification, which builds the
 * address, opens one datagram socket per call, sends and closes it.
 */
#include "app/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shared/ILogger.h"

namespace ServiceNotifier {

namespace {

constexpr const char* kTag = "W32Svc";

// Written once by takeNotifySocketFromEnvironment before other threads exist.
std::string& rememberedSocket() {
  static std::string socket;
  return socket;
}

}  // namespace

bool takeNotifySocketFromEnvironment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // The value is copied before unsetenv, because unsetenv may invalidate the pointer getenv
  // returned; an unset variable becomes the empty string.
  rememberedSocket() = value != nullptr ? value : "";
  unsetenv("NOTIFY_SOCKET");
  return !rememberedSocket().empty();
}

const std::string& notifySocket() { return rememberedSocket(); }

bool sendNotification(const std::string& socketName, const std::string& state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketName.empty() || (socketName[0] != '/' && socketName[0] != '@') ||
      socketName.size() >= sizeof(address.sun_path)) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  // An abstract name is the bytes after a leading NUL, exactly as long as given.
  if (socketName[0] == '@') address.sun_path[0] = '\0';
  // The length covers the address header plus the name bytes only, with no trailing NUL. For "@x"
  // that is the offset plus 2, naming the abstract bytes '\0','x' exactly.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved across close, so the caller's log line reports the send's error.
  const int error = errno;
  close(fd);
  errno = error;
  // A partial send counts as failure.
  return sent == static_cast<ssize_t>(state.size());
}

bool notify(const char* state) {
  const std::string& socket = rememberedSocket();
  if (socket.empty()) return false;
  if (!sendNotification(socket, state)) {
    ZT_LOG_W(kTag, "cannot tell the service manager '%s' on '%s', errno=%d", state, socket.c_str(), errno);
    return false;
  }
  ZT_LOG_D(kTag, "told the service manager '%s'", state);
  return true;
}

}  // namespace ServiceNotifier
