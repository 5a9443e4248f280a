// The models runtime against llama-server, one run, same GGUF, threads,
// context and messages (greedy: the same tokens, checked), both measured by
// the same client over loopback:
//   - generated tokens/s of a streamed chat, from its first to its last
//     record (goal: at least 0.95 of llama-server's);
//   - median time to the first record of a 1-token chat on a loaded model
//     (goal: at most 1.1 of llama-server's time to its first chunk, its
//     prompt cache off).
//
// usage: bench_runtime [threads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "kit/sys/process.h"
#include "peers/llama.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Speed takes the best of these rounds, as other load on the machine can only slow a run down.
constexpr int rounds = 5;
// An odd count gives the median a true middle: index 10 of the 21 sorted times.
constexpr int first_record_runs = 21;
constexpr int gen_tokens = 128;
// Given to llama-server when it starts and to the runtime in each request as num_ctx, so both work
// with the same context size.
constexpr int context = 4096;
// The id is the lower-case file name without its extension. Change it together with model_file,
// because requests name the model by this id while the directory holds only the file.
const std::string model_id = "qwen2.5-1.5b-instruct-q4_k_m";
const std::string model_file = "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Turns a parse failure into an exception that quotes at most the first 200 bytes, so that a long
// bad response doesn't flood the error output.
kit::json::Value parse(std::string_view text) {
  auto v = kit::json::from_text<kit::json::Value>(text);
  if (!v) throw std::runtime_error("not JSON: " + std::string(text.substr(0, 200)));
  return *v;
}

// One streamed POST: when the first and last body lines arrived, and the
// lines themselves.
struct Streamed {
  // The times first and last are set only when a line is kept. With no lines they stay at the
  // clock's epoch, and differences with sent mean nothing.
  Clock::time_point sent, first, last;
  std::vector<std::string> lines;
};

// A plain blocking socket client used for both servers, so client overhead falls on both sides
// alike. It stamps times as bytes arrive and leaves the parsing of records to the caller, after
// the stream has ended.
Streamed post_streamed(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  // Connection: close asks the server to end the connection after the response, which is what ends
  // the receive loop below. Content-Length counts bytes, as body.size() does.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  Streamed out;
  // Taken after connecting, so the time to the first record leaves out the TCP handshake.
  out.sent = Clock::now();
  // A short write counts as failure. MSG_NOSIGNAL makes a closed peer an error here instead of a
  // SIGPIPE that would kill the bench.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("send");
  std::string buffer;
  bool in_body = false;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    // One stamp per receive: lines that arrive together share the same time, and parsing them
    // doesn't add to it.
    const auto now = Clock::now();
    buffer.append(chunk, static_cast<std::size_t>(n));
    // The header may come in several pieces, so bytes pile up until the blank line is found.
    // Whatever follows it in the buffer is already body and is kept.
    if (!in_body) {
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      buffer.erase(0, end + 4);
      in_body = true;
    }
    // Takes out whole lines only. A record cut off by the end of a receive stays in the buffer
    // until its newline arrives.
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // llama-server's events and chunk sizes; our records are whole lines.
      if (line.starts_with("data: ")) line.erase(0, 6);
      // A line made only of hex digits, such as 1a3, is a chunk size. A JSON record has braces and
      // quotes and so passes.
      if (line.empty() || line == "[DONE]" || line.find_first_not_of("0123456789abcdef") == std::string::npos) continue;
      if (out.lines.empty()) out.first = now;
      out.last = now;
      out.lines.push_back(std::move(line));
    }
  }
  ::close(fd);
  return out;
}

// The prompt is written by the JSON writer, which adds the quotes and escapes what needs it, so
// the prompt can hold quotes or newlines.
std::string messages(const std::string& prompt) {
  return R"([{"role":"user","content":)" + kit::json::to_compact(kit::json::Value(prompt)) + "}]";
}

struct Outcome {
  std::string text;
  // The count the server reports, not the number of records received.
  std::uint64_t tokens = 0;
  double tokens_per_second = 0;
  // From sending the request to the first kept line.
  Clock::duration first{};
};

// Sends one chat to the runtime and joins the text of its records. An error record throws, so a
// failed generation can't pass as a fast one.
Outcome ours(int port, const std::string& prompt, int n) {
  const auto s = post_streamed(port, "/api/chat",
                               R"({"model":")" + model_id + R"(","messages":)" + messages(prompt) +
                                   R"(,"options":{"num_predict":)" + std::to_string(n) + R"(,"num_ctx":)" +
                                   std::to_string(context) + "}}");
  Outcome o;
  for (const auto& line : s.lines) {
    auto v = parse(line);
    if (v.find("error")) throw std::runtime_error("runtime: " + line);
    o.text += v.find("message")->find("content")->as_string();
    if (v.find("eval_count")) o.tokens = v.find("eval_count")->as_number().u64();
  }
  // The final record carries no text: the generation ends at the record
  // before it.
  o.first = s.first - s.sent;
  return o;
}

// The counterpart of ours() for llama-server. The settings top_k 1 and temperature 0 make it
// greedy, and cache_prompt false makes it process the whole prompt on each request. The port is
// what follows the last colon of the URL.
Outcome theirs(const peers::LlamaServer& server, const std::string& prompt, int n) {
  const int port = std::stoi(server.url.substr(server.url.rfind(':') + 1));
  const auto s = post_streamed(port, "/v1/chat/completions",
                               R"({"messages":)" + messages(prompt) + R"(,"max_tokens":)" + std::to_string(n) +
                                   R"(,"temperature":0,"top_k":1,"cache_prompt":false,"stream":true,)"
                                   R"("stream_options":{"include_usage":true}})");
  Outcome o;
  for (const auto& line : s.lines) {
    auto v = parse(line);
    // The chunk that carries the usage has an empty choices list, and a delta may have no content
    // or a null one, so each is checked before its text is added.
    if (const auto* choices = v.find("choices"); choices && !choices->as_array().empty())
      if (const auto* c = choices->as_array()[0].find("delta")->find("content"); c && c->is_string())
        o.text += c->as_string();
    if (const auto* u = v.find("usage"); u && u->is_object())
      o.tokens = static_cast<std::uint64_t>(u->find("completion_tokens")->as_number().as_double());
  }
  o.first = s.first - s.sent;
  return o;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values; the input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs both servers side by side on one GGUF: set up, check that the answers agree, measure speed,
// measure the first record, clean up. The name is only the label on the printed lines.
void bench(const std::string& name, const std::filesystem::path& gguf, int threads) {
  const auto root = std::filesystem::temp_directory_path() / ("bench-runtime-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left behind.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "models");
  std::filesystem::create_directories(root / "data");
  // The link gives either GGUF the file name that belongs to model_id, without copying it.
  std::filesystem::create_symlink(gguf, root / "models" / model_file);

  auto server = peers::LlamaServer::start(gguf, threads, context);
  // Stdin carries the commands and stdout the announcements read below; the runtime's log output
  // is dropped.
  kit::sys::SpawnOptions spawn{.in = kit::sys::Stdio::pipe, .out = kit::sys::Stdio::pipe, .err = kit::sys::Stdio::null};
  // The data folder is moved under the temporary root so the user's own is not used, and the
  // thread count equals the one given to llama-server.
  spawn.env_set = {{"XDG_DATA_HOME", (root / "data").string()},
                   {"ILVO_MODELS_RUNTIME_THREADS", std::to_string(threads)}};
  auto runtime = kit::sys::Child::spawn(
      {ILVO_MODELS_PROGRAM, "--models-runtime", "--models-directory", (root / "models").string()}, spawn);
  if (!runtime) throw std::runtime_error("could not start the runtime");
  std::string buffer;
  auto line = kit::sys::read_line(runtime->stdout_fd(), buffer, Clock::now() + 30s);
  // Two checks: the read itself may fail, or it may succeed without giving a line.
  if (!line || !*line) throw std::runtime_error("no announcement");
  const auto address = parse(**line).find("address")->as_string();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  (void)runtime->write_stdin(R"({"action":"start","modelId":")" + model_id + "\"}\n");
  // Reads the two lines that follow the start command, waiting up to 60 seconds for each, before
  // the first chat is sent.
  for (int i = 0; i < 2; ++i) (void)kit::sys::read_line(runtime->stdout_fd(), buffer, Clock::now() + 60s);

  const std::string prompt = "Name three colours.";
  // Warm-up, and the same greedy tokens on both sides.
  const auto a = ours(port, prompt, gen_tokens);
  const auto b = theirs(server, prompt, gen_tokens);
  // Speeds are comparable only if both sides did the same work, so a difference in text or token
  // count stops the bench before anything is timed.
  if (a.text != b.text || a.tokens != b.tokens)
    throw std::runtime_error("the answers differ: " + std::to_string(a.tokens) + " and " + std::to_string(b.tokens) +
                             " tokens");

  double best_ours = 0, best_theirs = 0;
  for (int r = 0; r < rounds; ++r) {
    // The sides alternate within a round, so a slow spell of the machine is likely to touch both.
    for (int side = 0; side < 2; ++side) {
      const int port_used = side == 0 ? port : std::stoi(server.url.substr(server.url.rfind(':') + 1));
      const std::string path = side == 0 ? "/api/chat" : "/v1/chat/completions";
      // Same settings as in ours() and theirs(), but without the usage option: its extra chunk
      // would come after the last piece and move the end time. With 128 tokens, 127 pieces follow
      // the first, so one second between first and last gives 127 tok/s.
      const std::string body =
          side == 0
              ? R"({"model":")" + model_id + R"(","messages":)" + messages(prompt) + R"(,"options":{"num_predict":)" +
                    std::to_string(gen_tokens) + R"(,"num_ctx":)" + std::to_string(context) + "}}"
              : R"({"messages":)" + messages(prompt) + R"(,"max_tokens":)" + std::to_string(gen_tokens) +
                    R"(,"temperature":0,"top_k":1,"cache_prompt":false,"stream":true})";
      const auto s = post_streamed(port_used, path, body);
      // Pieces after the first, over the time they took.
      const double tps = static_cast<double>(gen_tokens - 1) / seconds(s.last - s.first);
      (side == 0 ? best_ours : best_theirs) = std::max(side == 0 ? best_ours : best_theirs, tps);
    }
  }

  // One-token chats, again in turn, in milliseconds. The warm-up and speed rounds came before, so
  // model loading is not in these times.
  std::vector<double> first_ours, first_theirs;
  for (int r = 0; r < first_record_runs; ++r) {
    first_ours.push_back(seconds(ours(port, prompt, 1).first) * 1000);
    first_theirs.push_back(seconds(theirs(server, prompt, 1).first) * 1000);
  }
  const double m_ours = median(first_ours), m_theirs = median(first_theirs);
  std::printf("%-7s generate %d tok: runtime %8.1f tok/s, llama-server %8.1f tok/s, ratio %.2f (goal >= 0.95)\n",
              name.c_str(), gen_tokens, best_ours, best_theirs, best_ours / best_theirs);
  std::printf(
      "%-7s first record of a 1-token chat (median of %d): runtime %.2f ms, llama-server %.2f ms, ratio %.2f "
      "(goal <= 1.1)\n",
      name.c_str(), first_record_runs, m_ours, m_theirs, m_ours / m_theirs);

  // The runtime is sent no signal: the end of its stdin is its cue to leave, so this has to come
  // before the wait.
  runtime->close_stdin();
  (void)runtime->wait();
  // Done once the runtime has ended and no longer uses the directory. The model is a symlink, and
  // remove_all deletes the link, not the GGUF behind it.
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  // Failures in either bench arrive here as exceptions and give exit status 1; a failure with the
  // tiny model also skips the larger one.
  try {
    std::printf("threads %d, context %d, best of %d rounds for speed\n", threads, context, rounds);
    bench("tiny", peers::tiny_gguf("qwen25-tools"), threads);
    bench("larger", peers::larger_tiny_gguf(), threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}
