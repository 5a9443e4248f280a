// The models program: the first argument chooses the mode.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/entry.h"

int main(int argc, char** argv) {
  // A closed standard output must be a write failure, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ilvo::models::models_main_exit_code(args);
}
