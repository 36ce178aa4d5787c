#pragma once

#include <cstdint>

namespace mv::bench {
// Heap allocations made by this process so far (operator new of every form).
uint64_t allocationCount();
}  // namespace mv::bench
