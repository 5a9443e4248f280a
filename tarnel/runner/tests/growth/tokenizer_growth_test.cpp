// Growth of the tokenizer's cost with the text, on inputs whose cost was
// once quadratic: a Replace normaliser matching every byte, and added tokens
// stripping long runs of white space. For 16x the text, the peak heap during
// an encode and its CPU time must grow about 16x, compared within one run.
// The step is wide so that a size that fits the caches against one that
// does not, on a machine whose other programs share them, stays apart from
// a quadratic cost. Its own program, since it counts the heap, and run alone
// so that the rest of the suite does not take the memory bandwidth.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tarnel/runner/tokenizer.h"
#include "test_support/counted_heap.h"
#include "test_support/thread_cpu.h"

namespace tarnel::runner::tokenizer {
namespace {

struct Cost {
  double cpu = 1e9;      // best of the runs
  std::size_t peak = 0;  // heap above what was live before the encode
  std::size_t tokens = 0;
};

Cost encode_cost(const Tokenizer& t, const std::string& text) {
  Cost c;
  // Memory once taken stays in the heap (see main), so CPU time is the
  // tokenizer's work, not the kernel's handing out of fresh pages.
  for (int run = 0; run < 5; ++run) {
    const std::size_t base = test_support::counted_heap::start_peak();
    const double start = test_support::thread_cpu_seconds();
    auto e = t.encode(text);
    c.cpu = std::min(c.cpu, test_support::thread_cpu_seconds() - start);
    c.peak = test_support::counted_heap::peak() - base;
    EXPECT_TRUE(e) << e.error();
    if (e) c.tokens = e->ids.size();
  }
  return c;
}

std::string added_token(const char* content, const char* flags) {
  return std::string(R"({"id": 0, "content": ")") + content +
         R"(", "single_word": false, "normalized": false, "special": false, )" + flags + "}";
}

TEST(TokenizerGrowth, CostGrowsLinearlyWithTheText) {
  const std::string model =
      R"("model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "\u2581": 2}, "unk_token": "<unk>"})";
  struct Case {
    const char* name;
    std::string document;
    std::string unit;  // the text is this, repeated
  };
  const Case cases[] = {
      {"replace of every space",
       "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"\\u2581\"}, " +
           model + "}",
       " "},
      {"replace in prose",
       "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"\\u2581\"}, "
       "\"pre_tokenizer\": {\"type\": \"WhitespaceSplit\"}, " +
           model + "}",
       "the quick brown fox jumps over a lazy dog "},
      {"right strip of newlines",
       "{\"added_tokens\": [" + added_token("\\n", R"("lstrip": false, "rstrip": true)") + "], " + model + "}", "\n"},
      {"left strip of newlines",
       "{\"added_tokens\": [" + added_token("\\n", R"("lstrip": true, "rstrip": false)") + "], " + model + "}", "\n"},
      {"both strips, offsets trimmed",
       "{\"added_tokens\": [" + added_token("\\n", R"("lstrip": true, "rstrip": true)") +
           "], \"post_processor\": {\"type\": \"ByteLevel\", \"add_prefix_space\": true, \"trim_offsets\": true}, " +
           model + "}",
       " \n"},
  };
  constexpr std::size_t small = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.document);
    ASSERT_TRUE(t) << t.error();
    std::string text_small, text_large;
    while (text_small.size() < small) text_small += c.unit;
    for (int k = 0; k < 16; ++k) text_large += text_small;
    (void)encode_cost(*t, text_large);  // the heap grows to its peak once
    const Cost a = encode_cost(*t, text_small);
    const Cost b = encode_cost(*t, text_large);
    EXPECT_GT(b.tokens, 0u);
    // The output itself is linear, so is the heap; CPU time grows more
    // where the large text leaves the caches (about 25x on an idle machine,
    // up to 70x with three memory-bound programs per core), never by the
    // 256x of a quadratic cost.
    EXPECT_LE(static_cast<double>(b.peak), 20.0 * static_cast<double>(a.peak))
        << "peak heap " << a.peak << " then " << b.peak << " bytes";
    EXPECT_LE(b.cpu, 128.0 * std::max(a.cpu, 2e-5)) << "CPU " << a.cpu << " then " << b.cpu << " s";
  }
}

}  // namespace
}  // namespace tarnel::runner::tokenizer

int main(int argc, char** argv) {
  // A quadratic heap on the large text would take tens of gigabytes.
  test_support::counted_heap::keep_heap(std::size_t{2} << 30);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
