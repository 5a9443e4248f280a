/*
 * Checks the last step of a decision: turning probabilities into the answer that is written out.
 * Question::parse gives the question, Answer::from_logits turns model scores into probabilities
 * with a Calibration, and to_mardle builds a JSON value that is compared as text, so member order
 * and number spelling count too. Two tests run through tables of results computed in Python, while
 * the others hold their cases in code, among them inputs that must be refused. The tests share no
 * state beyond two small helpers.
 */
#include "tarnel/decision/answer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "kit/json/json.h"
#include "tables.h"
#include "tarnel/decision/pyjson.h"

using kit::json::Value;
using tarnel::decision::Answer;
using tarnel::decision::Calibration;
using tarnel::decision::CalibrationFile;
using tarnel::decision::Question;
using tarnel::decision::QuestionType;
using tarnel::decision::round4;
namespace pyjson = tarnel::decision::pyjson;

namespace {

// The answer as Python writes json.dumps(answer, separators=(",", ":"), ensure_ascii=False).
std::string text(const Value& v) {
  std::string out;
  pyjson::write_value(out, v, {",", ":", false, false});
  return out;
}

// Definitions passed here must be well formed. ASSERT macros work only in functions returning
// void, so the checks are EXPECTs, which do not stop the dereferences after them.
Question question(std::string_view definition) {
  const auto v = kit::json::from_text<Value>(definition);
  EXPECT_TRUE(v);
  const auto q = Question::parse("q", *v);
  EXPECT_TRUE(q) << q.error().to_string();
  return *q;
}

}  // namespace

// Python's float(format(x, ".4f")) for random values, every exact tie at the
// fifth decimal (odd multiples of 1/32), near ties and large and tiny values.
TEST(Round4, MatchesPythonOnRoundingTable) {
  for (const auto& r : tables::words("round4.txt")) {
    ASSERT_EQ(r.size(), 2u);
    const double x = tables::from_bits(r[0]);
    // Compares bit patterns because == on doubles treats -0.0 and 0.0 as equal and NaN as unequal
    // to itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(round4(x)), std::bit_cast<std::uint64_t>(tables::from_bits(r[1])))
        << "x = " << pyjson::float_repr_upto(16, x) << " gave " << pyjson::float_repr_upto(16, round4(x));
  }
}

TEST(Round4, KeepsSignAndNonFiniteValues) {
  // signbit is needed here: -0.0 == 0.0 holds, so EXPECT_EQ would not notice a lost sign.
  EXPECT_TRUE(std::signbit(round4(-0.0)));
  EXPECT_TRUE(std::signbit(round4(-0.00004)));
  EXPECT_EQ(round4(0.99995), 1.0);
  // 0.03125 is exactly 1/32, a true tie between 0.0312 and 0.0313, and the even last digit wins.
  EXPECT_EQ(round4(0.03125), 0.0312);
  EXPECT_EQ(round4(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(round4(NAN)));
}

// Whole answers computed independently in Python from question, calibration
// file, float32 logits and token count, compared as text.
TEST(Answer, MatchesPythonOnAnswerTable) {
  int row = 0;
  for (const auto& c : tables::jsonl("answers.jsonl")) {
    ++row;
    const auto q = Question::parse("q", *c.find("question"));
    ASSERT_TRUE(q) << "row " << row << ": " << q.error().to_string();
    Calibration cal;
    // A null file leaves the default-constructed Calibration in place, which covers questions
    // answered without a calibration file.
    if (const Value& f = *c.find("file"); !f.is_null()) {
      const auto file = kit::json::from_value<CalibrationFile>(f);
      ASSERT_TRUE(file) << "row " << row << ": " << file.error().to_string();
      cal = Calibration::from_file(*file);
    }
    std::vector<float> logits;
    // Narrowing to float matters: the table was computed from float32 scores, and keeping doubles
    // would change the last digits of some probabilities.
    for (const auto& l : c.find("logits")->as_array()) logits.push_back(static_cast<float>(l.as_number().as_double()));
    const auto answer = Answer::from_logits(*q, cal, logits, c.find("tokens")->as_number().u64());
    ASSERT_TRUE(answer) << "row " << row << ": " << answer.error().to_string();
    const auto written = answer->to_mardle(*q);
    ASSERT_TRUE(written) << "row " << row << ": " << written.error().to_string();
    EXPECT_EQ(text(*written), c.find("answer")->as_string()) << "row " << row;
  }
}

// Answers written from given probabilities: member order, number kinds,
// ties, confidence bounds and lists that do not match the options.
TEST(Answer, WritesTypedAnswers) {
  struct Case {
    std::string_view question;
    std::vector<double> probabilities;
    std::string_view answer;
  };
  // The expected confidences follow (max - 1/n) / (1 - 1/n), with n the number of probabilities:
  // 0.5 of three gives (0.5 - 0.3333) / 0.6667 = 0.25, and an even split gives 0. A single
  // probability gives 1.0. On a tie the first option wins. A score is the mean level index, 0*0.1
  // + 1*0.2 + 2*0.7 = 1.6.
  const Case cases[] = {
      {R"({"type":"choice","instructions":"x","criteria":["a","b","c"]})",
       {0.2, 0.5, 0.3},
       R"({"type":"choice","choice":"b","confidence":0.25,"probabilities":{"a":0.2,"b":0.5,"c":0.3}})"},
      {R"({"type":"choice","instructions":"x","criteria":["a","b","c"]})",
       {0.4, 0.4, 0.2},
       R"({"type":"choice","choice":"a","confidence":0.1,"probabilities":{"a":0.4,"b":0.4,"c":0.2}})"},
      {R"({"type":"choice","instructions":"x","criteria":["a","b"]})",
       {0.5, 0.5},
       R"({"type":"choice","choice":"a","confidence":0.0,"probabilities":{"a":0.5,"b":0.5}})"},
      {R"({"type":"choice","instructions":"x","criteria":["a","b"]})",
       {0.0, 1.0},
       R"({"type":"choice","choice":"b","confidence":1.0,"probabilities":{"a":0.0,"b":1.0}})"},
      {R"({"type":"choice","instructions":"x","criteria":["only"]})",
       {1.0},
       R"({"type":"choice","choice":"only","confidence":1.0,"probabilities":{"only":1.0}})"},
      // More probabilities than options: the winner has no label.
      {R"({"type":"choice","instructions":"x","criteria":["a"]})",
       {0.1, 0.9},
       R"({"type":"choice","choice":null,"confidence":0.8,"probabilities":{"a":0.1}})"},
      {R"({"type":"score","instructions":"x","criteria":["low","mid","high"]})",
       {0.1, 0.2, 0.7},
       R"({"type":"score","score":1.6,"confidence":0.55,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"},
      {R"({"type":"score","instructions":"x","criteria":[{"what":"w","n":[1,2.0]},null]})",
       {1.0},
       R"({"type":"score","score":0.0,"confidence":1.0,"legend":{"0":{"what":"w","n":[1,2.0]},"1":null},"probabilities":{"0":1.0}})"},
      {R"({"type":"noul","instructions":"x"})", {0.3, 0.7}, R"({"type":"noul","noul":0.7})"},
      {R"({"type":"noul","instructions":"x"})", {0.12345, 0.87655}, R"({"type":"noul","noul":0.8766})"},
  };
  for (const auto& c : cases) {
    const Question q = question(c.question);
    // Builds the Answer directly, without from_logits, so the probabilities are exactly those of
    // the case and no softmax rounding gets in.
    const auto v = Answer(c.probabilities, q.type).to_mardle(q);
    ASSERT_TRUE(v) << c.question << ": " << v.error().to_string();
    EXPECT_EQ(text(*v), c.answer) << c.question;
    // Every number is a double, whole values included.
    for (const auto& [key, member] : v->as_object()) {
      // Looks at top-level members only. Legend entries lie deeper and keep the kind they had in
      // the question, such as the integer 1 in "n".
      if (member.is_number()) {
        EXPECT_TRUE(member.as_number().is_double()) << key;
      }
    }
  }
}

// Inputs that would give an answer no JSON number can carry are refused
// instead of written or read past their end.
TEST(Answer, RefusesAnswersThatCannotBeWritten) {
  const Question noul = question(R"({"type":"noul","instructions":"x"})");
  const Question choice = question(R"({"type":"choice","instructions":"x","criteria":["a","b","c"]})");
  const Calibration cal;

  // A noul answer is the second probability, that of true, so a list of one has nothing to report.
  auto short_noul = Answer({1.0}, QuestionType::noul).to_mardle(noul);
  ASSERT_FALSE(short_noul);
  EXPECT_EQ(short_noul.error().to_string(), "a noul answer needs the probabilities of false and true, got 1");
  // Positions in the messages count from 0, so the NaN in the middle is probability 1.
  auto nan = Answer({0.5, NAN, 0.5}, QuestionType::choice).to_mardle(choice);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "probability 1 of the answer is not a finite number");

  // One score per option is required; the count is checked before a temperature or softmax could
  // hide the mismatch.
  auto count = Answer::from_logits(choice, cal, std::vector<float>{1, 2}, 0);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().to_string(), "the model gave 2 scores for 3 options");
  auto infinite = Answer::from_logits(noul, cal, std::vector<float>{0, INFINITY}, 0);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().to_string(), "the model's score for option 1 is not a finite number");

  // Equal scores give 0.5 each at whatever temperature, so this exact comparison does not depend
  // on the calibration.
  const auto ok = Answer::from_logits(noul, cal, std::vector<float>{0, 0}, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->question_type(), QuestionType::noul);
  EXPECT_EQ(ok->probabilities(), (std::vector<double>{0.5, 0.5}));
}
