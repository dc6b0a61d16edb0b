#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The IV table shared by the router and its UDP streaming clients: both build it from
// the same key, so every byte of it is fixed by the key alone. Any thread.
namespace Crypto {

// Extra bytes allocated after a table for the generator's last output.
inline constexpr size_t kIvTableSlack = 1024;

// Copies length bytes of table from index on, continuing at position 0 when
// tableLength is reached. False when index is greater than tableLength (an index
// equal to it reads from position 0) or tableLength is 0.
bool copyFromIvTable(uint8_t* destination, const uint8_t* table, uint64_t index, size_t length,
                     uint64_t tableLength);

// Builds a table of tableLength bytes from the key: an array of tableLength +
// kIvTableSlack bytes of which the first tableLength are the table. Null on failure
// (logged).
std::unique_ptr<uint8_t[]> generateIvTable(const uint8_t* key, size_t keyLength, size_t tableLength);

}  // namespace Crypto
