/*
 * Checks that ReadChunk lends each thread a scratch area of ReadChunk::size() bytes for one read.
 * A chunk built while another is alive gets separate memory, and a chunk built after the last one
 * died on the same thread gets the same memory back. A chunk on another thread gets memory of its
 * own.
 */
#include "net/ReadChunk.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(ReadChunk, ANestedReadGetsItsOwnBytesAndTheOuterOnesStayIntact) {
  ReadChunk outer;
  // Filled first, so any write by the nested chunk into shared memory would show as a byte other
  // than 0xA5.
  std::memset(outer.data(), 0xA5, ReadChunk::size());
  {
    ReadChunk nested;
    EXPECT_NE(nested.data(), outer.data());
    std::memset(nested.data(), 0x11, ReadChunk::size());
  }
  for (size_t i = 0; i < ReadChunk::size(); ++i) {
    ASSERT_EQ(outer.data()[i], 0xA5) << "at " << i;
  }
}

TEST(ReadChunk, OneThreadReusesItsChunkAndAnotherThreadHasItsOwn) {
  uint8_t* first = nullptr;
  {
    ReadChunk chunk;
    first = chunk.data();
  }
  {
    ReadChunk again;
    EXPECT_EQ(again.data(), first);  // given back, lent again: no allocation per read
  }
  ReadChunk held;
  uint8_t* other = nullptr;
  // The thread takes its chunk while held is alive on this thread, so the two addresses must
  // differ.
  std::thread([&other] {
    ReadChunk chunk;
    other = chunk.data();
    std::memset(chunk.data(), 0, ReadChunk::size());  // writable on its own thread
  }).join();
  EXPECT_NE(other, held.data());
}

}  // namespace
