// One line from a stream a test reads a child's or a loop's output from.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

// The next line with its newline; empty at end of input.
inline std::string read_line(FILE* stream) {
  char* text = nullptr;
  std::size_t size = 0;
  const auto n = ::getline(&text, &size, stream);
  std::string line = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  std::free(text);
  return line;
}

}  // namespace test_support
