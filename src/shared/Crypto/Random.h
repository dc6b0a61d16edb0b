#pragma once

#include <cstdint>

// Random values from the library's cryptographic generator (thread-safe; any thread).
namespace Crypto {

// 2, 4 or 8 random bytes read as a native integer; 0 when the generator fails (the
// failure is logged), never uninitialised memory.
uint16_t random16();
uint32_t random32();
uint64_t random64();

// Fills length bytes; answers the library's result (1 on success). A null buffer or a
// negative length answers 0.
int randomBytes(void* buffer, int32_t length);

}  // namespace Crypto
