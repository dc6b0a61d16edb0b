#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "net/IConnection.h"
#include "shared/ReferenceCountedObject.h"

// The router's links by 64-bit connection id; the map holds one reference per link.
//
// Threads: changed and searched only by router tasks on "ztMainQ". size() may be read
// from any thread (admission of QUIC links runs on an i/o thread): it is an atomic
// mirror of the map's size, updated by every change.
class ConnectionMap {
 public:
  using Links = std::map<uint64_t, RefPtr<IConnection>>;

  ConnectionMap() = default;
  ConnectionMap(const ConnectionMap&) = delete;
  ConnectionMap& operator=(const ConnectionMap&) = delete;

  // A borrow of the link, null when the id is not in the map.
  IConnection* find(uint64_t id) const {
    auto found = links_.find(id);
    return found == links_.end() ? nullptr : found->second.get();
  }
  // Adds (or replaces) the entry; the map takes the reference handed in.
  void insert(uint64_t id, RefPtr<IConnection> link) {
    links_[id] = std::move(link);
    size_.store(links_.size(), std::memory_order_relaxed);
  }
  // Removes the entry and hands its reference to the caller (null when absent).
  RefPtr<IConnection> take(uint64_t id) {
    auto found = links_.find(id);
    if (found == links_.end()) return nullptr;
    RefPtr<IConnection> link = std::move(found->second);
    links_.erase(found);
    size_.store(links_.size(), std::memory_order_relaxed);
    return link;
  }
  // Empties the map and hands every reference to the caller.
  Links takeAll() {
    Links all;
    all.swap(links_);
    size_.store(0, std::memory_order_relaxed);
    return all;
  }
  const Links& links() const { return links_; }
  bool empty() const { return links_.empty(); }
  // Any thread.
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  Links links_;
  std::atomic<size_t> size_{0};
};
