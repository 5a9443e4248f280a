// llama.cpp's own programs as peers of the local engine: the tiny GGUF
// generator, and llama-server on a loopback port as an oracle. The bundle's
// sources and programs live in the setup cache (LLAMA_SRC_DIR, LLAMA_BIN_DIR).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/http/client.h"
#include "kit/sys/process.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace peers {

// Where generated GGUF files are kept between test processes (the build tree).
inline std::filesystem::path gguf_dir() {
  const char* dir = std::getenv("ILVO_TINY_GGUF_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "ilvo-tiny-gguf";
}

// A random-weight qwen2 GGUF made by tests/peers/make_tiny_gguf.py, made once
// per name and reused; `args` choose its template and size.
inline std::filesystem::path tiny_gguf(const std::string& name, const std::vector<std::string>& args = {}) {
  const auto out = gguf_dir() / (name + ".gguf");
  if (std::filesystem::exists(out)) return out;
  std::filesystem::create_directories(out.parent_path());
  std::vector<std::string> argv = {"/usr/bin/python3", MAKE_TINY_GGUF, "--llama-src",
                                   LLAMA_SRC_DIR,      "--out",        out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = test_support::run_process(argv);
  if (r.status != 0) throw std::runtime_error("make_tiny_gguf.py failed: " + r.err);
  return out;
}

// A tiny GGUF for each vocabulary the local-model catalog names, with its
// family's chat template: Qwen2.5's (the bundle's qwen2 vocabulary), the
// bundle's qwen35 vocabulary under the Qwen3.5 template, and Qwen3's own
// tokenizer under both the Qwen3 and the Qwen3.5 templates.
struct CatalogVocabulary {
  std::string name;
  std::filesystem::path file;
};
inline std::vector<CatalogVocabulary> catalog_vocabularies() {
  const auto qwen3 = [](const std::string& name, const std::string& chat_template) {
    return tiny_gguf(name,
                     {"--vocab", "qwen3", "--qwen3-tokenizer", QWEN3_TOKENIZER_JSON, "--template", chat_template});
  };
  return {
      {"qwen2.5", tiny_gguf("qwen25-tools")},
      {"qwen35", tiny_gguf("qwen35-vocab", {"--vocab", "qwen35", "--template", "Qwen3.5-4B.jinja"})},
      {"qwen3", qwen3("qwen3-vocab", "Qwen-Qwen3-0.6B.jinja")},
      {"qwen3 under qwen3.5", qwen3("qwen3-vocab-qwen35-template", "Qwen3.5-4B.jinja")},
  };
}

// The larger random-weight GGUF the engine and runtime benchmarks share: one
// file name, one shape, so both measure the same model.
inline std::filesystem::path larger_tiny_gguf() {
  return tiny_gguf("qwen25-larger",
                   {"--embd", "512", "--layers", "8", "--ff", "1536", "--heads", "8", "--kv-heads", "4"});
}

// A whole Skerrow model directory on the tiny GGUF: the 151,925-entry
// vocabulary (Qwen3 plus 256 decision tokens), tokenizer, serving contract,
// template, licence, notice, and row.json, the catalog row pinning them.
inline std::filesystem::path tiny_skerrow_dir() {
  const auto dir = gguf_dir() / "skerrow";
  if (std::filesystem::exists(dir / "row.json")) return dir;
  std::filesystem::create_directories(dir);
  const std::vector<std::string> argv = {
      "/usr/bin/python3",  MAKE_TINY_GGUF, "--llama-src",
      LLAMA_SRC_DIR,       "--out",        (dir / "skerrow-v3.1-0.6b-F16.gguf").string(),
      "--skerrow-dir",     dir.string(),   "--qwen3-tokenizer",
      QWEN3_TOKENIZER_JSON};
  const auto r = test_support::run_process(argv);
  if (r.status != 0) throw std::runtime_error("make_tiny_gguf.py failed: " + r.err);
  return dir;
}

inline std::string llama_bin(const std::string& program) { return std::string(LLAMA_BIN_DIR) + "/" + program; }

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// llama-server on a loopback port, killed when this goes away.
class LlamaServer {
 public:
  static LlamaServer start(const std::filesystem::path& model, int threads, int context,
                           std::vector<std::string> extra = {}) {
    const int port = free_loopback_port();
    std::vector<std::string> argv = {llama_bin("llama-server"),
                                     "-m",
                                     model.string(),
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "-t",
                                     std::to_string(threads),
                                     "-tb",
                                     std::to_string(threads),
                                     "-c",
                                     std::to_string(context),
                                     "-np",
                                     "1",
                                     "--jinja",
                                     "--no-warmup"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = kit::sys::Child::spawn(
        argv, {.in = kit::sys::Stdio::null, .out = kit::sys::Stdio::null, .err = kit::sys::Stdio::null});
    if (!child) throw std::runtime_error("could not start llama-server");
    LlamaServer server(std::move(*child), "http://127.0.0.1:" + std::to_string(port));
    // Loading takes as long as the machine makes it: asked until ready.
    const bool ready = test_support::eventually(
        [&] {
          auto r = kit::http::Client::send({.url = server.url + "/health", .timeout = test_support::kEventualDeadline});
          return r && r->head.status == 200;
        },
        2 * test_support::kEventualDeadline);
    if (ready) return server;
    throw std::runtime_error("llama-server did not become ready");
  }

  // POSTs a JSON body and returns the reply body.
  std::string post(const std::string& path, const std::string& body) const {
    auto r = kit::http::Client::send({.method = "POST",
                                      .url = url + path,
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = body,
                                      .timeout = std::chrono::seconds(300),
                                      .body_limit = 64u << 20});
    if (!r) throw std::runtime_error("llama-server request failed: " + r.error().to_string());
    if (r->head.status != 200) throw std::runtime_error("llama-server answered " + r->body);
    return r->body;
  }

  std::string url;

 private:
  LlamaServer(kit::sys::Child child, std::string u) : url(std::move(u)), child_(std::move(child)) {}
  kit::sys::Child child_;
};

}  // namespace peers
