// bench_tokenizer TOKENIZER_JSON DOCS_JSONL: load time (best of 3) and the
// time to encode every document once, one after another on one thread
// (best of 3), with a digest of all ids so a peer's output can be compared.
// Prints one JSON object. Driven by compare.js.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "tarnel/runner/tokenizer.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_tokenizer TOKENIZER_JSON DOCS_JSONL\n";
    return 64;
  }
  using tarnel::runner::tokenizer::Tokenizer;
  std::vector<std::string> docs;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) docs.push_back(*kit::json::from_text<std::string>(line));

  double load = 1e9;
  std::optional<Tokenizer> t;
  for (int i = 0; i < 3; ++i) {
    t.reset();
    const auto start = std::chrono::steady_clock::now();
    auto loaded = Tokenizer::from_file(argv[1]);
    load = std::min(load, seconds_since(start));
    if (!loaded) {
      std::cerr << loaded.error() << "\n";
      return 1;
    }
    t.emplace(std::move(*loaded));
  }

  double encode = 1e9;
  std::uint64_t digest = 0, tokens = 0, bytes = 0;
  for (int pass = 0; pass < 3; ++pass) {
    std::uint64_t h = 1469598103934665603ull;
    tokens = bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& d : docs) {
      auto e = t->encode(d);
      if (!e) {
        std::cerr << e.error() << "\n";
        return 1;
      }
      for (std::uint32_t id : e->ids) h = (h ^ id) * 1099511628211ull;
      tokens += e->ids.size();
      bytes += d.size();
    }
    encode = std::min(encode, seconds_since(start));
    digest = h;
  }
  std::cout << "{\"load_s\":" << load << ",\"encode_s\":" << encode << ",\"bytes\":" << bytes
            << ",\"tokens\":" << tokens << ",\"digest\":\"" << digest << "\"}\n";
  return 0;
}
