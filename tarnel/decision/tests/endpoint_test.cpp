/*
 * Checks how a DecisionLayout turns a question and a state into one token row, and what it refuses
 * on the way. The limits are validated, a question becomes labelled options, and encode() writes
 * state, question and options as one prompt and reports the token positions of the candidates and
 * the query. Expected rows are plain strings, because the shared encoder can decode its own ids.
 * Tests that need other limits change their own copy of layout().
 */
#include "tarnel/decision/endpoint.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::endpoint::DecisionLayout;
using tarnel::decision::endpoint::NullDescription;

namespace {

// With no pieces configured, each character is one token, even inside tags such as "</option>", so
// positions follow from character offsets.
const PieceEncoder kEncoder;

// The choice limit (3) and the score limit (4) differ, so a four-level score passes where a
// four-label choice fails.
DecisionLayout layout() {
  DecisionLayout l;
  l.prompt_version = std::string(tarnel::decision::endpoint::kPromptVersion);
  l.max_row_tokens = 10000;
  l.min_options = 2;
  l.max_options = 3;
  l.max_score_levels = 4;
  return l;
}

// The options of a question as "label=description" texts, descriptions as compact JSON.
std::vector<std::string> options(const DecisionLayout& l, std::string_view definition) {
  // gtest's ASSERT macros need a void function, so a failed check does not return here. The result
  // is tested again before it is read, and a refusal gives an empty list.
  const auto r = l.options("q", question(definition));
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> out;
  if (r)
    for (const auto& o : *r) out.push_back(o.label + "=" + kit::json::to_compact(o.description));
  return out;
}

}  // namespace

TEST(Endpoint, Validate) {
  struct Case {
    std::string version;
    std::uint64_t rows, min, max, levels;
    std::string_view message;
  };
  const std::string v(tarnel::decision::endpoint::kPromptVersion);
  // The rows also fix the order of the checks: the first breaks several rules, yet only the
  // version is reported. min_options must be at least 1 and no larger than either maximum: 4 is
  // over max_options=3, and 3 is over max_score_levels=2. Equal limits of 2 pass.
  const Case cases[] = {
      {"v1", 0, 0, 0, 0, R"(prompt_version "v1" is not "structured-segmented-candidate-endpoints-global-query-v2")"},
      {v, 0, 0, 0, 0, "max_row_tokens must be positive"},
      {v, 1, 0, 3, 3, "min_options=0 does not fit max_options=3 and max_score_levels=3"},
      {v, 1, 4, 3, 5, "min_options=4 does not fit max_options=3 and max_score_levels=5"},
      {v, 1, 3, 3, 2, "min_options=3 does not fit max_options=3 and max_score_levels=2"},
      {v, 1, 2, 2, 2, ""},
  };
  for (const auto& c : cases) {
    auto l = layout();
    l.prompt_version = c.version, l.max_row_tokens = c.rows, l.min_options = c.min, l.max_options = c.max,
    l.max_score_levels = c.levels;
    const auto e = l.validate();
    EXPECT_EQ(e ? e->to_string() : "", c.message);
  }
}

TEST(Endpoint, OptionsOfEachType) {
  auto l = layout();
  // Options keep the order of the definition, b before a, and the default setting leaves a null
  // description null.
  EXPECT_EQ(options(l, R"({"type":"choice","instructions":"x","criteria":{"b":null,"a":{"k":1}}})"),
            (std::vector<std::string>{"b=null", R"(a={"k":1})"}));
  // Now a null choice description becomes its label, while an empty string is kept as it is. The
  // setting stays in force for the rest of the test.
  l.choice_null_description = NullDescription::key;
  EXPECT_EQ(options(l, R"({"type":"choice","instructions":"x","criteria":{"b":null,"a":""}})"),
            (std::vector<std::string>{R"(b="b")", R"(a="")"}));
  // Score labels are the list indexes as text. Four levels are exactly max_score_levels;
  // max_options=3 plays no part.
  EXPECT_EQ(options(l, R"({"type":"score","instructions":"x","criteria":["lo",{"n":2},"hi","top"]})"),
            (std::vector<std::string>{R"(0="lo")", R"(1={"n":2})", R"(2="hi")", R"(3="top")"}));
  EXPECT_EQ(options(l, R"({"type":"noul","instructions":"x"})"),
            (std::vector<std::string>{R"(false="The answer to the question is no.")",
                                      R"(true="The answer to the question is yes.")"}));
  // An absent key gets the default sentence, but a key given as null stays null:
  // NullDescription::key does not reach noul questions.
  EXPECT_EQ(options(l, R"({"type":"noul","instructions":"x","criteria":{"true":null}})"),
            (std::vector<std::string>{R"(false="The answer to the question is no.")", "true=null"}));

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"type":"choice","instructions":"x","criteria":["a","b"]})",
       R"(question "q": this model takes choice criteria as an object of label -> description; write a list of labels as {"label": null, ...})"},
      {R"({"type":"choice","instructions":"x","criteria":{"a":1,"b":2,"c":3,"d":4}})",
       R"(question "q": 4 options exceed the model's option budget (head_max_len=3))"},
      {R"({"type":"choice","instructions":"x","criteria":{"a":1}})",
       R"(question "q": this model takes 2..3 choice options, got 1)"},
      {R"({"type":"score","instructions":"x","criteria":[1,2,3,4,5]})",
       R"(question "q": this model takes 2..4 score levels, got 5)"},
      {R"({"type":"score","instructions":"x","criteria":[1]})",
       R"(question "q": this model takes 2..4 score levels, got 1)"},
      {R"({"type":"noul","instructions":"x","criteria":{"True":"y"}})",
       R"(question "q": noul criteria may contain only "true" and "false", got "True")"},
  };
  // Four labels exceed max_options=3, which the message calls head_max_len; five levels exceed
  // max_score_levels=4; and a single entry is below min_options=2 for both types. Noul keys are
  // case-sensitive, so "True" is refused.
  for (const auto& [definition, message] : refused) {
    const auto r = l.options("q", question(definition));
    ASSERT_FALSE(r) << definition;
    EXPECT_EQ(r.error().to_string(), message);
  }
  // Criteria that the question parser leaves alone but this layout refuses.
  auto noul = question(R"({"type":"noul","instructions":"x"})");
  noul.definition.as_object().insert_or_assign("criteria", json("[1]"));
  EXPECT_EQ(l.options("q", noul).error().to_string(), R"(question "q": noul criteria must be an object)");
}

TEST(Endpoint, GoldenRowAndPositions) {
  const auto l = layout();
  const auto q =
      question(R"({"type":"choice","instructions":{"z":"é","a":[1,2.5]},"criteria":{"yes":null,"no":"nope"}})");
  // Object keys in the state are sorted at both depths, and so are those of the instructions. The
  // criteria are not: "yes" stays before "no".
  const auto row = l.encode(kEncoder, json(R"({"b":{"y":1,"x":"ü"},"a":null})"), "q", q);
  ASSERT_TRUE(row) << row.error().to_string();
  const std::string text = kEncoder.decode(row->input_ids);
  EXPECT_EQ(text,
            "Context:\n"
            R"({"a":null,"b":{"x":"ü","y":1}})"
            "\n\nTask type: choice\nQuestion:\n"
            R"({"a":[1,2.5],"z":"é"})"
            "\nOptions:\n<option>\n"
            R"({"description":null,"key":"yes"})"
            "\n</option>\n<option>\n"
            R"({"description":"nope","key":"no"})"
            "\n</option>\n\nSelect the single option best supported by the context and instructions.\nDecision:");
  // Each candidate is the '>' closing its option; the query the row's last token.
  ASSERT_EQ(row->cand_pos.size(), 2u);
  // One token per character; é and ü before it take two bytes each.
  EXPECT_EQ(row->cand_pos[0], text.find("</option>") + 8 - 2);
  EXPECT_LT(row->cand_pos[0], row->cand_pos[1]);
  EXPECT_LT(row->cand_pos[1], row->query_pos);
  // The encoder gives '>' the id 1000 + 62 = 1062, which confirms the second candidate without
  // another offset sum.
  EXPECT_EQ(row->input_ids[row->cand_pos[1]], fixtures::kCharBase + '>');
  EXPECT_EQ(row->query_pos, row->input_ids.size() - 1);

  // String state and string instructions are written as they stand.
  const auto plain = l.encode(kEncoder, json(R"("page \"text\"")"), "q",
                              question(R"({"type":"noul","instructions":"Is it \"ok\"?"})"));
  EXPECT_TRUE(kEncoder.decode(plain->input_ids)
                  .starts_with("Context:\npage \"text\"\n\nTask type: noul\nQuestion:\nIs it \"ok\"?\nOptions:"));
}

TEST(Endpoint, RowLimitAndEncoderErrors) {
  auto l = layout();
  const auto q = question(R"({"type":"score","instructions":"x","criteria":["a","b"]})");
  const auto full = l.encode(kEncoder, json("1"), "q", q);
  ASSERT_TRUE(full);
  // The limit is inclusive: a row of exactly this length passes, and lowering the limit by one
  // refuses it.
  l.max_row_tokens = full->input_ids.size();
  EXPECT_TRUE(l.encode(kEncoder, json("1"), "q", q));
  l.max_row_tokens -= 1;
  const auto over = l.encode(kEncoder, json("1"), "q", q);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "question \"q\": the row is " + std::to_string(full->input_ids.size()) +
                                          " tokens; the model's limit is " + std::to_string(l.max_row_tokens) +
                                          " and nothing is truncated");

  PieceEncoder failing;
  failing.fail_on = "Decision:";
  // The limit is still one below the row's length here, yet the encoder's own error is the one
  // returned.
  EXPECT_EQ(l.encode(failing, json("1"), "q", q).error(), Error::tokenizer("boom"));
}

TEST(Endpoint, ReadsItsConfiguration) {
  const auto l = kit::json::from_text<DecisionLayout>(
      R"({"engine":"onnx","layout":"decision-endpoint-v1","contract":[8],"prompt_version":"v","max_row_tokens":9,
          "min_options":1,"max_options":4,"max_score_levels":5,"choice_null_description":"key","pad":0})");
  // "v" differs from kPromptVersion and is still read, so reading does not include the version
  // check of validate().
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->choice_null_description, NullDescription::key);
  EXPECT_TRUE(l->sanitize.empty());
  const auto bad = kit::json::from_text<DecisionLayout>(
      R"({"prompt_version":"v","max_row_tokens":9,"min_options":1,"max_options":4,"max_score_levels":5,
          "choice_null_description":"label","pad":0})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("unknown variant `label`, expected `null` or `key`"))
      << bad.error().to_string();
}
