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
#include <random>
#include <string>
#include <vector>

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

// Added tokens are found in one pass over the text: for one text, tokens
// 16x longer, or 16x as many of them nested, cost about the same, where a
// walk from every position costs the text times the longest token.
TEST(TokenizerGrowth, AddedTokenMatchingCostsTheTextNotTheTokens) {
  const auto document = [](const std::string& normalizer, const std::vector<std::string>& tokens, bool normalized) {
    std::string list;
    for (const std::string& t : tokens)
      list += (list.empty() ? "" : ", ") + std::string(R"({"id": 0, "content": ")") + t +
              R"(", "single_word": false, "lstrip": false, "rstrip": false, "normalized": )" +
              (normalized ? "true" : "false") + R"(, "special": false})";
    return "{" + normalizer + R"("added_tokens": [)" + list +
           R"(], "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "b": 2}, "unk_token": "<unk>"}})";
  };
  const auto one_long = [](std::size_t n) { return std::vector<std::string>{std::string(n, 'a') + "b"}; };
  const auto nested = [](std::size_t n) {
    std::vector<std::string> tokens;
    for (std::size_t k = 1; k <= n; ++k) tokens.push_back(std::string(k, 'a') + "b");
    return tokens;
  };
  struct Case {
    const char* name;
    std::string small, large;  // documents whose tokens differ 16x
    std::string text;
  };
  constexpr std::size_t text_size = 64 << 10;
  std::string run_of_a(text_size, 'a'), run_of_upper(text_size, 'A'), runs;
  run_of_a.insert(text_size / 2, std::string(1024, 'a') + "b");
  run_of_upper.insert(text_size / 2, std::string(1024, 'A') + "B");
  while (runs.size() < text_size) runs += std::string(8191, 'a') + "b";
  const std::string lowercase = R"("normalizer": {"type": "Lowercase"}, )";
  const Case cases[] = {
      {"one long token", document("", one_long(64), false), document("", one_long(1024), false), run_of_a},
      {"nested tokens", document("", nested(64), false), document("", nested(1024), false), runs},
      {"one long token, normalised under Lowercase", document(lowercase, one_long(64), true),
       document(lowercase, one_long(1024), true), run_of_upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = Tokenizer::from_json(c.small);
    auto large = Tokenizer::from_json(c.large);
    ASSERT_TRUE(small) << small.error();
    ASSERT_TRUE(large) << large.error();
    const Cost a = encode_cost(*small, c.text);
    const Cost b = encode_cost(*large, c.text);
    EXPECT_GT(b.tokens, 0u);
    EXPECT_LE(b.cpu, 4.0 * std::max(a.cpu, 1e-4)) << "CPU " << a.cpu << " then " << b.cpu << " s";
  }
}

// Unigram's best path walks a prefix tree of the pieces from each
// character: one long piece in the vocabulary that the text never holds
// costs nothing, where looking up every substring up to the longest
// piece's length costs the text times that length (and more, hashing each).
TEST(TokenizerGrowth, UnigramCostsTheTextNotItsLongestPiece) {
  const auto document = [](std::size_t longest) {
    std::string vocab = R"(["<unk>", 0.0])";
    for (char c = 'a'; c <= 'h'; ++c)
      vocab += ", [\"" + std::string(1, c) + "\", -" + std::to_string(c - 'a' + 2) + "]";
    vocab += R"(, ["ab", -3.5], ["cde", -4.25], ["fgh", -5.0], [")" + std::string(longest, 'x') + R"(", -9.0])";
    return R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [)" + vocab + "]}}";
  };
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 2048; ++i) text += static_cast<char>('a' + random() % 8);
  auto small = Tokenizer::from_json(document(128));
  auto large = Tokenizer::from_json(document(2048));
  ASSERT_TRUE(small) << small.error();
  ASSERT_TRUE(large) << large.error();
  const Cost a = encode_cost(*small, text);
  const Cost b = encode_cost(*large, text);
  EXPECT_GT(b.tokens, 0u);
  EXPECT_LE(b.cpu, 4.0 * std::max(a.cpu, 1e-4)) << "CPU " << a.cpu << " then " << b.cpu << " s";
}

// The BPE word cache keeps the pieces that repeat, words, not whole texts:
// through a file without a pre-tokenizer each text is one piece, and
// encoding 4x as many distinct texts leaves no more memory held.
TEST(TokenizerGrowth, TheWordCacheHoldsNoMoreForMoreDistinctTexts) {
  const std::string model =
      R"("model": {"type": "BPE", "unk_token": "<unk>", "vocab": {"<unk>": 0, "a": 1, "b": 2, "c": 3, "d": 4, "e": 5,
          "f": 6, "g": 7, "h": 8, "\u2581": 9, "ab": 10, "cd": 11, "abcd": 12, "\u2581a": 13},
          "merges": ["a b", "c d", "ab cd", "\u2581 a"]})";
  struct Case {
    const char* name;
    std::string document;
    const char* letters;  // the texts are random strings of these
  };
  const Case cases[] = {
      {"letters", "{" + model + "}", "abcdefgh"},
      {"prose, spaces replaced",
       "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"\\u2581\"}, " +
           model + "}",
       "abcdefgh   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.document);
    ASSERT_TRUE(t) << t.error();
    std::mt19937 random(11);
    const std::string letters = c.letters;
    // The heap still held after encoding `count` more distinct texts.
    const auto held_after = [&](int count) {
      const std::size_t before = test_support::counted_heap::live();
      for (int i = 0; i < count; ++i) {
        std::string text(4096, ' ');
        for (char& ch : text) ch = letters[random() % letters.size()];
        auto e = t->encode(text);
        EXPECT_TRUE(e) << e.error();
      }
      return test_support::counted_heap::live() - before;
    };
    const std::size_t a = held_after(32);
    const std::size_t b = held_after(128);
    EXPECT_LE(b, a + (std::size_t{64} << 10)) << "held " << a << " then " << b << " more bytes";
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
