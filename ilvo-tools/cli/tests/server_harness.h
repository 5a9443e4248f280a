// Runs the MCP server loop in this process over pipes: the test writes
// protocol lines, reads replies line by line, and ends the input. A scripted
// tool dispatch stands in for the tool handlers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ilvo/client/client.h"
#include "ilvo/mcp/server.h"
#include "kit/json/json.h"
#include "kit/sync/sync.h"

namespace ilvo::mcp::test {

// Reads a test's line or a reply as the program reads its input: a number
// past the double range is valid JSON.
inline kit::json::Value json(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e, kit::json::kMaxDepth, kit::json::OutOfRange::infinity))
    throw std::runtime_error("bad test JSON: " + e.to_string());
  return v;
}

// The next line read from `fd` through `buffer` (what was read past it
// stays there), without its line feed; at the end of output, what is left.
inline std::string next_line_of(int fd, std::string& buffer) {
  for (;;) {
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(buffer, {});
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Tool calls by `params.name`:
//   "echo"   answers at once with {"arguments":...,"stateless":...}
//   "block"  reports `params.arguments.tag` on `started`, then waits until
//            the test releases that tag, then answers like "echo"
//   "fail"   answers the JSON-RPC error -32602 "no such thing"
//   "throw"  throws
class ScriptedDispatch final : public ToolDispatch {
 public:
  ToolCallOutcome call_tool(const ToolCallContext& call) const override {
    const std::string name = call.params.find("name")->as_string();
    const kit::json::Value* arguments = call.params.find("arguments");
    if (name == "block") {
      const std::string tag = arguments->find("tag")->as_string();
      started.send(tag);
      gate_for(tag).receive();
    }
    if (name == "fail")
      return std::unexpected(json(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"no such thing"}})"));
    if (name == "throw") throw std::runtime_error("tool failed");
    kit::json::Object result;
    result.insert_or_assign("arguments", arguments ? *arguments : kit::json::Value());
    result.insert_or_assign("stateless", kit::json::Value(call.stateless));
    return kit::json::Value(std::move(result));
  }

  void release(const std::string& tag) const { gate_for(tag).send(true); }

  mutable kit::sync::Channel<std::string> started;

 private:
  kit::sync::Channel<bool>& gate_for(const std::string& tag) const {
    std::lock_guard l(m_);
    return gates_[tag];
  }
  mutable std::mutex m_;
  mutable std::map<std::string, kit::sync::Channel<bool>> gates_;
};

class ServerHarness {
 public:
  explicit ServerHarness(std::shared_ptr<const RuntimeGate> gate = nullptr) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a server that stopped reading fails instead
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    in_ = in[1];
    out_ = out[0];
    err_read_ = err[0];
    err_write_ = err[1];
    if (!gate) gate = std::make_shared<const RuntimeGate>([] { return std::expected<void, std::string>(); });
    ServeOptions options{.io = {.in = in[0], .out = out[1], .owns_out = true, .err = err[1]},
                         .on_worker_exit = [exited = exited] { exited->send(true); }};
    server_ = std::jthread([this, in_read = in[0], options, gate] {
      result_ = serve(client::IlvoClient("http://127.0.0.1:9/v1"), "9.9.9", tools, gate, options);
      ::close(in_read);
    });
  }

  ~ServerHarness() {
    if (in_ >= 0) ::close(in_);
    if (server_.joinable()) server_.join();
    if (out_ >= 0) ::close(out_);
    ::close(err_read_);
    if (err_write_ >= 0) ::close(err_write_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("the server stopped reading");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_line(std::string_view line) {
    send(line);
    send("\n");
  }

  // The next reply line, without its line feed ("" at the end of output).
  std::string next_line() { return next_line_of(out_, read_); }

  // Closes our end of the output, so that the server's writes fail.
  void close_output() {
    ::close(out_);
    out_ = -1;
  }

  // Ends the input and waits for the server loop to return.
  std::expected<void, std::string> end_input() {
    ::close(in_);
    in_ = -1;
    server_.join();
    return result_;
  }

  // The rest of the output, to its end: once every worker has let go of it.
  std::string rest() {
    std::string all = std::exchange(read_, {});
    char buffer[65536];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

  // What was written on the error stream; call after `rest`.
  std::string errors() {
    ::close(err_write_);
    err_write_ = -1;
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_read_, buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

  std::shared_ptr<ScriptedDispatch> tools = std::make_shared<ScriptedDispatch>();
  // One value per worker that ended (shared: a worker may outlive a failed test).
  std::shared_ptr<kit::sync::Channel<bool>> exited = std::make_shared<kit::sync::Channel<bool>>();

 private:
  int in_ = -1, out_ = -1, err_read_ = -1, err_write_ = -1;
  std::string read_;  // output read past the last line returned
  std::expected<void, std::string> result_;
  std::jthread server_;
};

// The protocol lines that open a legacy session and a stateless request's
// metadata.
inline constexpr std::string_view initialize_line =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline constexpr std::string_view stateless_meta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

}  // namespace ilvo::mcp::test
