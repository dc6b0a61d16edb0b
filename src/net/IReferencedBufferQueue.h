#pragma once

class ReferencedBuffer;

// Something that sends framed messages: every link is one. Everything the router
// sends on a link goes through enqueue().
//
// Threads: enqueue() is called from router tasks on the main queue; an
// implementation must not block there.
class IReferencedBufferQueue {
 public:
  virtual ~IReferencedBufferQueue() = default;

  // Sends the message held in `buffer` (one framed message, header first). The
  // caller keeps its reference and releases it afterwards: the bytes are copied into
  // the transport before this returns, so the buffer may be released or reused at
  // once. A buffer whose network-order flag is clear has its header converted in
  // place; such a buffer is therefore given to one queue only. True when the message was
  // taken for sending; false when it was not (a stopped queue, a malformed message, or
  // stream data past the queue's output bound).
  virtual bool enqueue(ReferencedBuffer* buffer) = 0;

  // Whether this queue takes messages (true for every link).
  virtual bool isAccepting() const = 0;
};
