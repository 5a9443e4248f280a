/*
 * Checks how a question and its context become the token rows a decider model reads. DeciderLayout
 * holds the limits and label tokens: validate checks them against each other, encode_context
 * writes the shared context, render turns a question into units of text and options, and encode
 * puts the context tokens in front of the rows. Each test starts from the small layout built here
 * and changes the fields it needs. Rows are decoded back to text, so expected values can be read
 * directly.
 */
#include "tarnel/decision/decider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fixtures.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::decider::annotate_indices;
using tarnel::decision::decider::DeciderLayout;
using tarnel::decision::decider::DeciderUnit;
using tarnel::decision::decider::log_sigmoid;
using tarnel::decision::decider::strip_level_number;
using tarnel::decision::layout::TokenIds;

namespace {

// These ids must match the label and open ids in layout(). A label inserted by id then decodes to
// its bracketed name, which tells it apart from a label written as plain text.
const PieceEncoder kEncoder({{"[OPEN]", 9}, {"[A]", 10}, {"[B]", 11}, {"[C]", 12}, {"[D]", 13}});

// A layout that passes validate(). Its limits differ on purpose: with 3 options, 4 levels and 2
// narrow options, a message shows which limit was applied. The four labels just cover the largest
// of them.
DeciderLayout layout() {
  DeciderLayout l;
  l.max_ctx_tokens = 1000;
  l.max_options = 3;
  l.min_options = 2;
  l.max_levels = 4;
  l.labels = {2, {"A", "B", "C", "D"}, {10, 11, 12, 13}, {9}};
  return l;
}

std::vector<std::string> decoded_rows(const DeciderLayout& l, std::string_view definition,
                                      const TokenIds& context = {}) {
  const auto r = l.encode(kEncoder, context, "q", question(definition));
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> out;
  // After a failed encode the list stays empty, so the caller's comparison fails as well instead
  // of reading a missing result.
  if (r)
    for (const auto& row : r->rows) out.push_back(kEncoder.decode(row));
  return out;
}

}  // namespace

TEST(Decider, Validate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(DeciderLayout&)> change;
    std::string_view message;
  };
  // Each case breaks one rule of a valid layout. The labels must cover the largest of narrow,
  // max_options and max_levels, and min_options must be at least 1 and fit both maxima: 4 fits
  // max_levels=4 but not max_options=3. The temperature is printed without an exponent, so -1e21
  // appears with all its digits. The last case shows that a tiny positive temperature is accepted.
  const Case cases[] = {
      {[](DeciderLayout& l) { l.labels.ids.pop_back(); }, "labels: 4 strings but 3 ids"},
      {[](DeciderLayout& l) { l.labels.narrow = 5; },
       "labels: 4 labels cannot cover narrow=5, max_options=3, max_levels=4"},
      {[](DeciderLayout& l) { l.max_levels = 5; },
       "labels: 4 labels cannot cover narrow=2, max_options=3, max_levels=5"},
      {[](DeciderLayout& l) { l.min_options = 0; }, "min_options=0 does not fit max_options=3 / max_levels=4"},
      {[](DeciderLayout& l) { l.min_options = 4; }, "min_options=4 does not fit max_options=3 / max_levels=4"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = 0; }, "isolated_row_temperature must be positive, got 0"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = -2; }, "isolated_row_temperature must be positive, got -2"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = -0.25; },
       "isolated_row_temperature must be positive, got -0.25"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = -1e21; },
       "isolated_row_temperature must be positive, got -1000000000000000000000"},
      {[=](DeciderLayout& l) { l.isolated_row_temperature = inf; },
       "isolated_row_temperature must be positive, got inf"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = std::nan(""); },
       "isolated_row_temperature must be positive, got NaN"},
      {[](DeciderLayout& l) { l.neutralize_none = true; },
       "neutralize_none and packed rows (independent_rows=false) are not supported"},
      {[](DeciderLayout& l) { l.independent_rows = false; },
       "neutralize_none and packed rows (independent_rows=false) are not supported"},
      {[](DeciderLayout& l) { l.isolated_row_temperature = 1e-300; }, ""},
  };
  for (const auto& c : cases) {
    auto l = layout();
    c.change(l);
    const auto e = l.validate();
    // validate() returns an error or nothing, so a set value means failure; an empty message in
    // the table stands for a valid layout.
    EXPECT_EQ(e ? e->to_string() : "", c.message);
  }
}

TEST(Decider, NumbersLongArrays) {
  // With a minimum length of 3, [1, 2] stays as it is. In longer arrays an object gets "_index" as
  // its first member, though its own "_index" value is kept, and other elements are wrapped with
  // "value". Nested arrays are numbered by the same rule.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1, 2, 3]", R"([{"_index":0,"value":1},{"_index":1,"value":2},{"_index":2,"value":3}])"},
      {"[1, 2]", "[1,2]"},
      {R"({"k": [{"a": 1, "_index": "own"}, [5, 6, 7], null]})",
       R"({"k":[{"_index":"own","a":1},{"_index":1,"value":[{"_index":0,"value":5},{"_index":1,"value":6},{"_index":2,"value":7}]},{"_index":2,"value":null}]})"},
      {R"("s")", R"("s")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kit::json::to_compact(annotate_indices(json(in), 3)), out) << in;
}

TEST(Decider, StripsLevelNumbersAndLogSigmoid) {
  // The prefix is an optional minus, digits and a colon, with whitespace allowed around them;
  // without the colon nothing is removed. U+3000 and \x1f count as whitespace and the Arabic digit
  // as a digit, but the superscript does not. The \x1f literal is split because the 3 would
  // otherwise be read as part of the escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2: fits well", "fits well"},
      {"-1 :x", "x"},
      {"2 fits", "2 fits"},
      {"2", "2"},
      {"  12\t:\u3000 a ", "a "},
      {"\x1f"
       "3:b",
       "b"},
      {"٣: arabic", "arabic"},
      {"²: super", "²: super"},
      {"-: x", "-: x"},
      {"1:", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_level_number(in), out) << in;

  EXPECT_DOUBLE_EQ(log_sigmoid(0), -std::log(2.0));
  // Computing log(1 / (1 + exp(1000))) literally would overflow and give -inf; the result has to
  // stay finite and follow x.
  EXPECT_EQ(log_sigmoid(-1000), -1000);
  EXPECT_EQ(log_sigmoid(1000), -0.0);
  // 1 + exp(-40) rounds to 1 in a double, so a plain logarithm would return 0 and lose this small
  // value.
  EXPECT_DOUBLE_EQ(log_sigmoid(40), -4.248354255291589e-18);
}

TEST(Decider, ContextIsWrittenOnceAndCut) {
  auto l = layout();
  l.index_arrays_min_len = 3;
  const auto ctx = l.encode_context(kEncoder, json(R"({"l": [1, 2, 3], "é": "x"})"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(kEncoder.decode(ctx->token_ids),
            R"(Context:
{"l": [{"_index": 0, "value": 1}, {"_index": 1, "value": 2}, {"_index": 2, "value": 3}], "é": "x"})");
  EXPECT_FALSE(ctx->truncated);

  l.max_ctx_tokens = 12;
  // The heading and text make 27 tokens, one per character here, and the first 12 are kept.
  // full_len reports the length before the cut. The brackets are part of a string, so no array
  // numbering takes place.
  const auto cut = l.encode_context(kEncoder, json(R"("a [1, 2, 3] string")"));
  EXPECT_EQ(kEncoder.decode(cut->token_ids), "Context:\na [");
  EXPECT_EQ(cut->full_len, 27u);
  EXPECT_TRUE(cut->truncated);
}

TEST(Decider, RendersQuestions) {
  auto l = layout();
  struct Case {
    std::string_view definition;
    std::vector<DeciderUnit> units;
  };
  // An empty or null description leaves the bare option name. Score levels are numbered from 0,
  // and noul options come as no, then yes, whatever the order of the criteria. A single space
  // counts as instructions, whereas an empty string is refused.
  const Case cases[] = {
      // JSON instructions are shown with their characters, not as escapes.
      {R"({"type":"choice","instructions":{"a":"é"},"criteria":{"x":"","y":null,"z":{"k":[1]}}})",
       {{R"({"a": "é"})", {"x", "y", R"(z: {"k": [1]})"}}}},
      {R"({"type":"choice","instructions":"keep \\u00e9 as typed","criteria":["a","b"]})",
       {{R"(keep \u00e9 as typed)", {"a", "b"}}}},
      {R"({"type":"score","instructions":" ","criteria":["low",{"n":2}]})", {{" ", {"0: low", R"(1: {"n": 2})"}}}},
      {R"({"type":"noul","instructions":"Q","criteria":{"true":"it is","false":""}})", {{"Q", {"no", "yes: it is"}}}},
  };
  for (const auto& c : cases) {
    const auto r = l.render("q", question(c.definition));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->units, c.units) << c.definition;
    EXPECT_FALSE(r->isolated);
  }

  // Isolated levels turn one score question into a yes/no unit per level. The level's own number,
  // "3: " here, is stripped so that the proposed answer shows only its meaning.
  l.isolated_levels = true;
  const auto isolated =
      l.render("q", question(R"({"type":"score","instructions":"Rate","criteria":["3: very relevant","x"]})"));
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(isolated->isolated);
  EXPECT_EQ(isolated->units, (std::vector<DeciderUnit>{
                                 {"Rate\nProposed answer: very relevant\nDoes the proposed answer fit?", {"no", "yes"}},
                                 {"Rate\nProposed answer: x\nDoes the proposed answer fit?", {"no", "yes"}}}));
}

TEST(Decider, RefusesQuestions) {
  auto l = layout();
  // The upper limit depends on the type: choices are held to max_options (3) and scores to
  // max_levels (4), though both messages call it head_max_len.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"noul","instructions":""})",
       R"(question "q": empty 'instructions'; add the text the model should answer)"},
      {R"({"type":"choice","instructions":"Q","criteria":["a","b","c","d"]})",
       R"(question "q": 4 options exceed the model's option budget (head_max_len=3))"},
      {R"({"type":"score","instructions":"Q","criteria":[1,2,3,4,5]})",
       R"(question "q": 5 options exceed the model's option budget (head_max_len=4))"},
      {R"({"type":"score","instructions":"Q","criteria":[1]})", R"(question "q": the model needs 2..4 levels, got 1)"},
      {R"({"type":"choice","instructions":"Q","criteria":["a"]})",
       R"(question "q": the model needs 2..3 options, got 1)"},
  };
  for (const auto& [definition, message] : cases) {
    const auto r = l.encode(kEncoder, {}, "q", question(definition));
    ASSERT_FALSE(r) << definition;
    EXPECT_EQ(r.error().to_string(), message);
  }
  // A noul question has two options, no and yes, and is held to the same option limits as a
  // choice.
  l.max_options = 1;
  EXPECT_EQ(l.encode(kEncoder, {}, "q", question(R"({"type":"noul","instructions":"Q"})")).error(),
            Error::too_many_options("q", 2, 1));
  l.max_options = 4, l.min_options = 3;
  EXPECT_EQ(l.encode(kEncoder, {}, "q", question(R"({"type":"noul","instructions":"Q"})")).error().to_string(),
            R"(question "q": the model needs 3..4 options, got 2)");
}

TEST(Decider, GoldenRows) {
  auto l = layout();
  // The context is encoded apart from the question, and its tokens open each row unchanged.
  const TokenIds context = *kEncoder.encode("C");
  // Up to `narrow` options: labels written as text, one piece.
  EXPECT_EQ(decoded_rows(l, R"({"type":"noul","instructions":"Q"})", context),
            std::vector<std::string>{"C\n\nQuestion: Q\nOptions:\n(A) no\n(B) yes\nAnswer: ("});
  // One more: open ids and the label's own id.
  EXPECT_EQ(
      decoded_rows(l, R"({"type":"choice","instructions":"Q","criteria":{"a":"x","b":null,"c":1}})", context),
      std::vector<std::string>{"C\n\nQuestion: Q\nOptions:[OPEN][A]) a: x[OPEN][B]) b[OPEN][C]) c: 1\nAnswer: ("});
  l.isolated_levels = true;
  const auto rows =
      l.encode(kEncoder, context, "q", question(R"({"type":"score","instructions":"Q","criteria":["a","b","c"]})"));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->isolated);
  // option_count stays at the number of levels, 3, although each row offers just two answers.
  EXPECT_EQ(rows->option_count, 3u);
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(
      kEncoder.decode(rows->rows[2]),
      "C\n\nQuestion: Q\nProposed answer: c\nDoes the proposed answer fit?\nOptions:\n(A) no\n(B) yes\nAnswer: (");

  // A model of one label cannot show the two answers of an isolated level.
  l.labels = {1, {"A"}, {10}, {9}};
  // With all limits at 1 the single level passes the count checks, so the refusal comes from the
  // yes/no row, which needs two labels.
  l.max_options = l.max_levels = l.min_options = 1;
  EXPECT_EQ(l.encode(kEncoder, context, "q", question(R"({"type":"score","instructions":"Q","criteria":["a"]})"))
                .error()
                .to_string(),
            R"(question "q": the model has 1 labels for 2 options)");

  // The text "Answer" closes the row, so the encoder fails after the question itself was accepted,
  // and its error must reach the caller.
  PieceEncoder failing;
  failing.fail_on = "Answer";
  EXPECT_EQ(layout().encode(failing, context, "q", question(R"({"type":"noul","instructions":"Q"})")).error(),
            Error::tokenizer("boom"));
}

TEST(Decider, ReadsItsConfiguration) {
  // labels is read as an array in a fixed order: narrow, label strings, label ids, open ids.
  const auto l = kit::json::from_text<DeciderLayout>(
      R"({"engine":"onnx","max_ctx_tokens":9,"max_options":2,"min_options":1,"max_levels":2,"isolated_levels":true,
          "isolated_row_temperature":2,"index_arrays_min_len":3,"neutralize_none":false,"independent_rows":true,
          "labels":[2,["A","B"],[10,11],[9]],"special_tokens":[0]})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->isolated_row_temperature, 2.0);
  EXPECT_EQ(l->labels.open_ids, TokenIds{9});
  // False means that no error was returned: two labels cover two options, two levels and narrow=2.
  EXPECT_FALSE(l->validate());
}
