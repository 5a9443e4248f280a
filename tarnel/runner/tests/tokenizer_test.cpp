#include "tarnel/runner/tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "kit/json/json.h"
#include "tool/json_line.h"

namespace tarnel::runner::tokenizer {
namespace {

const std::filesystem::path data = std::filesystem::path(TARNEL_RUNNER_TEST_DATA) / "tokenizers";

struct Expected {
  std::string file;
  std::string text;
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<std::size_t>> offsets;
};

// A text of a recorded case: the line the tokenizer tool reads, and the
// reference's encoding of it.
struct RuleText {
  std::string line;
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<std::size_t>> offsets;
};
struct RuleCase {
  std::string name;
  kit::json::Value tokenizer;
  bool refused = false;
  std::vector<RuleText> texts;
};

}  // namespace
}  // namespace tarnel::runner::tokenizer

template <>
inline constexpr auto kit::json::record<tarnel::runner::tokenizer::RuleText> =
    kit::json::Record{"RuleText", field("line", &tarnel::runner::tokenizer::RuleText::line),
                      field("ids", &tarnel::runner::tokenizer::RuleText::ids),
                      field("offsets", &tarnel::runner::tokenizer::RuleText::offsets)};
template <>
inline constexpr auto kit::json::record<tarnel::runner::tokenizer::RuleCase> =
    kit::json::Record{"RuleCase", field("name", &tarnel::runner::tokenizer::RuleCase::name),
                      field("tokenizer", &tarnel::runner::tokenizer::RuleCase::tokenizer),
                      field("refused", &tarnel::runner::tokenizer::RuleCase::refused),
                      field("texts", &tarnel::runner::tokenizer::RuleCase::texts)};

template <>
inline constexpr auto kit::json::record<tarnel::runner::tokenizer::Expected> = kit::json::Record{
    "Expected", field("file", &tarnel::runner::tokenizer::Expected::file),
    field("text", &tarnel::runner::tokenizer::Expected::text), field("ids", &tarnel::runner::tokenizer::Expected::ids),
    field("offsets", &tarnel::runner::tokenizer::Expected::offsets)};

namespace tarnel::runner::tokenizer {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Named for this process: the same test may run at the same time in another
// build or checkout on this machine, which shares the folder.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  auto p = std::filesystem::temp_directory_path() / ("tarnel-tokenizer-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Small hand-made files cover the options the real files leave out; the
// expectations come from the reference library (tests/data/tokenizers/make.js).
TEST(Tokenizer, AgreesWithTheReferenceOnHandMadeFiles) {
  auto cases = kit::json::from_text<std::vector<Expected>>(read(data / "expectations.json"));
  ASSERT_TRUE(cases) << cases.error().to_string();
  std::map<std::string, Tokenizer> loaded;
  for (const Expected& c : *cases) {
    SCOPED_TRACE(c.file + ": " + kit::json::to_text(c.text));
    if (!loaded.contains(c.file)) {
      auto t = Tokenizer::from_file(data / c.file);
      ASSERT_TRUE(t) << t.error();
      loaded.emplace(c.file, std::move(*t));
    }
    auto e = loaded.at(c.file).encode(c.text);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->ids, c.ids);
    std::vector<std::vector<std::size_t>> offsets;
    for (auto [s, end] : e->offsets) offsets.push_back({s, end});
    EXPECT_EQ(offsets, c.offsets);
  }
}

// The reference's rules for odd files (added tokens stripped empty or
// listed twice, repeated merges, empty literal patterns, option groups and
// class ranges, dropout at its ends, more pre-tokenizers, Metaspace prefix
// settings, lone surrogates in the tool's input), as recorded from it by
// tests/peers/tokenizer_rules.js: each document loads or is refused as
// there, and each text, read as the tool reads it, encodes alike.
TEST(Tokenizer, FollowsTheReferenceRulesForOddFiles) {
  auto cases = kit::json::from_text<std::vector<RuleCase>>(
      read(std::filesystem::path(TARNEL_RUNNER_TEST_DATA) / "tokenizer_rules.json"));
  ASSERT_TRUE(cases) << cases.error().to_string();
  ASSERT_FALSE(cases->empty());
  // One case at a time, so that a case that fails stops only itself.
  const auto check = [](const RuleCase& c) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(kit::json::to_text(c.tokenizer));
    if (c.refused) {
      EXPECT_FALSE(t) << "loads, though the reference refuses it";
      return;
    }
    ASSERT_TRUE(t) << t.error();
    for (const RuleText& r : c.texts) {
      SCOPED_TRACE(r.line);
      auto text = tool::read_text_line(r.line);
      ASSERT_TRUE(text) << text.error().to_string();
      auto e = t->encode(*text);
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->ids, r.ids);
      std::vector<std::vector<std::size_t>> offsets;
      for (auto [s, end] : e->offsets) offsets.push_back({s, end});
      EXPECT_EQ(offsets, r.offsets);
    }
  };
  for (const RuleCase& c : *cases) check(c);
}

// A pattern that exhausts the regex engine's retry limit (ten million
// steps) on a text fails the encode wherever the pattern serves: the
// matches found until then are not the pattern's split (the final "b" here).
TEST(Tokenizer, EncodeFailsWhenTheRegexEngineGivesUp) {
  const std::string pattern = R"("(a+)+$|b")";
  const std::string model = R"("model": {"type": "WordLevel", "vocab": {"b": 0, "<unk>": 1}, "unk_token": "<unk>"})";
  struct Case {
    const char* name;
    std::string document;
  };
  const Case cases[] = {
      {"split", "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"Regex\": " + pattern +
                    "}, \"behavior\": \"Isolated\", \"invert\": false}, " + model + "}"},
      {"replace", "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"Regex\": " + pattern +
                      "}, \"content\": \"c\"}, " + model + "}"},
      {"split in a sequence after another",
       "{\"pre_tokenizer\": {\"type\": \"Sequence\", \"pretokenizers\": [{\"type\": \"WhitespaceSplit\"}, "
       "{\"type\": \"Split\", \"pattern\": {\"Regex\": " +
           pattern + "}, \"behavior\": \"Removed\", \"invert\": false}]}, " + model + "}"},
  };
  const std::string trips = "b " + std::string(26, 'a') + "!b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.document);
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->encode("b " + std::string(8, 'a') + "!b"));
    auto e = t->encode(trips);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(),
              "The regex engine could not search the text with the pattern " + pattern + ": retry-limit-in-match over");
  }
  // An added token's text goes through the normaliser while the file loads.
  auto load = Tokenizer::from_json(
      "{\"added_tokens\": [{\"id\": 9, \"content\": \"" + trips +
      "\", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": true, \"special\": "
      "false}], \"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"Regex\": " +
      pattern + "}, \"content\": \"c\"}, " + model + "}");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(),
            "The regex engine could not search the text with the pattern " + pattern + ": retry-limit-in-match over");
}

TEST(Tokenizer, LoadFailuresNameTheFile) {
  const std::string bpe_model = R"("model": {"type": "BPE", "vocab": {"a": 0}, "merges": []})";
  const auto added_token = [&](std::string id, bool special) {
    return "{\"added_tokens\": [{\"id\": " + id +
           ", \"content\": \"<x>\", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, "
           "\"normalized\": false" +
           (special ? ", \"special\": true" : "") + "}], " + bpe_model + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "{\"model\": ", "EOF while parsing a value at line 1 column 10"},
      {"not an object", "[1]", "a tokenizer file must be a JSON object"},
      {"unknown normalizer", "{\"normalizer\": {\"type\": \"Shout\"}, " + bpe_model + "}",
       "unknown normalizer type `Shout`"},
      {"unknown pre-tokenizer",
       "{\"pre_tokenizer\": {\"type\": \"Sequence\", \"pretokenizers\": [{\"type\": \"X\"}]}, " + bpe_model + "}",
       "unknown pre_tokenizer type `X`"},
      {"unknown model", R"({"model": {"type": "Magic", "vocab": {}}})", "unknown model type `Magic`"},
      {"unknown decoder", "{\"decoder\": {\"type\": \"Y\"}, " + bpe_model + "}", "unknown decoder type `Y`"},
      {"unknown post-processor", "{\"post_processor\": {\"type\": \"Z\"}, " + bpe_model + "}",
       "unknown post_processor type `Z`"},
      {"dropout", R"({"model": {"type": "BPE", "dropout": 0.1, "vocab": {"a": 0}, "merges": []}})",
       "model BPE: a dropout between 0 and 1 is random: not supported"},
      {"merge out of vocabulary", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "model BPE: merge token `b` out of vocabulary"},
      {"bad regex",
       "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"Regex\": \"(\"}, \"behavior\": "
       "\"Isolated\", \"invert\": false}, " +
           bpe_model + "}",
       "pre_tokenizer Split: invalid regex: end pattern with unmatched parenthesis"},
      // Character classes of names the reference's regex engine does not know.
      {"unknown property",
       "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"Regex\": \"[a\\\\p{^Bidi_M}]\"}, \"behavior\": "
       "\"Isolated\", \"invert\": false}, " +
           bpe_model + "}",
       "pre_tokenizer Split: invalid regex: invalid character property name {Bidi_M}"},
      {"Script_Extensions",
       "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"Regex\": \"\\\\P{scx=Han}\"}, \"content\": \"\"}, " +
           bpe_model + "}",
       "normalizer Replace: invalid regex: invalid character property name {scx=Han}"},
      // The document and its added tokens as the reference reads them.
      {"unknown member", "{\"extra\": 1, " + bpe_model + "}",
       "unknown field `extra`, expected one of `version`, `truncation`, `padding`, `added_tokens`, `normalizer`, "
       "`pre_tokenizer`, `post_processor`, `decoder`, `model`"},
      {"version 2.0", "{\"version\": \"2.0\", " + bpe_model + "}", "field `version`: unknown tokenizer version '2.0'"},
      {"version as a number", "{\"version\": 1.0, " + bpe_model + "}", "field `version` must be a string"},
      {"added id of 2^32", added_token("4294967296", true),
       "added_tokens: invalid value: integer `4294967296`, expected u32"},
      {"added id of 2^64-1", added_token("18446744073709551615", true),
       "added_tokens: invalid value: integer `18446744073709551615`, expected u32"},
      {"added token without special", added_token("7", false), "added_tokens: missing field `special`"},
      // Fields the reference has no default for.
      {"WordPiece without a word limit",
       R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "vocab": {"[UNK]": 0}}})",
       "model: missing field `max_input_chars_per_word`"},
      {"WordPiece with a null word limit",
       R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
           "max_input_chars_per_word": null, "vocab": {"[UNK]": 0}}})",
       "model: field `max_input_chars_per_word` must not be null"},
      {"WordPiece without a prefix",
       R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 9, "vocab": {"[UNK]": 0}}})",
       "model: missing field `continuing_subword_prefix`"},
      {"WordLevel without an unknown token", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}})",
       "model: missing field `unk_token`"},
      {"ByteLevel post-processor without trim_offsets",
       "{\"post_processor\": {\"type\": \"ByteLevel\", \"add_prefix_space\": true}, " + bpe_model + "}",
       "post_processor: missing field `trim_offsets`"},
      {"ByteLevel post-processor without add_prefix_space",
       "{\"post_processor\": {\"type\": \"ByteLevel\", \"trim_offsets\": true}, " + bpe_model + "}",
       "post_processor: missing field `add_prefix_space`"},
      {"Roberta post-processor without cls",
       "{\"post_processor\": {\"type\": \"RobertaProcessing\", \"sep\": [\"</s>\", 2]}, " + bpe_model + "}",
       "post_processor: missing field `cls`"},
      {"ByteLevel pre-tokenizer without trim_offsets",
       "{\"pre_tokenizer\": {\"type\": \"ByteLevel\", \"add_prefix_space\": true}, " + bpe_model + "}",
       "pre_tokenizer: missing field `trim_offsets`"},
      {"Digits without individual_digits", "{\"pre_tokenizer\": {\"type\": \"Digits\"}, " + bpe_model + "}",
       "pre_tokenizer: missing field `individual_digits`"},
      {"BertNormalizer without lowercase",
       "{\"normalizer\": {\"type\": \"BertNormalizer\", \"clean_text\": true, \"handle_chinese_chars\": true}, " +
           bpe_model + "}",
       "normalizer: missing field `lowercase`"},
      {"Strip normaliser with a null side",
       "{\"normalizer\": {\"type\": \"Strip\", \"strip_left\": null, \"strip_right\": true}, " + bpe_model + "}",
       "normalizer: field `strip_left` must not be null"},
      {"WordPiece decoder without cleanup",
       "{\"decoder\": {\"type\": \"WordPiece\", \"prefix\": \"##\"}, " + bpe_model + "}",
       "decoder: missing field `cleanup`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_temp("bad.json", c.text);
    auto t = Tokenizer::from_file(path);
    std::filesystem::remove(path);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), path.string() + ": " + c.reason);
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/tokenizer.json: No such file or directory");
  const auto folder = std::filesystem::temp_directory_path();
  auto directory = Tokenizer::from_file(folder);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), folder.string() + ": Is a directory");
}

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), {});
  return all.find(library) != std::string::npos;
}

// Each test runs in a process of its own under CTest: this one starts with
// no regex compiled, and the regex engine is opened only for the first.
TEST(Tokenizer, RegexEngineIsMappedOnlyWhenARegexCompiles) {
  EXPECT_FALSE(mapped("libonig"));
  auto plain = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "<unk>": 1}, "unk_token": "<unk>"},
          "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(mapped("libonig"));
  auto split = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "<unk>": 1}, "unk_token": "<unk>"},
          "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\w+"}, "behavior": "Isolated", "invert": false}})");
  ASSERT_TRUE(split) << split.error();
  EXPECT_TRUE(mapped("libonig"));
  auto e = split->encode("a a");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{0, 1, 0}));
}

// Added tokens that strip white space, two at once, over every short text
// of blanks and their letters: whatever the flags, each encode succeeds
// with offsets inside the text. A token right-stripped over a run can leave
// the next one wholly inside what it took (the reference fails there); that
// one is skipped, not cut with its end before its start.
TEST(Tokenizer, StrippingAddedTokensStaysInsideTheText) {
  const char* contents[] = {"x", " ", "\\n", " x"};
  const char* flags[] = {R"("lstrip": false, "rstrip": false)", R"("lstrip": true, "rstrip": false)",
                         R"("lstrip": false, "rstrip": true)", R"("lstrip": true, "rstrip": true)"};
  const auto token = [](const char* content, const char* flag) {
    return std::string(R"({"id": 0, "content": ")") + content +
           R"(", "single_word": false, "normalized": false, "special": false, )" + flag + "}";
  };
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0; texts.back().size() < 6;) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : std::string("x \n")) texts.push_back(texts[i] + c);
    from = to;
  }
  for (const char* a : contents)
    for (const char* b : contents)
      for (const char* fa : flags)
        for (const char* fb : flags) {
          const std::string doc = "{\"added_tokens\": [" + token(a, fa) + ", " + token(b, fb) +
                                  R"(], "model": {"type": "WordLevel", "vocab": {"<unk>": 0}, "unk_token": "<unk>"}})";
          auto t = Tokenizer::from_json(doc);
          ASSERT_TRUE(t) << t.error();
          for (const std::string& text : texts) {
            auto e = t->encode(text);
            ASSERT_TRUE(e) << doc << " on " << kit::json::to_text(text) << ": " << e.error();
            for (auto [start, end] : e->offsets)
              ASSERT_TRUE(start <= end && end <= text.size()) << doc << " on " << kit::json::to_text(text);
          }
        }
  // The case itself: "x" takes the blanks after it, the blank token inside
  // them is passed over.
  auto t = Tokenizer::from_json(
      "{\"added_tokens\": [" + token("x", flags[2]) + ", " + token(" ", flags[1]) +
      R"(], "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "y": 1}, "unk_token": "<unk>"}})");
  ASSERT_TRUE(t) << t.error();
  auto e = t->encode("x   y");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(e->offsets, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {4, 5}}));
}

// Added tokens are found leftmost-longest, never overlapping: seeded random
// sets of tokens over two letters (nested, overlapping, sharing starts and
// ends, some long) on random texts of those letters, against a plain scan
// that tries every token at every position.
TEST(Tokenizer, AddedTokensMatchLeftmostLongest) {
  std::mt19937 random(20240611);
  const auto letters = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "ab"[random() % 2];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> tokens;
    for (std::size_t n = 1 + random() % 10; tokens.size() < n;) {
      std::string t = random() % 4 == 0 && !tokens.empty()
                          ? tokens[random() % tokens.size()] + letters(1 + random() % 3)
                      : random() % 8 == 0 ? std::string(1 + random() % 40, 'a') + "b"
                                          : letters(1 + random() % 6);
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    }
    std::string list;
    for (const std::string& t : tokens)
      list += (list.empty() ? "" : ", ") + std::string(R"({"id": 0, "content": ")") + t +
              R"(", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": false})";
    auto tokenizer =
        Tokenizer::from_json(R"({"added_tokens": [)" + list +
                             R"(], "model": {"type": "WordLevel", "vocab": {"<unk>": 0}, "unk_token": "<unk>"}})");
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    for (int k = 0; k < 20; ++k) {
      const std::string text = letters(random() % 200);
      Encoding want;
      std::size_t gap = 0;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t best = 0, id = 0;
        for (std::size_t t = 0; t < tokens.size(); ++t)
          if (tokens[t].size() > best && text.compare(i, tokens[t].size(), tokens[t]) == 0) {
            best = tokens[t].size();
            id = t + 1;
          }
        if (best == 0) {
          ++i;
          continue;
        }
        if (gap < i) {
          want.ids.push_back(0);
          want.offsets.emplace_back(gap, i);
        }
        want.ids.push_back(static_cast<std::uint32_t>(id));
        want.offsets.emplace_back(i, i + best);
        gap = i += best;
      }
      if (gap < text.size()) {
        want.ids.push_back(0);
        want.offsets.emplace_back(gap, text.size());
      }
      auto e = tokenizer->encode(text);
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->ids, want.ids) << list << " on " << text;
      EXPECT_EQ(e->offsets, want.offsets) << list << " on " << text;
    }
  }
}

TEST(Tokenizer, EncodeFailsWhenTheUnknownTokenIsMissing) {
  auto t = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"}, "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->encode("a a"));
  auto e = t->encode("a b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "WordLevel error: Missing [UNK] token from the vocabulary");
}

// Found by fuzzing: one vocabulary id near 2^32 made the load size its id
// table to it (about 128 GB) instead of reading the file.
TEST(Tokenizer, LoadsAVocabularyWithAStrayLargeId) {
  auto t = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "<unk>": 1, "b": 4000000000}, "unk_token": "<unk>"},
          "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(t) << t.error();
  auto e = t->encode("a b c");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{0, 4000000000u, 1}));
}

// Found by fuzzing: a lead byte cut off at the end of the text made the
// normaliser write past its alignment table.
TEST(Tokenizer, EncodeRefusesTextThatIsNotUtf8) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Hello, world! \xea", "invalid UTF-8 sequence of 1 byte at byte offset 14"},
      {"ab\xe2\x82", "invalid UTF-8 sequence of 2 bytes at byte offset 2"},
      {"\x80 stray", "invalid UTF-8 sequence of 1 byte at byte offset 0"},
      {"over\xc0\x80long", "invalid UTF-8 sequence of 1 byte at byte offset 4"},
      {"\xed\xa0\x80 surrogate", "invalid UTF-8 sequence of 3 bytes at byte offset 0"},
  };
  for (const auto& file : {"bpe_bytelevel.json", "wordpiece_splits.json", "unigram.json"}) {
    auto t = Tokenizer::from_file(data / file);
    ASSERT_TRUE(t) << t.error();
    for (const auto& c : cases) {
      auto e = t->encode(c.text);
      ASSERT_FALSE(e) << file << ": " << c.text;
      EXPECT_EQ(e.error(), "The text to encode is not valid UTF-8: " + c.error) << file;
    }
    EXPECT_TRUE(t->encode("naïve café")) << file;
  }
}

TEST(Tokenizer, ListsOnlySpecialAddedTexts) {
  auto t = Tokenizer::from_file(data / "wordlevel.json");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->special_texts(), (std::vector<std::string>{"[X]"}));
  EXPECT_EQ(t->added_texts(), (std::vector<std::string>{"cat", "dog", "[X]", "##"}));
}

// With no added token matched, a text is encoded as if the tokenizer had
// none: special or not, each added text's characters are encoded as text,
// and a text spelling none is encoded as before.
TEST(Tokenizer, PlainEncodingMatchesNoAddedToken) {
  auto t = Tokenizer::from_file(data / "bpe_bytelevel.json");
  ASSERT_TRUE(t) << t.error();
  const auto mask = t->encode("<mask>").value().ids;
  ASSERT_EQ(mask.size(), 1u);
  const auto with = t->encode("he <mask> he").value();
  ASSERT_EQ(std::ranges::count(with.ids, mask[0]), 1);
  const auto plain = t->encode_plain("he <mask> he").value();
  EXPECT_EQ(std::ranges::count(plain.ids, mask[0]), 0);
  EXPECT_GT(plain.ids.size(), with.ids.size());
  EXPECT_EQ(t->encode_plain("hello world").value().ids, t->encode("hello world").value().ids);
  EXPECT_FALSE(t->encode_plain("bad \xff"));
}

TEST(Tokenizer, EncodesFromManyThreadsAlike) {
  auto t = Tokenizer::from_file(data / "bpe_bytelevel.json");
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("hello world " + std::to_string(i) + " <mask> he" + std::string(i % 7, ' '));
  std::vector<Encoding> want;
  for (const auto& s : texts) want.push_back(*t->encode(s));
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches = 0;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        auto e = t->encode(texts[i]);
        if (!e || e->ids != want[i].ids || e->offsets != want[i].offsets) ++mismatches;
      }
    });
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tarnel::runner::tokenizer
