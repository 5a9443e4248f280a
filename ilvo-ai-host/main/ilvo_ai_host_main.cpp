// ilvo-ai-host: the browser's agent process. One command per process; the
// flows are wired into the dispatcher's table as they are built.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "ilvo/host/dispatch.h"
#include "kit/text/utf8.h"

namespace {

void print_error(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

int run(int argc, char** argv) {
  auto arguments = kit::text::decode_utf8_arguments(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  if (!arguments) {
    print_error(arguments.error());
    return 64;
  }
  ilvo::host::HostContext context;
  return ilvo::host::dispatch_command(*arguments, context);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes our standard output must see us end with status 1,
  // not be killed by the signal of the failed write.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    // Only 0, 1 and 64 are ever used: an internal fault is one line and 1.
    print_error(std::string("Internal error: ") + e.what());
  } catch (...) {
    print_error("Internal error: unknown exception");
  }
  // Worker threads a timed-out command abandoned must not hold the exit.
  std::fflush(nullptr);
  ::_exit(status);
}
