#pragma once

#include <cstdint>

namespace mv::bench {
// Heap allocations made by this process so far (operator new of every form).
uint64_t allocationCount();
// Bytes requested by allocations since the last call of this function.
uint64_t allocatedBytes();
}  // namespace mv::bench
