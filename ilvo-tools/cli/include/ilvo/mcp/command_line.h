// The command line of ilvo-mcp: with no argument it serves MCP on standard
// input and output; with exactly one of its informational options it prints
// one answer and exits; anything else is a usage error.
#pragma once

#include <span>
#include <string_view>

namespace ilvo::mcp {

// The program's version, reported by --version and as the server's version.
inline constexpr std::string_view program_version = "0.1.180";

// The identifier of the API contract this adapter implements.
inline constexpr std::string_view api_contract = "ilvo-project-sessions-v1";

// The usage text, without its final line feed.
inline constexpr std::string_view usage_text =
    "Ilvo MCP adapter \u2014 stdio bridge to the local Ilvo API\n"
    "\n"
    "Usage:\n"
    "  ilvo-mcp\n"
    "  ilvo-mcp --help\n"
    "  ilvo-mcp --version\n"
    "  ilvo-mcp --api-contract\n"
    "\n"
    "The adapter reads newline-delimited MCP JSON-RPC from stdin and writes protocol\n"
    "responses to stdout. Startup and discovery do not launch Ilvo.app; validated\n"
    "operational tools start it lazily when its local agent is unavailable.";

// Runs the command line on `arguments` (those after the program path) and
// returns the exit status, 0 or 1. Arguments must be valid UTF-8 ("arguments
// must be valid UTF-8"); "-h"/"--help", "--version" and "--api-contract"
// print on standard output; other words, or more than one argument, print
// "ilvo-mcp accepts no arguments; run `ilvo-mcp --help`" on standard error.
// No argument serves until standard input ends; a failure of the server is
// printed on standard error.
int mcp_main_exit_code_with_version(std::span<const char* const> arguments, std::string_view version);

}  // namespace ilvo::mcp
