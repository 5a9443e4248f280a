// Heap accounting for programs that measure their peak memory: linking
// `test_support_counted_heap` replaces operator new and delete for the whole
// program, counting each block by its usable size. One program at a time:
// link it only into a test or benchmark of its own.
#pragma once

#include <cstddef>

namespace test_support::counted_heap {

// Bytes held by operator new now.
std::size_t live();

// Starts a new peak at what is live now, and returns that base.
std::size_t start_peak();

// The most held since the last start_peak.
std::size_t peak();

// Past `bytes` held, operator new throws std::bad_alloc (0: no budget), so a
// cost that runs away fails the program's check instead of the machine.
void set_budget(std::size_t bytes);

// For a program that compares costs across sizes: no heap memory goes back
// to the system or comes from a mapping of its own (so processor time is
// the work measured, not the kernel's handing out of fresh pages), and
// `budget` as above.
void keep_heap(std::size_t budget);

}  // namespace test_support::counted_heap
