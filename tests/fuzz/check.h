// The one way a fuzz target reports a broken property: print what failed with
// the text involved, then abort so libFuzzer saves the reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
  if (!detail.empty())
    std::fprintf(stderr, "  with: %.*s\n", static_cast<int>(detail.size() > 262144 ? 262144 : detail.size()),
                 detail.data());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (false)
