/*
 * Turns the command line into a process exit code. With no arguments it serves MCP over standard
 * input and output until serve_stdio returns; with a single known option it prints an answer;
 * anything else is refused. Errors go to standard error with exit code 1, which keeps standard
 * output for protocol messages and answers.
 */
#include "ilvo/mcp/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ilvo/client/client.h"
#include "ilvo/mcp/server.h"
#include "kit/sys/write_line.h"
#include "kit/text/utf8.h"

namespace ilvo::mcp {

namespace {

using kit::sys::write_line;

int print_cli_error(std::string_view message) {
  write_line(STDERR_FILENO, message);
  return 1;
}

// An informational answer on standard output.
int print_answer(std::string_view text) {
  // errno is turned into text before print_cli_error writes again, as that write could change it.
  if (write_line(STDOUT_FILENO, text)) return 0;
  return print_cli_error(std::string("Could not write MCP stdout: ") + std::strerror(errno));
}

}  // namespace

int mcp_main_exit_code_with_version(std::span<const char* const> arguments, std::string_view version) {
  auto words = kit::text::decode_utf8_arguments(arguments);
  if (!words) return print_cli_error(words.error());
  if (words->empty()) {
    const auto client = client::IlvoClient::local();
    if (auto served = serve_stdio(client, version); !served) return print_cli_error(served.error());
    return 0;
  }
  // Options cannot be combined: `--help --version` is two words and falls through to the refusal.
  if (words->size() == 1) {
    const std::string& word = words->front();
    if (word == "-h" || word == "--help") return print_answer(usage_text);
    if (word == "--version") return print_answer(std::string("ilvo-mcp ") + std::string(version));
    if (word == "--api-contract") return print_answer(api_contract);
  }
  return print_cli_error("ilvo-mcp accepts no arguments; run `ilvo-mcp --help`");
}

}  // namespace ilvo::mcp
