/*
 * Tests the OpenAI format conversions as pure functions, without a connection: a request is turned
 * into its payload and compared as exact text, and reply texts are parsed, converted and checked
 * against the request they answer. The stages fail separately. Text of the wrong shape is refused
 * by the parser, while a well-formed reply that does not fit the questions is refused by the
 * conversion or by the validation that follows it. Requests come from one helper that takes
 * fragments of JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask/decision/openai.h"

namespace {

using brask::decision::DecisionRequest;
namespace oa = brask::decision::openai;
using kit::json::Value;

// state is a complete JSON value, so a string needs its own quotes, while questions is a list of
// members without the outer braces. Bad fragments throw from value().
DecisionRequest request(const std::string& state, const std::string& questions) {
  return kit::json::from_text<DecisionRequest>(R"({"state":)" + state + R"(,"model":"gpt-6-luna","questions":{)" +
                                               questions + "}}")
      .value();
}

// The questions are given as b, a, c, s and expected as a, b, c, s, and the choices likewise come
// out with no before yes. The wire form has text where the request may hold JSON: an object
// becomes its JSON text and null becomes "null". Predicates have no criteria member, so theirs are
// appended to the instructions on a new line. Score levels are labelled by position, starting at
// "0".
TEST(OpenaiPayload, QuestionsAndStateInWireForm) {
  const auto r =
      request(R"({"a":1})", R"("b":{"type":"noul","instructions":"Is it?","criteria":{"true":"yes"}},)"
                            R"("a":{"type":"noul","instructions":{"ask":[1,2]}},)"
                            R"("c":{"type":"choice","instructions":"Pick","criteria":{"yes":"Y","no":null}},)"
                            R"("s":{"type":"score","instructions":"Rate","criteria":["low","mid",{"x":"high"}]})");
  EXPECT_EQ(kit::json::to_text(oa::request_payload(r)),
            R"({"model":"gpt-6-luna","input":"{\"a\":1}","questions":[)"
            R"({"type":"predicate","name":"a","instructions":"{\"ask\":[1,2]}"},)"
            R"({"type":"predicate","name":"b","instructions":"Is it?\nCriteria: {\"true\":\"yes\"}"},)"
            R"({"type":"choice","name":"c","instructions":"Pick","choices":[{"value":"no","description":"null"},)"
            R"({"value":"yes","description":"Y"}]},)"
            R"({"type":"score","name":"s","instructions":"Rate","levels":[{"label":"0","description":"low"},)"
            R"({"label":"1","description":"mid"},{"label":"2","description":"{\"x\":\"high\"}"}]}]})");
  // A state that is already a string is sent as its contents; encoding it again would add a second
  // pair of quotes.
  EXPECT_EQ(
      kit::json::to_text(
          oa::request_payload(request(R"("plain \"text\"")", R"("a":{"type":"noul","instructions":"i"})"))),
      R"({"model":"gpt-6-luna","input":"plain \"text\"","questions":[{"type":"predicate","name":"a","instructions":"i"}]})");
}

// Pairs questions with a reply and the expected message. The three lambdas build answers with
// sound fixed fields, so that a case shows just the part it varies.
TEST(OpenaiReply, ConvertedAnswerByAnswer) {
  const std::string two = R"("b":{"type":"noul","instructions":"i"},"a":{"type":"noul","instructions":"i"})";
  const std::string choice = R"("c":{"type":"choice","instructions":"i","criteria":{"yes":1,"no":2}})";
  const std::string score = R"("s":{"type":"score","instructions":"i","criteria":["low","mid","high"]})";
  auto predicate = [](const std::string& name, double p = 0.5) {
    return R"({"type":"predicate","name":")" + name + R"(","probability":)" + kit::json::to_text(p) + "}";
  };
  auto choice_answer = [](const std::string& pick, const std::string& list) {
    return R"({"type":"choice","name":"c","choice":")" + pick + R"(","confidence":0.5,"probabilities":[)" + list + "]}";
  };
  auto score_answer = [](const std::string& list) {
    return R"({"type":"score","name":"s","score":1,"confidence":0.5,"probabilities":[)" + list + "]}";
  };
  // A complete set for three criteria: levels 0, 1 and 2 appear once each, with probabilities 0.2
  // + 0.5 + 0.3 = 1.
  const std::string p3 = R"({"value":0,"label":"0","probability":0.2},{"value":1,"label":"1","probability":0.5},)"
                         R"({"value":2,"label":"2","probability":0.3})";
  struct Case {
    std::string questions;
    std::string answers;
    std::string message;  // empty: converts and passes the check
  };
  // Answers are matched by position and name together, so swapped answers fail although both names
  // exist, and a missing or null name counts as a mismatch. Three criteria allow levels 0 to 2, so
  // 3 is unknown, and so is value 1 with the label "01". The levels 1, 1, 2 are reported as a
  // duplicate although 0 is missing too; 1 and 2 alone are reported as missing a level.
  const std::vector<Case> cases = {
      {two, predicate("a") + "," + predicate("b"), ""},
      {two, predicate("b") + "," + predicate("a"), "OpenAI Decisions returned mismatched question names or order."},
      {two, R"({"type":"predicate","probability":0.5},)" + predicate("b"),
       "OpenAI Decisions returned mismatched question names or order."},
      {two, R"({"type":"predicate","name":null,"probability":0.5},)" + predicate("b"),
       "OpenAI Decisions returned mismatched question names or order."},
      {two, predicate("a"), "OpenAI Decisions returned an incomplete response."},
      {two, predicate("a", 1.5) + "," + predicate("b"), "The decision model returned an invalid answer for a."},
      {choice, R"({"type":"predicate","name":"c","probability":0.5})",
       "OpenAI Decisions returned an unexpected answer type."},
      {choice, R"({"type":"refusal","name":"c","why":"no"})",
       "OpenAI Decisions refused a question. Revise the decision input or question."},
      {choice, choice_answer("yes", R"({"value":"yes","probability":0.7},{"value":"no","probability":0.3})"), ""},
      {choice, choice_answer("yes", R"({"value":"yes","probability":0.7},{"value":"yes","probability":0.3})"),
       "OpenAI Decisions returned duplicate or missing choices."},
      {choice, choice_answer("yes", R"({"value":"yes","probability":1})"),
       "OpenAI Decisions returned duplicate or missing choices."},
      {choice, choice_answer("yes", R"({"value":"yes","probability":0.7},{"value":"maybe","probability":0.3})"),
       "The decision model returned an invalid answer for c."},
      {score, score_answer(p3), ""},
      {score,
       score_answer(R"({"value":3,"label":"3","probability":0.2},{"value":1,"label":"1","probability":0.5},)"
                    R"({"value":2,"label":"2","probability":0.3})"),
       "OpenAI Decisions returned an unknown score level."},
      {score, score_answer(R"({"value":1,"label":"01","probability":0.2})"),
       "OpenAI Decisions returned an unknown score level."},
      {score,
       score_answer(R"({"value":1,"label":"1","probability":0.2},{"value":1,"label":"1","probability":0.5},)"
                    R"({"value":2,"label":"2","probability":0.3})"),
       "OpenAI Decisions returned duplicate score levels."},
      {score, score_answer(R"({"value":1,"label":"1","probability":0.5},{"value":2,"label":"2","probability":0.5})"),
       "OpenAI Decisions returned missing score levels."},
  };
  for (const auto& c : cases) {
    const auto r = request("1", c.questions);
    const std::string text =
        R"({"model":"gpt-6-luna","answers":[)" + c.answers + R"(],"usage":{"input_tokens":3,"output_tokens":4}})";
    auto reply = kit::json::from_text<oa::Response>(text);
    // The text of each case must parse, which proves that the expected error comes from a later
    // stage. It is fatal because the reply is dereferenced next.
    ASSERT_TRUE(reply) << text << reply.error().to_string();
    auto response = oa::convert(r, std::move(*reply));
    // A converted response still has to pass the request's own check, and an error from there
    // replaces it, so one comparison below covers both stages.
    if (response) {
      auto checked = response->validate_for(r);
      if (!checked) response = std::unexpected(checked.error());
    }
    EXPECT_EQ(response ? std::string() : response.error().message, c.message) << text;
  }
}

// The legend keeps the criteria as JSON values, an object and a null included, unlike the payload,
// which turns them into text. The levels arrive as 2, 0, 1 and must come out in order. The model
// name "x" is taken from the reply, not from the request.
TEST(OpenaiReply, ScoreLegendHoldsTheCriteriaAsGiven) {
  const auto r = request("1", R"("s":{"type":"score","instructions":"i","criteria":["low",{"m":[1]},null]})");
  auto reply = kit::json::from_text<oa::Response>(
      R"({"model":"x","answers":[{"name":"s","type":"score","score":0.5,"confidence":0.1,"probabilities":[)"
      R"({"value":2,"label":"2","probability":0},{"value":0,"label":"0","probability":0.5},)"
      R"({"value":1,"label":"1","probability":0.5}]}],"usage":{"input_tokens":1,"output_tokens":2}})");
  ASSERT_TRUE(reply);
  const auto response = oa::convert(r, std::move(*reply));
  ASSERT_TRUE(response);
  EXPECT_EQ(kit::json::to_text(*response),
            R"({"model":"x","answers":{"s":{"type":"score","score":0.5,"legend":{"0":"low","1":{"m":[1]},"2":null},)"
            R"("probabilities":{"0":0.5,"1":0.5,"2":0.0},"confidence":0.1}},)"
            R"("usage":{"input_tokens":1,"output_tokens":2}})");
}

// These must fail while parsing, before a request is involved: no usage, an unknown answer type, a
// score level of -1 or 0.5, and a repeated member. A level such as 3 is different: it parses and
// is refused later, when the number of criteria is known.
TEST(OpenaiReply, UnreadableReplies) {
  for (const std::string text : {
           R"({"model":"m","answers":[]})",
           R"({"model":"m","answers":[{"type":"guess","name":"a"}],"usage":{"input_tokens":1,"output_tokens":2}})",
           R"({"model":"m","answers":[{"type":"score","name":"s","score":1,"confidence":1,"probabilities":[)"
           R"({"value":-1,"label":"0","probability":1}]}],"usage":{"input_tokens":1,"output_tokens":2}})",
           R"({"model":"m","answers":[{"type":"score","name":"s","score":1,"confidence":1,"probabilities":[)"
           R"({"value":0.5,"label":"0","probability":1}]}],"usage":{"input_tokens":1,"output_tokens":2}})",
           R"({"model":"m","model":"m","answers":[],"usage":{"input_tokens":1,"output_tokens":2}})",
       })
    EXPECT_FALSE(kit::json::from_text<oa::Response>(text)) << text;
}

}  // namespace
