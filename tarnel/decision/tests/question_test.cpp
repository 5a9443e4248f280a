/*
 * Checks the parsing of question definitions from JSON, the option texts rendered from them, and
 * the errors reported on the way. Refusals are compared by their full text, so rewording a message
 * means changing the table here. Accepted definitions are followed from the JSON value through
 * parsing to the rendered options, including which parts are normalized and which are kept as
 * given. The last test covers how an error raised without a question id gets one later.
 */
#include "tarnel/decision/question.h"

#include <gtest/gtest.h>

#include "kit/json/reader.h"
#include "kit/json/writer.h"

using kit::json::Value;
using tarnel::decision::ChoiceCriteria;
using tarnel::decision::Error;
using tarnel::decision::NoulCriteria;
using tarnel::decision::parse_questions;
using tarnel::decision::Question;
using tarnel::decision::QuestionType;

namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so
// can't be used in a function that returns one. Bad test JSON is reported as a failure, and the
// caller goes on with whatever the value holds.
Value json(std::string_view text) {
  Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << e.to_string();
  return v;
}

}  // namespace

// Every refusal of the questions object, with its exact text.
TEST(ParseQuestions, RefusesWithExactMessages) {
  struct Case {
    std::string_view questions, message;
  };
  // The cases also fix the order of the checks: the object itself, then each definition's kind,
  // type, instructions and criteria. Type names are case-sensitive, so "Choice" is refused. In
  // ["a", 3, null] the first bad label is the one reported, hence "got number" and not "got null".
  const Case cases[] = {
      {"[]", "questions must be an object of question id -> definition"},
      {"null", "questions must be an object of question id -> definition"},
      {"{}", "questions must contain at least one question"},
      {R"({"q":[]})", R"(question "q": definition must be an object, got list)"},
      {R"({"q":null})", R"(question "q": definition must be an object, got null)"},
      {R"({"q":true})", R"(question "q": definition must be an object, got bool)"},
      {R"({"q":1.5})", R"(question "q": definition must be an object, got number)"},
      {R"({"q":"x"})", R"(question "q": definition must be an object, got string)"},
      {R"({"q":{"type":"Choice","instructions":"x"}})",
       R"(question "q": unknown type "Choice"; use one of ["choice", "noul", "score"])"},
      {R"({"q":{"instructions":"x"}})", R"(question "q": unknown type null; use one of ["choice", "noul", "score"])"},
      // The type is checked before the instructions; its value shown as compact JSON.
      {R"({"q":{"type":{"a": [1, 2.5]}}})",
       R"(question "q": unknown type {"a":[1,2.5]}; use one of ["choice", "noul", "score"])"},
      {R"({"q":{"type":"noul"}})", R"(question "q": no 'instructions'; add the text the model should answer)"},
      {R"({"q":{"type":"choice","instructions":"x"}})",
       R"(question "q": a choice question takes 'criteria' as a dict of label -> description, or a list of labels)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":null}})",
       R"(question "q": a choice question takes 'criteria' as a dict of label -> description, or a list of labels)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":"a"}})",
       R"(question "q": a choice question takes 'criteria' as a dict of label -> description, or a list of labels)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":[]}})",
       R"(question "q": a choice question needs at least one criterion)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":{}}})",
       R"(question "q": a choice question needs at least one criterion)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":["a", 3, null]}})",
       R"(question "q": choice labels must be strings, got number)"},
      {R"({"q":{"type":"choice","instructions":"x","criteria":[{}]}})",
       R"(question "q": choice labels must be strings, got object)"},
      {R"({"q":{"type":"score","instructions":"x","criteria":[]}})",
       R"(question "q": a score question needs at least one level)"},
      {R"({"q":{"type":"score","instructions":"x"}})",
       R"(question "q": a score question takes 'criteria' as a list of level descriptions, index 0 first)"},
      {R"({"q":{"type":"score","instructions":"x","criteria":{"0":"a"}}})",
       R"(question "q": a score question takes 'criteria' as a list of level descriptions, index 0 first)"},
      {R"({"q":{"type":"noul","instructions":"x","criteria":["true"]}})",
       R"(question "q": a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or omits it)"},
      // The first failing question ends the parse; the id is quoted with escapes.
      {R"({"ok":{"type":"noul","instructions":"x"},"a\"b\n\t\u0001é":{"type":"noul"}})",
       "question \"a\\\"b\\n\\t\\u{1}é\": no 'instructions'; add the text the model should answer"},
  };
  for (const auto& c : cases) {
    const auto r = parse_questions(json(c.questions));
    // Must be fatal: reading error() from a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r) << c.questions;
    EXPECT_EQ(r.error().kind, Error::Kind::invalid);
    EXPECT_EQ(r.error().to_string(), c.message) << c.questions;
  }
}

// What a parsed question carries and the option texts a layout shows.
TEST(ParseQuestions, ParsesAndRendersOptions) {
  struct Case {
    std::string_view definition;
    QuestionType type;
    std::string_view instructions;
    // The texts in the order they are shown, which for a noul question is false before true,
    // whatever the order of its criteria.
    std::vector<std::string> options;
  };
  // Empty and null descriptions differ by type. A choice shows just the label for both, a score
  // keeps them as "level 2: " and "level 3: null", and a noul falls back to its default sentence.
  // Descriptions that are not strings are written as JSON with non-ASCII characters kept, as in
  // {"k": ["é"]}, whereas instructions that are not strings escape them.
  const Case cases[] = {
      // Repeated list labels keep their first place; descriptions are null.
      {R"({"type":"choice","instructions":"pick","criteria":["a","b","a"]})", QuestionType::choice, "pick", {"a", "b"}},
      {R"({"type":"choice","instructions":"","criteria":{"yes":"","no":null,"x":1.5,"é":"ü","o":{"k":["é"]}}})",
       QuestionType::choice,
       "",
       {"yes", "no", "x: 1.5", "é: ü", R"(o: {"k": ["é"]})"}},
      // Non-string instructions are Python JSON with ASCII escapes, keys in stored order.
      {R"({"type":"score","instructions":{"b":1,"a":"é"},"criteria":["low",{"min":3},"",null]})",
       QuestionType::score,
       R"({"b": 1, "a": "\u00e9"})",
       {"level 0: low", R"(level 1: {"min": 3})", "level 2: ", "level 3: null"}},
      {R"({"type":"noul","instructions":5})",
       QuestionType::noul,
       "5",
       {"false: no, the statement does not hold", "true: yes, the statement holds"}},
      {R"({"type":"noul","instructions":null,"criteria":null})",
       QuestionType::noul,
       "null",
       {"false: no, the statement does not hold", "true: yes, the statement holds"}},
      // Keys are matched after full lower-casing; other keys are ignored.
      {R"({"type":"noul","instructions":"s","criteria":{"TRUE":"it is","maybe":"x"}})",
       QuestionType::noul,
       "s",
       {"false: no, the statement does not hold", "true: it is"}},
      // A later matching key replaces an earlier one; empty strings take the default.
      {R"({"type":"noul","instructions":"s","criteria":{"True":"first","false":"","true":"second"}})",
       QuestionType::noul,
       "s",
       {"false: no, the statement does not hold", "true: second"}},
      {R"({"type":"noul","instructions":"s","criteria":{"FALSE":["é"],"tRuE":0}})",
       QuestionType::noul,
       "s",
       {R"(false: ["é"])", "true: 0"}},
  };
  for (const auto& c : cases) {
    // Kept in a variable so that the definition stored in the question can be compared with it
    // below.
    const Value def = json(c.definition);
    const auto q = Question::parse("q", def);
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_EQ(q->type, c.type) << c.definition;
    EXPECT_EQ(q->instructions, c.instructions) << c.definition;
    // The stored definition must equal the input in full, even where parsing dropped repeated
    // labels or ignored keys.
    EXPECT_EQ(q->definition, def);
    EXPECT_EQ(q->render_options(), c.options) << c.definition;
    // The count has to match the options after repeats are removed: ["a","b","a"] counts as 2, not
    // 3.
    EXPECT_EQ(q->option_count(), c.options.size()) << c.definition;
  }
}

// The ids are chosen so that sorting would change their order: "z", "", "a" would become "", "a",
// "z". An empty id is accepted too.
TEST(ParseQuestions, KeepsQuestionOrderAndDescriptionKinds) {
  const auto r = parse_questions(json(R"({"z":{"type":"noul","instructions":"a","criteria":{"true":null}},
      "":{"type":"choice","instructions":"b","criteria":{"k":{"x":[1,2.0]}},"extra":1},
      "a":{"type":"score","instructions":"c","criteria":[1,"two"]}})"));
  ASSERT_TRUE(r) << r.error().to_string();
  // Fatal because the entries are indexed right after it.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->entries[0].first, "z");
  EXPECT_EQ(r->entries[1].first, "");
  EXPECT_EQ(r->entries[2].first, "a");
  // A null noul description is kept as given; rendering treats it as absent.
  const auto& noul = std::get<NoulCriteria>(r->entries[0].second.criteria);
  // A missing description and a null one stay distinct: "false" was not given, so its optional is
  // empty, while "true" was given as null, so its optional holds a null value.
  EXPECT_FALSE(noul.false_description);
  ASSERT_TRUE(noul.true_description);
  EXPECT_TRUE(noul.true_description->is_null());
  // Descriptions keep their JSON kinds (2.0 stays a double); the whole definition is kept.
  const auto& choice = std::get<ChoiceCriteria>(r->entries[1].second.criteria);
  // The compact form shows the kind of each number: a 2.0 turned into an integer would be printed
  // as 2.
  EXPECT_EQ(kit::json::to_compact(choice.options[0].second), R"({"x":[1,2.0]})");
  // An unknown key such as "extra" is no error, and it stays in the stored definition.
  EXPECT_NE(r->entries[1].second.definition.find("extra"), nullptr);
}

TEST(DecisionError, RendersAndTakesQuestionIds) {
  // Built with an empty id, then given one by for_question(), which returns the error with the id
  // set. This lets code that doesn't know the question report the option budget, and a caller that
  // does know it add the name.
  const Error budget = Error::too_many_options("", 12, 8);
  EXPECT_EQ(budget.for_question("q7").to_string(),
            R"(question "q7": 12 options exceed the model's option budget (head_max_len=8))");
  // The id replaces an earlier one; other kinds pass unchanged.
  EXPECT_EQ(Error::too_many_options("old", 3, 2).for_question("n\"ew").to_string(),
            R"(question "n\"ew": 3 options exceed the model's option budget (head_max_len=2))");
  // An invalid error already names its question within its text, so adding an id must leave it
  // equal to the original; otherwise the message would carry two.
  const Error invalid = Error::invalid("question \"a\": x");
  EXPECT_EQ(invalid.for_question("q7"), invalid);
  EXPECT_EQ(invalid.to_string(), "question \"a\": x");
  // A tokenizer error has no place for a question id, so "q" doesn't appear in the text.
  EXPECT_EQ(Error::tokenizer("bad merge").for_question("q").to_string(), "tokenizer: bad merge");
}
