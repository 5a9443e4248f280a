// bench_outside_text TOKENIZER_JSON: the time (best of 3) to clean a page
// of 16, 64 and 256 KiB of every added-token text of the tokenizer, as the
// decision layouts do (`blank_out`) and as the local engine does
// (`VocabularyLiteral`), one JSON line per size, so the growth with the text
// shows; a tokenizer with thousands of added texts (Gemma 3's) shows that
// their number does not multiply it.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "brask/local/literal.h"
#include "kit/json/writer.h"
#include "tarnel/decision/layout.h"
#include "tarnel/runner/tokenizer.h"

namespace {

template <class F>
double best_seconds(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_outside_text TOKENIZER_JSON\n";
    return 64;
  }
  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_file(argv[1]);
  if (!tokenizer) {
    std::cerr << tokenizer.error() << "\n";
    return 1;
  }
  std::vector<std::string> texts = tokenizer->added_texts();
  std::ranges::stable_sort(texts, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const brask::local::VocabularyLiteral literal(texts);
  for (const std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{256} << 10}) {
    std::string page;
    while (page.size() < size) page += "<p>Some <b>page</b> text, [a] <unused1 x\n ";
    std::size_t out = 0;
    const double blank = best_seconds([&] { out += tarnel::decision::layout::blank_out(page, texts).size(); });
    const double engine = best_seconds([&] { out += literal.text(page).size(); });
    kit::json::Object line;
    line.insert_or_assign("texts", texts.size());
    line.insert_or_assign("bytes", page.size());
    line.insert_or_assign("blank_out_s", blank);
    line.insert_or_assign("vocabulary_literal_s", engine);
    line.insert_or_assign("out_bytes", out);
    std::cout << kit::json::to_compact(kit::json::Value(std::move(line))) << "\n";
  }
  return 0;
}
