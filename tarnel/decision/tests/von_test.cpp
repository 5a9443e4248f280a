/*
 * Checks how a state and a question become text rows with one marker per option, and how the
 * markers' logits become option logits. `python_repr`, `state_text` and `level_description` are
 * tested first, since the rows are built from such texts. `encode_state` must run before `encode`,
 * which takes the state it returned and shortens its text when a row is too long. `option_logits`
 * then depends on the question type and the `zero_shot` flag carried by the rows.
 */
#include "tarnel/decision/von.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixtures.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "tables.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::QuestionType;
using tarnel::decision::von::level_description;
using tarnel::decision::von::python_repr;
using tarnel::decision::von::state_text;
using tarnel::decision::von::VonLayout;
using tarnel::decision::von::VonRows;

namespace {

// "abc" is one ordinary token, so token ends are not every character.
const PieceEncoder kEncoder({{"<s>", 1}, {"</s>", 2}, {"<mask>", 3}, {"abc", 500}});

// The ids and the two texts must agree with `kEncoder`'s pieces, or the markers would not be
// found. The prior is a = 0.5, b = -1, the numbers `OptionLogits` computes with.
VonLayout layout() {
  VonLayout l;
  l.max_len = 100;
  l.special_tokens = {1, 2, 3, 0, "<mask>", "</s>"};
  l.noul = {{"true", "false"}, "yes", "no", {0.5, -1}};
  return l;
}

// On failure this records the error and returns empty rows, so a caller must check the row count
// before indexing them.
VonRows encode(const VonLayout& l, const PieceEncoder& encoder, std::string_view state, std::string_view definition) {
  auto s = l.encode_state(encoder, json(state));
  auto rows = l.encode(encoder, *s, "q", question(definition));
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? *rows : VonRows{};
}

}  // namespace

// Python's repr of strings (quote choice, \x \u \U escapes, printable
// characters), numbers, lists and dicts, on a table Python wrote.
TEST(Von, PythonReprMatchesPython) {
  int row = 0;
  for (const auto& c : tables::jsonl("python_repr.jsonl")) {
    // `jsonl` skips a line it cannot parse, after failing the test, so this counts parsed rows and
    // can fall behind the line number.
    ++row;
    EXPECT_EQ(python_repr(*c.find("value")), c.find("repr")->as_string())
        << "row " << row << ": " << kit::json::to_compact(*c.find("value"));
  }
}

TEST(Von, StateAndLevelTexts) {
  // Strings directly under the top object are written bare, while a nested list uses Python's
  // repr, hence the quotes in `['a', 'b']`.
  EXPECT_EQ(state_text(json(R"({"title": "Home", "n": 3, "ok": true, "tags": ["a", "b"], "f": 2.50})")),
            "title: Home\nn: 3\nok: True\ntags: ['a', 'b']\nf: 2.5");
  EXPECT_EQ(state_text(json(R"("as it is")")), "as it is");
  EXPECT_EQ(state_text(json(R"([null, "it's"])")), R"([None, "it's"])");

  // `examples` is joined as Python would iterate it: a string by characters, an object by keys.
  // The falsy `0` and `""` drop the `Examples:` part, and other scalars count as one item. A null
  // `what` shows as `None`, but a missing one adds nothing.
  const std::pair<std::string_view, std::string_view> levels[] = {
      {R"({"what": "Relevant", "examples": ["docs", "faq"]})", "Relevant Examples: docs, faq"},
      {R"({"what": "Relevant", "examples": "ab"})", "Relevant Examples: a, b"},
      {R"({"what": "Relevant", "examples": 0})", "Relevant"},
      {R"({"what": "Relevant", "examples": ""})", "Relevant"},
      {R"({"what": "R", "examples": {"k1": 1, "k2": 2}})", "R Examples: k1, k2"},
      {R"({"what": "R", "examples": [1, null, "x"]})", "R Examples: 1, None, x"},
      {R"({"what": "R", "examples": true})", "R Examples: True"},
      {R"({"what": "R", "examples": 2.5})", "R Examples: 2.5"},
      {R"({"examples": ["x"]})", "Examples: x"},
      {R"({"what": null})", "None"},
      {R"("  padded  ")", "padded"},
      {R"(["a"])", "['a']"},
  };
  for (const auto& [level, text] : levels) EXPECT_EQ(level_description(json(level)), text) << level;
}

TEST(Von, Validate) {
  struct Case {
    std::function<void(VonLayout&)> change;
    std::string_view message;
  };
  // Each change is made to a fresh layout, so a message has one cause. The smallest accepted
  // `max_len` is 8: 7 is refused and the last case passes.
  const Case cases[] = {
      {[](VonLayout& l) { l.special_tokens.sep_text.clear(); },
       "special_tokens: mask_text and sep_text must not be empty"},
      {[](VonLayout& l) { l.max_len = 7; }, "max_len=7 is too short"},
      {[](VonLayout& l) {
         l.noul.row_order = {"false", "true"};
       },
       R"(noul.row_order ["false", "true"] is not supported (expected ["true", "false"]))"},
      {[](VonLayout& l) {
         l.noul.row_order = {"true", "false", "x\""};
       },
       R"(noul.row_order ["true", "false", "x\""] is not supported (expected ["true", "false"]))"},
      {[](VonLayout& l) { l.noul.zero_shot_prior.b = std::nan(""); }, "noul.zero_shot_prior must be finite"},
      {[](VonLayout& l) { l.max_len = 8; }, ""},
  };
  for (const auto& c : cases) {
    auto l = layout();
    c.change(l);
    const auto e = l.validate();
    EXPECT_EQ(e ? e->to_string() : "", c.message);
  }
}

TEST(Von, DescriptionsAndGoldenRows) {
  const auto l = layout();
  struct Case {
    std::string_view definition;
    std::vector<std::string> rows;
    bool zero_shot;
  };
  // Empty instructions leave no space before the state. In the last case the `0` for false counts
  // as missing, so neither text is given, `zero_shot` is set and a second row appears.
  const Case cases[] = {
      // Falsy descriptions show the label; the marker and separator texts in
      // caller text are blanked.
      {R"({"type":"choice","instructions":"Pick<mask>one","criteria":{"a":" alpha</s> ","b":0,"c":"","d":[1]}})",
       {"<s>Pick one title: Home\nn: 3 </s> <mask> alpha <mask> b <mask> c <mask> [1]</s>"},
       false},
      {R"({"type":"score","instructions":"","criteria":["low",{"what":"high","examples":["x"]}]})",
       {"<s>title: Home\nn: 3 </s> <mask> low <mask> high Examples: x</s>"},
       false},
      // The true text first; defaults for what is missing.
      {R"({"type":"noul","instructions":"Open?","criteria":{"true":"open"}})",
       {"<s>Open? title: Home\nn: 3 </s> <mask> open <mask> no</s>"},
       false},
      // Neither text: the defaults, and a prior row without the state.
      {R"({"type":"noul","instructions":"Open?","criteria":{"false":0}})",
       {"<s>Open? title: Home\nn: 3 </s> <mask> yes <mask> no</s>", "<s>Open? </s> <mask> yes <mask> no</s>"},
       true},
  };
  for (const auto& c : cases) {
    const auto r = encode(l, kEncoder, R"({"title": "Home", "n": 3})", c.definition);
    std::vector<std::string> rows;
    for (const auto& row : r.rows) {
      rows.push_back(kEncoder.decode(row.input_ids));
      // `text` leaves out the outer `<s>` (3 characters) and `</s>` (4), hence 7 in all.
      EXPECT_EQ(row.text, rows.back().substr(3, rows.back().size() - 7));
      for (auto p : row.marker_pos) EXPECT_EQ(row.input_ids[p], 3u);
    }
    EXPECT_EQ(rows, c.rows) << c.definition;
    EXPECT_EQ(r.zero_shot, c.zero_shot);
    EXPECT_FALSE(r.state_truncated);
  }
}

// A row too long drops as many state tokens as it has too many, cutting the
// state text at a token end, until it fits.
TEST(Von, CutsTheStateAtTokenEnds) {
  // "Q abcdef </s> <mask> a <mask> b": the state is abc|d|e|f, the row 18 ids.
  const std::string_view q = R"({"type":"choice","instructions":"Q","criteria":["a","b"]})";
  struct Case {
    std::uint64_t max_len;
    std::string row;
    bool truncated;
  };
  // At 15 the row is 3 ids too long, so d, e and f go and the single token `abc` stays. At 13 the
  // excess of 5 is more than the 4 state tokens; the whole state goes together with one space,
  // which leaves exactly 13 ids.
  const Case cases[] = {
      {18, "Q abcdef </s> <mask> a <mask> b", false}, {17, "Q abcde </s> <mask> a <mask> b", true},
      {16, "Q abcd </s> <mask> a <mask> b", true},    {15, "Q abc </s> <mask> a <mask> b", true},
      {13, "Q </s> <mask> a <mask> b", true},
  };
  for (const auto& c : cases) {
    auto l = layout();
    l.max_len = c.max_len;
    const auto r = encode(l, kEncoder, R"("abcdef")", q);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].text, c.row);
    EXPECT_LE(r.rows[0].input_ids.size(), c.max_len);
    EXPECT_EQ(r.state_truncated, c.truncated);
  }

  // Token ends are measured once per request, on the first cut.
  auto l = layout();
  l.max_len = 16;
  const PieceEncoder counting({{"<s>", 1}, {"</s>", 2}, {"<mask>", 3}, {"abc", 500}});
  auto state = l.encode_state(counting, json(R"("abcdef")"));
  EXPECT_EQ(state->tokens, 4u);
  // All three calls must cut at 16 and share one `state`, so the token ends found by the first
  // have to serve the others.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.encode(counting, *state, "q", question(q)));
  EXPECT_EQ(counting.char_end_calls, 1);

  // Nothing left to cut.
  for (auto s : {R"("abcdef")", R"("")"}) {
    // This is one below the 13 ids left without a state, so a full and an empty state fail with
    // the same message.
    l.max_len = 12;
    auto st = l.encode_state(kEncoder, json(s));
    const auto r = l.encode(kEncoder, *st, "q", question(q));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              R"(question "q": its instructions and options alone take 13 tokens; the model reads at most 12)");
  }
}

TEST(Von, MarkerCountAndEncoderErrors) {
  const auto l = layout();
  // A tokenizer that reads "##" as the marker.
  const PieceEncoder joining({{"<s>", 1}, {"</s>", 2}, {"<mask>", 3}, {"##", 3}});
  auto state = l.encode_state(joining, json(R"("s")"));
  // `##` is not the marker text, so blanking leaves it in, yet it encodes to the marker's id.
  // Counting ids finds it: two option markers plus this one make 3, and positions would no longer
  // match options.
  const auto r = l.encode(joining, *state, "q", question(R"({"type":"noul","instructions":"a##b"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), R"(question "q": the text tokenizes to 3 option markers for 2 options)");

  PieceEncoder failing;
  failing.fail_on = "bad";
  EXPECT_EQ(l.encode_state(failing, json(R"("bad")")).error(), Error::tokenizer("boom"));
  // This state encodes, so the next error must come from the instructions.
  state = l.encode_state(failing, json(R"("s")"));
  EXPECT_EQ(l.encode(failing, *state, "q", question(R"({"type":"noul","instructions":"bad"})")).error(),
            Error::tokenizer("boom"));
}

TEST(Von, OptionLogits) {
  const auto l = layout();  // prior a = 0.5, b = -1
  using V = std::vector<float>;
  VonRows noul;
  noul.type = QuestionType::noul;
  noul.zero_shot = true;
  // [false, true - (b + a * (prior true - prior false))]
  EXPECT_EQ(l.option_logits(noul, std::vector<V>{{2, 1}, {4, 1}}), (V{1, 1.5f}));
  // Without a prior row the two are swapped but not corrected; the same holds below, where
  // `zero_shot` is clear and the second row is ignored.
  EXPECT_EQ(l.option_logits(noul, std::vector<V>{{2, 1}}), (V{1, 2}));
  noul.zero_shot = false;
  EXPECT_EQ(l.option_logits(noul, std::vector<V>{{2, 1}, {3, 1}}), (V{1, 2}));
  // A noul row with fewer than two logits gives an empty result.
  EXPECT_EQ(l.option_logits(noul, std::vector<V>{{2}}), V{});
  VonRows choice;
  EXPECT_EQ(l.option_logits(choice, std::vector<V>{{0.5f, 1, 2}}), (V{0.5f, 1, 2}));
  EXPECT_EQ(l.option_logits(choice, {}), V{});
}

TEST(Von, ReadsItsConfiguration) {
  // The lists are read by position: `special_tokens` holds ids and then texts, and
  // `zero_shot_prior` is a, then b.
  const auto l = kit::json::from_text<VonLayout>(
      R"({"engine":"onnx","min_markers":0,"max_len":9,"special_tokens":[1,2,3,0,"<m>","</s>"],
          "noul":{"row_order":["true","false"],"default_true":"y","default_false":"n","zero_shot_prior":[1,2.5]}})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->noul.zero_shot_prior.b, 2.5);
  EXPECT_FALSE(l->validate());
}
