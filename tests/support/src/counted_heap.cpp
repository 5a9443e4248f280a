#include "test_support/counted_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_budget{0};
}  // namespace

namespace test_support::counted_heap {

std::size_t live() { return g_live.load(); }

std::size_t start_peak() {
  const std::size_t base = g_live.load();
  g_peak = base;
  return base;
}

std::size_t peak() { return g_peak.load(); }

void set_budget(std::size_t bytes) { g_budget = bytes; }

void keep_heap(std::size_t budget) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  set_budget(budget);
}

}  // namespace test_support::counted_heap

// Not inlined: a delete seen to call free where a new was used is a warning.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = g_live += size;
  const std::size_t budget = g_budget.load();
  if (budget != 0 && now > budget) {
    g_live -= size;
    std::free(p);
    throw std::bad_alloc();
  }
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The library's temporary buffers (std::stable_sort's) take the nothrow
// form; under a sanitizer its own would pair with the free above.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
