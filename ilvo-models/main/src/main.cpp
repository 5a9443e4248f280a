// The models program: the first argument chooses the mode.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/entry.h"
#include "kit/sys/write_signals.h"

int main(int argc, char** argv) {
  // A closed standard output, or a download past the file-size limit, must
  // be a write failure, not a signal.
  kit::sys::ignore_write_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return ilvo::models::models_main_exit_code(args);
}
