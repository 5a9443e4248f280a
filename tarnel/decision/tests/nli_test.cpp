/*
 * Checks how NLI question definitions turn into hypothesis texts and token rows. The tests follow
 * the path the data takes: templates are filled from named fields, a question yields one or more
 * hypotheses, and each hypothesis is joined with the state into a row that must fit the model's
 * length. Most tests start from the valid configuration built by layout() and change a copy, so a
 * failure points to the one thing changed. A fake encoder with two known pieces keeps the token
 * counts easy to work out by hand.
 */
#include "tarnel/decision/nli.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "kit/json/json.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::layout::TokenIds;
using tarnel::decision::nli::Field;
using tarnel::decision::nli::NliLayout;
using tarnel::decision::nli::render_template;

namespace {

// Only these two texts become single control ids; other text costs one token per character, which
// the length sums below rely on.
const PieceEncoder kEncoder({{"[CLS]", 1}, {"[SEP]", 2}});

// Must stay valid as it stands, because the last Validate case changes nothing and expects no
// error.
NliLayout layout() {
  NliLayout l;
  l.max_len = 100;
  l.special_tokens = {1, 2, 0};
  l.classes = {0, 1};
  l.templates = {{"{instructions} Answer: {option}.", "{instructions} Answer: {label}."},
                 "Level {level}: {description}",
                 "{instructions} {description}",
                 "{instructions}"};
  return l;
}

}  // namespace

TEST(Nli, RendersTemplates) {
  const Field fields[] = {{"a", "1"}, {"b_2", "two"}, {"ü", "u"}};
  // A brace pair is replaced only when it encloses a well-formed name. Empty, blank, hyphenated or
  // unclosed names stay literal, and in "{{a}}" only the inner pair is a field, giving "{1}".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{a}+{b_2}={ü}", "1+two=u"},
      {"{ } {} {a", "{ } {} {a"},
      {"{{a}}", "{1}"},
      {"}{a}{", "}1{"},
      {"{a-b}", "{a-b}"},
      {"", ""},
  };
  for (const auto& [text, out] : cases) {
    const auto r = render_template(text, fields);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, out);
  }
  // A well-formed but unknown name is an error rather than literal text, unlike "{a-b}" above. The
  // message quotes the template with its inner quotes escaped.
  EXPECT_EQ(render_template("Is \"{x}\"?", fields).error().to_string(),
            R"(template "Is \"{x}\"?" uses unknown field {x})");
}

TEST(Nli, Validate) {
  struct Case {
    std::function<void(NliLayout&)> change;
    std::string_view message;
  };
  // Each case breaks one template or the class columns. The fields allowed depend on the template:
  // {description} is used by noul_pair but refused in noul_single, which has no description to
  // show.
  const Case cases[] = {
      {[](NliLayout& l) { l.templates.choice.without_description = "{instructions} {answer}"; },
       R"(template "{instructions} {answer}" uses unknown field {answer})"},
      {[](NliLayout& l) { l.templates.score = "{option}"; }, R"(template "{option}" uses unknown field {option})"},
      {[](NliLayout& l) { l.templates.noul_pair = "{label}"; }, R"(template "{label}" uses unknown field {label})"},
      {[](NliLayout& l) { l.templates.noul_single = "{instructions} {description}"; },
       R"(template "{instructions} {description}" uses unknown field {description})"},
      {[](NliLayout& l) {
         l.classes = {3, 3};
       },
       "classes: entailment and not_entailment share a column"},
      {[](NliLayout&) {}, ""},
  };
  for (const auto& c : cases) {
    auto l = layout();
    c.change(l);
    const auto e = l.validate();
    // validate() returns an empty optional for a good layout, shown here as an empty message.
    EXPECT_EQ(e ? e->to_string() : "", c.message);
  }
}

TEST(Nli, Hypotheses) {
  const auto l = layout();
  struct Case {
    std::string_view definition;
    std::vector<std::string> texts;
    bool single;
  };
  // A choice gives one hypothesis per label, using the second template when the description is
  // null: "blue" gives "Answer: blue." with no colon. Score levels count from 0. A noul with both
  // descriptions gives a pair, false first whatever the order in the definition, while an empty
  // one leaves a single hypothesis made from the instructions alone.
  const Case cases[] = {
      {R"({"type":"choice","instructions":"Colour?","criteria":{"red":"the colour of blood","blue":null,"x":{"k":1}}})",
       {"Colour? Answer: red: the colour of blood.", "Colour? Answer: blue.", R"(Colour? Answer: x: {"k": 1}.)"},
       false},
      {R"({"type":"score","instructions":"How?","criteria":["low",{"n":2}]})",
       {"Level 0: low", R"(Level 1: {"n": 2})"},
       false},
      {R"({"type":"noul","instructions":"Open?","criteria":{"true":"it is open","false":"it is shut"}})",
       {"Open? it is shut", "Open? it is open"},
       false},
      {R"({"type":"noul","instructions":"Open?","criteria":{"true":"it is open","false":""}})", {"Open?"}, true},
  };
  for (const auto& c : cases) {
    const auto h = l.hypotheses(question(c.definition));
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->texts, c.texts) << c.definition;
    EXPECT_EQ(h->single, c.single);
  }
}

TEST(Nli, RowsAndRoomForTheState) {
  auto l = layout();
  // A row spends three tokens on [CLS] and two [SEP], so 10 leaves 7 for state and hypothesis
  // together.
  l.max_len = 10;
  l.templates.noul_single = "{instructions}";
  const TokenIds state = *kEncoder.encode("abc");
  struct Case {
    std::string instructions;  // the hypothesis, one token per character
    TokenIds state;
    std::string row;
    bool truncated;
    std::string_view error;
  };
  // With the three-token state "abc", a hypothesis of 7 leaves 0 tokens and is refused, 6 leaves 1
  // so the state is cut to "a", and 4 fits exactly (3 + 3 + 4 = 10). An empty state needs no room,
  // so 7 passes there, but 8 is refused even then.
  const Case cases[] = {
      {"1234567", state, "", false,
       R"(question "q": its hypothesis is 7 tokens and leaves no room for the state (the model reads 10 tokens per state and hypothesis); shorten the instructions or options)"},
      {"1234567", {}, "[CLS][SEP]1234567[SEP]", false, ""},
      {"123456", state, "[CLS]a[SEP]123456[SEP]", true, ""},
      {"1234", state, "[CLS]abc[SEP]1234[SEP]", false, ""},
      {"12345678",
       {},
       "",
       false,
       R"(question "q": its hypothesis is 8 tokens and leaves no room for the state (the model reads 10 tokens per state and hypothesis); shorten the instructions or options)"},
  };
  for (const auto& c : cases) {
    const auto r =
        l.encode(kEncoder, c.state, "q", question(R"({"type":"noul","instructions":")" + c.instructions + "\"}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.instructions;
      EXPECT_EQ(r.error().to_string(), c.error);
      // A refused case has no rows to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(kEncoder.decode(r->rows[0]), c.row);
    EXPECT_EQ(r->state_truncated, c.truncated) << c.row;
    EXPECT_TRUE(r->single);
  }

  // A tokenizer failure must come through unchanged, without the question id being added.
  PieceEncoder failing;
  failing.fail_on = "bad";
  EXPECT_EQ(l.encode(failing, state, "q", question(R"({"type":"noul","instructions":"bad"})")).error(),
            Error::tokenizer("boom"));
}

TEST(Nli, ReadsItsConfiguration) {
  // The choice templates are read as an array, described form first. The "engine" key is not a
  // layout setting and must not make reading fail, and a missing "sanitize" leaves the list empty.
  const auto l = kit::json::from_text<NliLayout>(
      R"({"engine":"onnx","max_len":9,"special_tokens":[1,2,0],"classes":{"entailment":2,"not_entailment":0},
          "templates":{"choice":["{option}","{label}"],"score":"s","noul_pair":"p","noul_single":"n"}})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->templates.choice.without_description, "{label}");
  EXPECT_TRUE(l->sanitize.empty());
  // Templates without any field, such as "s", are valid: validation refuses unknown fields but
  // doesn't demand known ones.
  EXPECT_FALSE(l->validate());
}
