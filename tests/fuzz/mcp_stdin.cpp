// ilvo-mcp's server loop over standard input, with a stand-in tool dispatch
// (no browser). The input is the whole of standard input. Properties: every
// line written is one JSON-RPC 2.0 object; no request id is answered more
// often than requests carried it; the loop ends without error at the end of
// input, and closes its output once its last worker is done; its worker
// threads (detached, kept for reuse) all end soon after.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "ilvo/client/client.h"
#include "ilvo/mcp/protocol.h"
#include "ilvo/mcp/runtime_gate.h"
#include "ilvo/mcp/server.h"
#include "kit/json/json.h"
#include "lines.h"
#include "memfd.h"

namespace {

using namespace ilvo::mcp;

// "echo" answers its arguments, "fail" an invalid-params error, "throw"
// throws; the server's own checks come first.
class Dispatch final : public ToolDispatch {
 public:
  ToolCallOutcome call_tool(const ToolCallContext& call) const override {
    const auto* name = call.params.find("name");
    const std::string_view tool = name && name->is_string() ? std::string_view(name->as_string()) : "";
    if (tool == "fail") return std::unexpected(jsonrpc_error(invalid_params_code, "no such thing"));
    if (tool == "throw") throw std::runtime_error("tool failed");
    kit::json::Object result;
    const auto* arguments = call.params.find("arguments");
    result.insert_or_assign("arguments", arguments ? *arguments : kit::json::Value());
    return kit::json::Value(std::move(result));
  }
};

// Request keys by how many input lines carry them, counted loosely: any line
// that parses (as the server reads it) as an object with an id.
std::map<std::string, int> requests_by_key(std::string_view input) {
  std::map<std::string, int> out;
  fuzz::for_each_line(input, [&](std::string_view line) {
    kit::json::Value value;
    kit::json::Error error;
    if (!kit::json::parse(line, value, error, kit::json::kMaxDepth, kit::json::OutOfRange::infinity)) return;
    const auto* object = value.if_object();
    const auto* id = object ? object->find("id") : nullptr;
    if (auto key = id ? request_key(*id) : std::nullopt) ++out[*key];
  });
  return out;
}

// The threads of this process now.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)once;
  static const auto tools = std::make_shared<const Dispatch>();
  static const auto gate = std::make_shared<const RuntimeGate>([] { return std::expected<void, std::string>(); });
  static const ilvo::client::IlvoClient client("http://127.0.0.1:9/v1");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int threads_before = thread_count();
  fuzz::MemFile in(input);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::string written;
  std::thread reader([&written, fd = out[0]] {
    char buffer[65536];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  ServeOptions options;
  options.io = ServeIo{.in = in.fd(), .out = out[1], .owns_out = true, .err = -1};
  const auto served = serve(client, "9.9.9", tools, gate, options);
  reader.join();  // the output closes once the loop and its last worker are done
  FUZZ_CHECK(served.has_value(), served.error());
  // Idle workers end once the loop has (the deadline only ends a hang);
  // waiting for them also keeps the leak check from seeing their shared
  // queue while they exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  FUZZ_CHECK(thread_count() <= threads_before, "a worker thread outlived the loop");

  const auto carried = requests_by_key(input);
  std::map<std::string, int> answered;
  fuzz::for_each_reply(written, [&](std::string_view line, const kit::json::Object& reply) {
    const auto* version = reply.find("jsonrpc");
    FUZZ_CHECK(version && version->is_string() && version->as_string() == "2.0", line);
    // An invalid request is refused with its id as sent, whatever it is;
    // only valid ids are counted.
    const auto* id = reply.find("id");
    const auto key = id ? request_key(*id) : std::nullopt;
    if (!key) return;
    const auto it = carried.find(*key);
    FUZZ_CHECK(++answered[*key] <= (it == carried.end() ? 0 : it->second), line);
  });
  return 0;
}
