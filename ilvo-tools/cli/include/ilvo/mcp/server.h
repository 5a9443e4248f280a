// The stdio server of ilvo-mcp: newline-delimited JSON-RPC 2.0 from one MCP
// client on standard input, one compact JSON line per answer on standard
// output.
//
// The reading thread frames lines (at most 16 MiB each, counting the line
// feed), checks each envelope, answers `initialize`, `ping`, `tools/list` and
// `server/discover` itself and hands every `tools/call` to a worker thread
// (at most max_call_threads; past them a call waits its turn), so slow tool
// calls never hold up the rest. Calls in flight are
// registered by request id so that `notifications/cancelled` can suppress
// their replies. At the end of input every call in flight is cancelled and
// the loop returns at once, without waiting for the workers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ilvo/mcp/runtime_gate.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// The largest line accepted, line feed included: 16 MiB.
inline constexpr std::size_t max_message_bytes = std::size_t{16} << 20;
// Standard input is read in chunks of this size.
inline constexpr std::size_t read_buffer_bytes = 8192;
// Tool calls run on at most this many threads at once; further calls wait
// their turn.
inline constexpr std::size_t max_call_threads = 32;

// What a worker hands the dispatch of one `tools/call`.
struct ToolCallContext {
  const kit::json::Object& params;   // the request's params (an object)
  bool stateless;                    // the request's generation (metadata.h)
  std::string_view version;          // the program's version text
  const RuntimeGate& gate;           // shared by all workers
  const client::IlvoClient& client;  // the worker's own copy
};

// A tool result whose biggest part is ready text: `result` holds the string
// `marker` where the JSON text `json` stands and `text_marker` where the
// same text stands as a JSON string; the writer splices both in (output.h).
// Results without such a part leave `json` empty.
struct ToolResult {
  kit::json::Value result;
  std::string marker, text_marker, json;

  ToolResult(kit::json::Value v) : result(std::move(v)) {}  // NOLINT: a plain result converts
  ToolResult(kit::json::Value v, std::string marker, std::string text_marker, std::string json)
      : result(std::move(v)), marker(std::move(marker)), text_marker(std::move(text_marker)), json(std::move(json)) {}
};

// A tool result, or a JSON-RPC error message without id (the worker
// appends the request id).
using ToolCallOutcome = std::expected<ToolResult, kit::json::Value>;

// Carries out `tools/call` requests; called on worker threads, several at
// once.
class ToolDispatch {
 public:
  virtual ~ToolDispatch() = default;
  virtual ToolCallOutcome call_tool(const ToolCallContext& call) const = 0;
};

// The dispatch that ilvo-mcp serves with.
std::shared_ptr<const ToolDispatch> default_tool_dispatch();

// Where the server reads and writes.
struct ServeIo {
  int in = 0;
  int out = 1;
  bool owns_out = false;  // close `out` once the server and its last worker are done
  int err = 2;
};

struct ServeOptions {
  ServeIo io;
  // Called by each worker as its last step, once its reply was written or
  // suppressed, its id released and its end noted for reaping. For
  // observers such as tests.
  std::function<void()> on_worker_exit;
};

// The server loop. Success at the end of input; otherwise the fatal fault:
// "Could not read MCP stdin: " and the cause, or the text of a failed write
// by the reading thread.
std::expected<void, std::string> serve(const client::IlvoClient& client, std::string_view version,
                                       std::shared_ptr<const ToolDispatch> tools,
                                       std::shared_ptr<const RuntimeGate> gate, const ServeOptions& options = {});

// `serve` on standard input and output with the default dispatch and the
// browser's runtime gate (built once, from a copy of `client`).
std::expected<void, std::string> serve_stdio(const client::IlvoClient& client, std::string_view version);

}  // namespace ilvo::mcp
