/*
 * Replaces global operator new and the unsized and sized operator delete: each call to new bumps a
 * relaxed atomic counter that allocationCount reads, and memory comes from malloc and goes back to
 * free.
 */
#include "app/internal/controller/user/remotefs/alloc_count_test.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace remotefs {

std::uint64_t allocationCount() {
  return gAllocations.load(std::memory_order_relaxed);
}

}  // namespace remotefs
