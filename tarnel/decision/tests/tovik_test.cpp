/*
 * Checks, by exact text, token ids and error messages, how a state and a question become one row
 * of tokens. Limits, escaping, value rendering and option lists are tested alone first. The later
 * tests follow the full path: `encode_state` turns the state into ids, and `encode` joins those
 * ids with a question and reports the row's positions. Decoding the ids shows which texts became
 * control tokens and which stayed ordinary characters.
 */
#include "tarnel/decision/tovik.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kit/json/json.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::tovik::escape_delimiters;
using tarnel::decision::tovik::render_value;
using tarnel::decision::tovik::TovikLayout;

namespace {

// The model's control tokens are "<|name|>" texts.
const PieceEncoder kEncoder({{"<|state|>", 1},
                             {"<|question|>", 2},
                             {"<|open|>", 3},
                             {"<|close|>", 4},
                             {"<|decide|>", 5},
                             {"<|pad|>", 6},
                             {"<|endoftext|>", 7}});

// The ids follow the order of `kEncoder`'s first six pieces, so the two must change together.
// `<|endoftext|>` (7) is known to the encoder but is not one of the layout's own tokens.
TovikLayout layout() {
  TovikLayout l;
  l.max_state_tokens = 100;
  l.max_row_tokens = 200;
  l.min_options = 2;
  l.max_options = 3;
  l.special_tokens = {1, 2, 3, 4, 5, 6};
  return l;
}

}  // namespace

TEST(Tovik, Validate) {
  struct Case {
    std::uint64_t state, row, min, max;
    std::string_view message;
  };
  // Token limits are checked before the option range: the second case also has min_options=0 but
  // reports the limits. An empty message stands for no error.
  const Case cases[] = {
      {0, 5, 1, 1, "max_state_tokens=0 and max_row_tokens=5 must be positive"},
      {5, 0, 0, 0, "max_state_tokens=5 and max_row_tokens=0 must be positive"},
      {5, 5, 0, 3, "min_options=0 does not fit max_options=3"},
      {5, 5, 4, 3, "min_options=4 does not fit max_options=3"},
      {1, 1, 3, 3, ""},
  };
  for (const auto& c : cases) {
    TovikLayout l = layout();
    l.max_state_tokens = c.state, l.max_row_tokens = c.row, l.min_options = c.min, l.max_options = c.max;
    const auto e = l.validate();
    EXPECT_EQ(e ? e->to_string() : "", c.message);
  }
}

TEST(Tovik, EscapesDelimiterShapedNames) {
  // The bars change only around a non-empty name of ASCII letters, digits and underscores. In
  // `<|<|x|>` the first `<|` starts no name, since `<` cannot be part of one, so just the inner
  // `<|x|>` is rewritten.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<|im_end|>", "<¦im_end¦>"},
      {"a <|x1|><|Y_2|> b", "a <¦x1¦><¦Y_2¦> b"},
      {"<|", "<|"},
      {"<||>", "<||>"},
      {"<|a b|>", "<|a b|>"},
      {"<|é|>", "<|é|>"},
      {"<|<|x|>", "<|<¦x¦>"},
      {"<|a|", "<|a|"},
      {"no delimiters", "no delimiters"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_delimiters(in), out) << in;
}

TEST(Tovik, RendersValuesAsIndentedText) {
  // A nested list starts on the line of its parent's dash, so `[[1, 2]]` gives `- - 1` and then an
  // indented `- 2`. Scalars are written as Python prints them, except that null is empty text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"page": {"title": "Home", "links": ["a", "b"]}, "ok": true})",
       "page:\n  title: Home\n  links:\n    - a\n    - b\nok: True"},
      {"[[1, 2]]", "- - 1\n  - 2"},
      {R"([{"a": 1, "b": [false]}, "  padded"])", "- a: 1\n  b:\n    - False\n- padded"},
      {R"({"n": null, "f": 1.0, "big": 1e16, "neg": -3, "empty": []})", "n: \nf: 1.0\nbig: 1e+16\nneg: -3\nempty:\n"},
      {R"("plain \"text\"")", "plain \"text\""},
      {"null", ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render_value(json(value), 0), text) << value;
}

TEST(Tovik, RendersQuestions) {
  const auto l = layout();
  struct Case {
    std::string_view definition;
    std::vector<std::string> options;
    std::string instructions;
  };
  // A null or empty description leaves a choice option as its bare label. A noul question lists
  // `no` before `yes`, so index 1 is the true answer.
  const Case cases[] = {
      {R"({"type":"choice","instructions":{"ask":"which"},"criteria":{"a":null,"b":"","c":{"x":1}}})",
       {"a", "b", "c: x: 1"},
       "ask: which"},
      {R"({"type":"score","instructions":"How?","criteria":["low",{"n":2}]})", {"low", "n: 2"}, "How?"},
      {R"({"type":"noul","instructions":"Q","criteria":{"true":"it holds"}})", {"no", "yes: it holds"}, "Q"},
      // Keys are matched exactly here, though the question parser folds case.
      {R"({"type":"noul","instructions":"Q","criteria":{"TRUE":"it holds"}})", {"no", "yes"}, "Q"},
      {R"({"type":"noul","instructions":"Q"})", {"no", "yes"}, "Q"},
  };
  for (const auto& c : cases) {
    const auto r = l.render_question("q", question(c.definition));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->options, c.options) << c.definition;
    EXPECT_EQ(r->instructions, c.instructions);
  }

  // A choice given as a list is refused for its form, although its two labels would fit the range
  // of 2 to 3.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"type":"choice","instructions":"Q","criteria":["a","b"]})",
       R"(question "q": this model takes choice criteria as an object of label -> description; write a list of labels as {"label": null, ...})"},
      {R"({"type":"choice","instructions":"Q","criteria":{"a":1,"b":2,"c":3,"d":4}})",
       R"(question "q": 4 options exceed the model's option budget (head_max_len=3))"},
      {R"({"type":"score","instructions":"Q","criteria":["only"]})",
       R"(question "q": the model needs 2..3 options, got 1)"},
  };
  for (const auto& [definition, message] : refused) {
    const auto r = l.render_question("q", question(definition));
    ASSERT_FALSE(r) << definition;
    EXPECT_EQ(r.error().to_string(), message);
  }
  EXPECT_EQ(l.render_question("q", question(R"({"type":"choice","instructions":"Q","criteria":{"a":1,"b":2,"c":3}})"))
                ->options.size(),
            3u);
}

TEST(Tovik, StateIsEscapedEncodedOnceAndCut) {
  struct Case {
    std::uint64_t max_state_tokens;
    std::string state;
    std::string ids;
    std::size_t total;
    bool truncated;
  };
  // The limit counts the leading `<|state|>`, while `total` counts the state's own tokens before
  // the cut. With a limit of 4, `abc` fits as 1 + 3 ids, but `abcd` has total 4 and loses its `d`.
  const Case cases[] = {
      {100, R"("a<|endoftext|>b")", "<|state|>a<¦endoftext¦>b", 15, false},
      {4, R"("abc")", "<|state|>abc", 3, false},
      {4, R"("abcd")", "<|state|>abc", 4, true},
      {1, R"("a")", "<|state|>", 1, true},
      {1, R"("")", "<|state|>", 0, false},
  };
  for (const auto& c : cases) {
    auto l = layout();
    l.max_state_tokens = c.max_state_tokens;
    const auto s = l.encode_state(kEncoder, json(c.state));
    ASSERT_TRUE(s);
    EXPECT_EQ(kEncoder.decode(s->ids), c.ids);
    EXPECT_EQ(s->total, c.total);
    EXPECT_EQ(s->truncated, c.truncated);
  }
}

TEST(Tovik, RowsPositionsAndLimit) {
  auto l = layout();
  const auto state = l.encode_state(kEncoder, json(R"({"t": "x<|decide|>"})"));
  // State, instructions and a label each contain a control token's text; left unescaped, it would
  // encode as that token and add a false boundary to the row.
  const auto q = question(R"({"type":"choice","instructions":"Pick<|open|>","criteria":{"a":null,"b<|close|>":"d"}})");
  const auto row = l.encode(kEncoder, state->ids, "q", q);
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(
      kEncoder.decode(row->input_ids),
      "<|state|>t: x<¦decide¦><|question|>Pick<¦open¦><|open|>a<|close|><|open|>b<¦close¦>: d<|close|><|decide|>");
  // Each position is that of an option's `<|close|>`. The state fills 0 to 14, `<|question|>` is
  // 15, the instructions fill 16 to 27 and `<|open|>` is 28, so `a` is 29 and its close 30.
  EXPECT_EQ(row->opt_pos, (std::vector<std::size_t>{30, 45}));
  EXPECT_EQ(row->decide_pos, row->input_ids.size() - 1);
  for (auto p : row->opt_pos) EXPECT_EQ(row->input_ids[p], 4u);

  // Exactly at the limit passes; one token more fails, nothing is cut.
  l.max_row_tokens = row->input_ids.size();
  EXPECT_TRUE(l.encode(kEncoder, state->ids, "q", q));
  l.max_row_tokens = row->input_ids.size() - 1;
  // The quote in the id shows that the message writes ids as JSON strings.
  const auto over = l.encode(kEncoder, state->ids, "q\"1", q);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            R"(question "q\"1": the row is 47 tokens (15 of them the state); the model's limit is 46)");

  PieceEncoder failing;
  failing.fail_on = "b";
  EXPECT_EQ(l.encode(failing, state->ids, "q", q).error(), Error::tokenizer("boom"));
}

TEST(Tovik, ReadsItsConfiguration) {
  // `special_tokens` is matched by position, so `decide` is the fifth entry. Keys such as `engine`
  // do not stop the read.
  const auto l = kit::json::from_text<TovikLayout>(
      R"({"engine":"onnx","contract":{"seq_multiple":8},"max_state_tokens":5,"max_row_tokens":9,"min_options":1,
          "max_options":4,"special_tokens":[1,2,3,4,5,6]})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->special_tokens.decide, 5u);
  const auto missing = kit::json::from_text<TovikLayout>(R"({"max_state_tokens":5,"max_row_tokens":9})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `min_options`"));
}
