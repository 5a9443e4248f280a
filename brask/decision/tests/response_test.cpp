/*
 * Covers decision responses from three sides: the check of a response against the request it
 * answers, reading from text and from a Value, and writing. Reading settles only shape and types,
 * so a noul of 2 reads and is refused later by validate_for, which knows the questions. The last
 * test joins the two answer types, turning the local models' answers into Values and sending them
 * through the same reader and check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brask/decision/response.h"
#include "tarnel/decision/answer.h"

namespace {

using brask::decision::Answer;
using brask::decision::DecisionRequest;
using brask::decision::DecisionResponse;
using kit::json::Value;

// Takes a bare list of question members. A list that does not read makes value() throw, which
// fails the test at once. The request is not validated here.
DecisionRequest request(const std::string& questions) {
  return kit::json::from_text<DecisionRequest>(R"({"state":1,"model":"m","questions":{)" + questions + "}}").value();
}

const std::string noul_q = R"({"type":"noul","instructions":"i"})";
const std::string choice_q = R"({"type":"choice","instructions":"i","criteria":{"yes":1,"no":2}})";
const std::string score4_q = R"({"type":"score","instructions":"i","criteria":["a","b","c","d"]})";

// The value is written as given, in range or not, because reading does not check the range and the
// check under test must.
std::string noul(double v) { return R"({"type":"noul","noul":)" + kit::json::to_text(v) + "}"; }
std::string choice(const std::string& pick, const std::string& probabilities, double confidence = 0.9) {
  return R"({"type":"choice","choice":")" + pick + R"(","probabilities":{)" + probabilities + R"(},"confidence":)" +
         kit::json::to_text(confidence) + "}";
}
// Legend and probabilities are keyed by level number as a string, "0" to "3" for the four levels
// of score4_q. Replacing either default lets a case break one map while the other stays right.
std::string score(double s, const std::string& legend = R"("0":"a","1":"b","2":"c","3":"d")",
                  const std::string& probabilities = R"("0":0.25,"1":0.25,"2":0.25,"3":0.25)") {
  return R"({"type":"score","score":)" + kit::json::to_text(s) + R"(,"legend":{)" + legend + R"(},"probabilities":{)" +
         probabilities + R"(},"confidence":0.5})";
}

// The checks run in a fixed order: blank model, then number of answers, then the questions in byte
// order. Two questions with one answer are incomplete, while answers a and c for questions a and b
// have the right count and so fail on the omitted b. With a of the wrong kind and b missing, a is
// named because it comes first. A repeated answer collapses to one entry and again leaves too few.
TEST(DecisionResponseCheck, AgainstItsRequest) {
  const std::string incomplete = "The decision model returned an incomplete response.";
  auto invalid = [](const std::string& id) { return "The decision model returned an invalid answer for " + id + "."; };
  struct Case {
    std::string questions;
    std::string model;
    std::string answers;
    std::string message;
  };
  // Choice probabilities need only sum to about 1: 0.985 and 1.015 pass, 0.97 does not. The row
  // with 0 and 1.01 has a sum closer to 1 than those, so it is the single value above 1 that is
  // refused. For four levels a score may run from 0 to 3, so 2.5 passes, 3.5 fails, and negative
  // zero counts as zero. Legend keys must match exactly, "00" is not "0", but legend values are
  // not compared with the criteria. The answering model may differ from the one requested.
  const std::vector<Case> cases = {
      {R"("a":)" + noul_q, R"(" \t ")", R"("a":)" + noul(0.5), incomplete},
      {R"("a":)" + noul_q, "\"\u00a0\u00a0\"", R"("a":)" + noul(0.5), incomplete},
      {R"("a":)" + noul_q, R"("another-model")", R"("a":)" + noul(0.5), ""},
      {R"("a":)" + noul_q + R"(,"b":)" + noul_q, R"("m")", R"("a":)" + noul(0.5), incomplete},
      {R"("a":)" + noul_q + R"(,"b":)" + noul_q, R"("m")", R"("a":)" + noul(0.5) + R"(,"c":)" + noul(0.5),
       "The decision model omitted question b."},
      {R"("a":)" + noul_q + R"(,"b":)" + noul_q, R"("m")", R"("a":)" + choice("yes", "") + R"(,"z":)" + noul(0.5),
       invalid("a")},
      {R"("a":)" + noul_q + R"(,"B":)" + noul_q, R"("m")", R"("a":)" + noul(2) + R"(,"B":)" + noul(-1), invalid("B")},
      {R"("a":)" + noul_q + R"(,"b":)" + noul_q, R"("m")", R"("a":)" + noul(0.1) + R"(,"a":)" + noul(0.2), incomplete},
      {R"("a":)" + noul_q, R"("m")", R"("a":)" + noul(0), ""},
      {R"("a":)" + noul_q, R"("m")", R"("a":)" + noul(1), ""},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + noul(1), invalid("c")},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0.2,"yes":0.8)"), ""},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("Yes", R"("no":0.2,"yes":0.8)"), invalid("c")},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0.2,"yes":0.785)"), ""},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0.2,"yes":0.815)"), ""},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0.2,"yes":0.77)"), invalid("c")},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0,"yes":1.01)"), invalid("c")},
      {R"("c":)" + choice_q, R"("m")", R"("c":)" + choice("yes", R"("no":0.2,"yes":0.8)", 1.5), invalid("c")},
      {R"("c":{"type":"choice","instructions":"i","criteria":{"yes":1,"no":2,"maybe":3}})", R"("m")",
       R"("c":)" + choice("yes", R"("no":0.2,"yes":0.8)"), invalid("c")},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(2.5), ""},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(3.5), invalid("s")},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(-0.0), ""},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(-0.1), invalid("s")},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(1, R"("00":"a","1":"b","2":"c","3":"d")"), invalid("s")},
      {R"("s":)" + score4_q, R"("m")", R"("s":)" + score(1, R"("0":[],"1":null,"2":{},"3":7)"), ""},
      {R"("s":)" + score4_q, R"("m")",
       R"("s":)" + score(1, R"("0":"a","1":"b","2":"c","3":"d")", R"("0":0.5,"1":0.5,"2":0,"4":0)"), invalid("s")},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"model":)" + c.model + R"(,"answers":{)" + c.answers + "}}";
    const auto response = kit::json::from_text<DecisionResponse>(text);
    // Rows that expect a refusal must still read, so the message compared below can only come from
    // validate_for.
    ASSERT_TRUE(response) << text << ": " << response.error().to_string();
    const auto checked = response->validate_for(request(c.questions));
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message) << text;
  }
}

TEST(DecisionResponseReading, FormsFromTextAndValue) {
  struct Case {
    std::string text;
    std::string error;  // a part of the reading error; empty: reads
  };
  // Unknown members are ignored in the response, in usage and in an answer, and usage may be null
  // or absent. Token counts must be whole and not negative, while a noul may be written as the
  // integer 1. The type of an answer need not come first: {"noul":0.5,"type":"noul"} reads.
  const std::vector<Case> cases = {
      {R"({"model":"m","answers":{},"usage":null})", ""},
      {R"({"model":"m","answers":{},"extra":[1]})", ""},
      {R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":2,"cached":3}})", ""},
      {R"({"model":"m","answers":{},"usage":{"input_tokens":12.5,"output_tokens":2}})", "invalid type"},
      {R"({"model":"m","answers":{},"usage":{"input_tokens":-1,"output_tokens":2}})", "invalid"},
      {R"({"model":"m","answers":{},"usage":{"input_tokens":1,"input_tokens":1,"output_tokens":2}})", "duplicate"},
      {R"({"model":"m","answers":{},"usage":"x"})", "expected struct Usage"},
      {R"("m")", "expected struct DecisionResponse"},
      {R"({"model":"m"})", "missing field `answers`"},
      {R"({"model":"m","model":"m","answers":{}})", "duplicate field `model`"},
      {R"({"model":"m","answers":{"a":{"noul":0.5,"type":"noul","note":1}}})", ""},
      {R"({"model":"m","answers":{"a":{"noul":1,"type":"noul"}}})", ""},
      {R"({"model":"m","answers":{"a":{"type":"noul"}}})", "missing field `noul`"},
      {R"({"model":"m","answers":{"a":{"type":"noul","noul":"x"}}})", "invalid type"},
      {R"({"model":"m","answers":{"a":{"type":"noul","noul":1,"noul":1}}})", "duplicate"},
      {R"({"model":"m","answers":{"a":{"type":"maybe"}}})", "unknown variant"},
      {R"({"model":"m","answers":{"a":{"noul":1}}})", "missing field `type`"},
      {R"({"model":"m","answers":{"a":{"type":1}}})", "invalid type"},
      {R"({"model":"m","answers":{"a":{"type":"choice","choice":1,"probabilities":{},"confidence":1}}})",
       "invalid type"},
      {R"({"model":"m","answers":{"a":{"type":"choice","choice":"x","probabilities":{"x":"1"},"confidence":1}}})",
       "invalid type"},
      {R"({"model":"m","answers":{"a":{"type":"score","score":1,"legend":[],"probabilities":{},"confidence":1}}})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    const auto text = kit::json::from_text<DecisionResponse>(c.text);
    EXPECT_EQ(text.has_value(), c.error.empty()) << c.text;
    // A Value holds each key once, so a repeated key is a fault of text only.
    if (c.error == "duplicate" || c.error.starts_with("duplicate field")) continue;
    const auto value = kit::json::from_value<DecisionResponse>(kit::json::from_text<Value>(c.text).value());
    EXPECT_EQ(value.has_value(), c.error.empty()) << c.text;
    // error() may only be called on a failed read, and rows that should read have none. A wrong
    // outcome has already been reported by the comparison above.
    if (!text) {
      EXPECT_NE(text.error().message.find(c.error), std::string::npos) << text.error().message;
    }
    if (!value) {
      EXPECT_NE(value.error().message.find(c.error), std::string::npos) << value.error().message;
    }
  }
}

TEST(DecisionResponseWriting, KeyOrderNullUsageAndFloats) {
  // Entries are added out of order, b, a, B, and so are the inner maps, so the expected text shows
  // the order the records impose and not the order of insertion.
  DecisionResponse r{"m", {}, std::nullopt};
  r.answers["b"] =
      brask::decision::ScoreAnswer{1.0, {{"1", Value("hi")}, {"0", Value(nullptr)}}, {{"1", 1.0}, {"0", 0.0}}, 1.0};
  r.answers["a"] = brask::decision::ChoiceAnswer{"x", {{"y", 0.25}, {"x", 0.75}}, 0.5};
  r.answers["B"] = brask::decision::NoulAnswer{1.0};
  const std::string text = kit::json::to_text(r);
  // Byte order puts "B" before "a". Whole floating-point values keep their fraction, 1.0 and not
  // 1, and a missing usage is written as null, not left out.
  EXPECT_EQ(text, R"({"model":"m","answers":{"B":{"type":"noul","noul":1.0},)"
                  R"("a":{"type":"choice","choice":"x","probabilities":{"x":0.75,"y":0.25},"confidence":0.5},)"
                  R"("b":{"type":"score","score":1.0,"legend":{"0":null,"1":"hi"},"probabilities":{"0":0.0,"1":1.0},)"
                  R"("confidence":1.0}},"usage":null})");
  // Both routes must bring back an equal record, including the null legend entry and the empty
  // usage.
  EXPECT_EQ(kit::json::from_text<DecisionResponse>(text).value(), r);
  EXPECT_EQ(kit::json::from_value<DecisionResponse>(kit::json::to_value(r)).value(), r);
}

// The local models' answer objects read back as answers of their kind and
// pass the check against the same questions.
TEST(DecisionResponseReading, LocalAnswerObjectsReadBack) {
  namespace ta = tarnel::decision;
  struct Case {
    std::string definition;
    std::vector<double> probabilities;
    std::size_t kind;  // index of the Answer alternative
  };
  // One probability is given per outcome: two for the noul, one per label for the choice and one
  // per level for the score. The kinds follow the order of the alternatives in Answer, so
  // reordering that variant changes these indexes.
  const std::vector<Case> cases = {
      {noul_q, {0.3, 0.7}, 0},
      {choice_q, {0.123456, 0.876544}, 1},
      {score4_q, {0.1, 0.2, 0.3, 0.4}, 2},
  };
  for (const auto& c : cases) {
    const auto definition = kit::json::from_text<Value>(c.definition).value();
    const auto question = ta::Question::parse("q", definition);
    ASSERT_TRUE(question);
    const auto object = ta::Answer(c.probabilities, question->type).to_mardle(*question);
    ASSERT_TRUE(object);
    const auto answer = kit::json::from_value<Answer>(*object);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->index(), c.kind);
    // The answer is filed under "q", the same id the request below uses; another id would be
    // reported as an omitted question.
    DecisionResponse response{"local", {{"q", *answer}}, std::nullopt};
    EXPECT_TRUE(response.validate_for(request(R"("q":)" + c.definition))) << kit::json::to_text(*object);
  }
}

}  // namespace
