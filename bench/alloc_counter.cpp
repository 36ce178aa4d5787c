// Counts every heap allocation of the benchmark process by replacing the global operator new.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gBytes{0};

void* allocate(std::size_t size) {
  // Relaxed order is enough because no other data is published through these counters. Failed
  // requests count too.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion and throw, so zero asks for one
  // byte while gBytes adds 0.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

uint64_t mv::bench::allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
// Reading resets the total in one atomic step, so bytes added concurrently fall to the next call.
uint64_t mv::bench::allocatedBytes() { return gBytes.exchange(0, std::memory_order_relaxed); }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
