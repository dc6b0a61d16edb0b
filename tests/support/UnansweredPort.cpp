#include "support/UnansweredPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

UnansweredPort::UnansweredPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Never accepted: it keeps the queue full for the listener's life.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0) return;
  if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(filler);
    return;
  }
  filler_ = filler;
}

UnansweredPort::~UnansweredPort() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

size_t connectingSocketsOf(pid_t pid, uint16_t port) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::set<unsigned long> inodes;
  if (DIR* fds = opendir((base + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string path = base + "/fd/" + entry->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(fds);
  }
  // The table of the process's own network namespace, one socket a line:
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses as hex
  // "0100007F:1F90" and the state in hex (02 is SYN_SENT). The kernel hands the table
  // out in chunks, and a socket that closes between two of them shifts the rest: a
  // line may come twice, so each socket counts once, by its inode.
  char remote[16];
  std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
  std::ifstream table(base + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::set<unsigned long> connecting;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state == "02" && rem == remote && inodes.count(inode) != 0) connecting.insert(inode);
  }
  return connecting.size();
}
