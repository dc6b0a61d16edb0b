#pragma once

#include <cstdint>

#include "shared/ReferenceCountedObject.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"

class Zentrail;

// The task of one stream data message: a small typed record that the main queue stores
// inside its recycled task record, so the hot path allocates nothing per message. It
// owns the message's reference; destroying it unrun (a refused or dropped task) returns
// the buffer to its pool.
struct ForwardStreamMessageTask {
  Zentrail* router;
  RefPtr<ReferencedBuffer> message;
  uint64_t connectionId;
  uint64_t domainId;
  int32_t sourceKind;
  bool fromPeer;
  bool fromMeshLeaf;

  void operator()();
};
static_assert(sizeof(ForwardStreamMessageTask) <= TaskExecutor::kInlineCallableBytes,
              "stream data tasks must fit the executor's inline task storage");
static_assert(std::is_nothrow_move_constructible_v<ForwardStreamMessageTask>,
              "stream data tasks must move without throwing to be stored inline");
