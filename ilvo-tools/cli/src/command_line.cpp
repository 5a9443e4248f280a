#include "ilvo/mcp/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ilvo/client/client.h"
#include "ilvo/mcp/server.h"
#include "kit/text/utf8.h"

namespace ilvo::mcp {

namespace {

// Writes `text` and a line feed; false when the stream cannot take it.
bool write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int print_cli_error(std::string_view message) {
  write_line(STDERR_FILENO, message);
  return 1;
}

// An informational answer on standard output.
int print_answer(std::string_view text) {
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
  if (words->size() == 1) {
    const std::string& word = words->front();
    if (word == "-h" || word == "--help") return print_answer(usage_text);
    if (word == "--version") return print_answer(std::string("ilvo-mcp ") + std::string(version));
    if (word == "--api-contract") return print_answer(api_contract);
  }
  return print_cli_error("ilvo-mcp accepts no arguments; run `ilvo-mcp --help`");
}

}  // namespace ilvo::mcp
