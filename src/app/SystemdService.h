#pragma once

#include <functional>
#include <string>

// The daemon as a systemd service: -svcinstall writes its unit file and enables it,
// -svcremove disables and deletes it, and the non-interactive run without a time limit
// goes through runServiceDispatcher, which knows whether systemd started the process.
// The layer knows nothing of the router. Log tag "W32Svc", the service layer's tag.
//
// Threads: the main thread only.

// Where the layer writes and what it runs; tests point both at their own.
struct ServiceSystem {
  // The folder of the unit file "<name>.service".
  std::string unitFolder = "/etc/systemd/system";
  // The systemctl program: a path, or a name looked up in PATH.
  std::string systemctl = "systemctl";
  // The program the unit starts; empty: the running program (/proc/self/exe).
  std::string programPath;
};

// The unit file's text: starts `programPath` (quoted for ExecStart; it must hold no
// control character, which installService checks) with Type=notify, restarts it on failure
// after `restartDelaySeconds`, after the network is online, for the multi-user target.
std::string serviceUnitText(const std::string& programPath, const char* displayName, const char* description,
                            int restartDelaySeconds);

// A program path holding a control character is refused ("Cannot install service: ...")
// before anything is written: a line end in it would add lines to the unit. Otherwise
// writes the unit file (never over an existing one: "CreateService failed (%lu)" with
// the system's error number), then "systemctl daemon-reload" and "systemctl enable
// <name>.service". A unit that was written stays when systemctl fails. True when all
// of it succeeded; every failure is logged.
bool installService(const char* name, const char* displayName, const char* description, int restartDelaySeconds,
                    const ServiceSystem& system = ServiceSystem());

// "systemctl disable <name>.service", deletes the unit file, then "systemctl
// daemon-reload". A missing unit fails with "OpenService failed (%lu)". True when all of
// it succeeded; every failure is logged.
bool removeService(const char* name, const ServiceSystem& system = ServiceSystem());

// Runs `run` on the calling thread and answers true when it returned. Under systemd
// (the notification socket was set at start) the run counts as a service run. The stop
// is requested by SIGTERM/SIGINT (the handlers the process entry installs), which is
// how systemd stops a service.
bool runServiceDispatcher(const char* name, const std::function<void()>& run);

// True while runServiceDispatcher runs under systemd.
bool isRunningAsService();
