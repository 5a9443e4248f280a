// ilvo-mcp: the MCP adapter an outside AI client starts as a child process.
#include <cstdlib>
#include <span>

#include <unistd.h>

#include "ilvo/mcp/command_line.h"
#include "kit/sys/write_signals.h"

int main(int argc, char** argv) {
  // A client that closes our standard output (or an output file past the
  // file-size limit) must see us end with our own status, not be killed by
  // the signal of the failed write.
  kit::sys::ignore_write_signals();
  const int status = ilvo::mcp::mcp_main_exit_code_with_version(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0),
      ilvo::mcp::program_version);
  // Tool calls still running at the end of input are abandoned: end at once,
  // without running the destructors of objects their threads may still use.
  // Everything was written with unbuffered writes.
  ::_exit(status);
}
