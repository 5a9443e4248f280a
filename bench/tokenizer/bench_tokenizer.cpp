// bench_tokenizer TOKENIZER_JSON DOCS_JSONL [PASSES]: load time (best of 3)
// and the time to encode every document once, one after another on one
// thread (best of PASSES, 3 unless given), with a digest of all ids so a
// peer's output can be compared, and the resident memory before the first
// encode and at its peak while encoding. Prints one JSON object. Driven by
// compare.js, growth.js and costs.js.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "tarnel/runner/tokenizer.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), 0 if missing.
std::uint64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: bench_tokenizer TOKENIZER_JSON DOCS_JSONL [PASSES]\n";
    return 64;
  }
  const int passes = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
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

  // The peak from here on is the encoding's: reading the documents is not.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t rss_before = status_kb("VmRSS");
  double encode = 1e9;
  std::uint64_t digest = 0, tokens = 0, bytes = 0;
  for (int pass = 0; pass < passes; ++pass) {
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
            << ",\"tokens\":" << tokens << ",\"digest\":\"" << digest << "\",\"rss_before_kb\":" << rss_before
            << ",\"rss_peak_kb\":" << status_kb("VmHWM") << "}\n";
  return 0;
}
