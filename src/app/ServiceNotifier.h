#pragma once

#include <string>

// Tells systemd how the service is doing (sd_notify's protocol, written here: one
// datagram on the AF_UNIX socket systemd names in NOTIFY_SOCKET; a name starting with
// '@' is in the abstract namespace).
//
// Threads: takeNotifySocketFromEnvironment runs first thing on the main thread, before
// any other thread exists (it changes the environment); notify may run on any thread
// afterwards.
namespace ServiceNotifier {

// Remembers NOTIFY_SOCKET and removes it from the environment, so no command the daemon
// runs later inherits it (systemd only takes notifications from the main process).
// Answers whether it was set (not empty).
bool takeNotifySocketFromEnvironment();

// The remembered socket name; empty when the daemon was not started by systemd with
// Type=notify.
const std::string& notifySocket();

// Sends `state` (for example "READY=1") to the remembered socket. True when sent; false
// without a socket (nothing logged) or when sending failed (warning logged).
bool notify(const char* state);

// Sends one datagram with `state` to the socket `socketName` ("/path" or "@abstract").
// False for a name of another form or when the send fails; errno tells why.
bool sendNotification(const std::string& socketName, const std::string& state);

}  // namespace ServiceNotifier
