/*
 * Checks how the delegate's records are read from JSON and written back. Tool arguments are read
 * straight from text, while decision replies and choice answers are first parsed to a value by
 * parse() and then read by read_decisions and read_choice; that is why only the argument errors
 * carry a line and column. Most tests are tables whose rows pair an input with the exact error
 * text, and in the reply and choice tables an empty error means the row must read. Objects and
 * positional arrays are both accepted forms, so the tables cover each.
 */
#include "ilvo/host/delegate/records.h"

#include <gtest/gtest.h>

#include <string>

namespace ilvo::host::delegate {
namespace {

// A text that does not parse is recorded as a failure but yields a null value, so the calling test
// carries on.
kit::json::Value parse(std::string_view text) {
  auto v = kit::json::from_text<kit::json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : kit::json::Value();
}

// The tool arguments are read from the model's text, so their messages carry
// the reader's position.
TEST(DelegateRecords, ArgumentFaultsNameTheFaultAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The column is where the reader stood when it found the fault. In the first row null fills
  // columns 30 to 33, giving 33; in the second the key "mode" closes at column 20, before its
  // value is read. A missing field is noticed only at the closing brace, hence column 2 for {}.
  const Case cases[] = {
      {R"({"goal": "g", "text_values": null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"goal": "g", "mode": 1})",
       "unknown field `mode`, expected one of `goal`, `profile`, `text_values`, `finish_when` at line 1 column 20"},
      {"{}", "missing field `goal` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Args with 4 elements at line 1 column 2"},
      {R"({"goal": "g", "goal": "h"})", "duplicate field `goal` at line 1 column 20"},
      {R"({"goal": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"goal": "g", "text_values": [{"field": "f"}]})", "missing field `text` at line 1 column 44"},
      {R"({"goal": "g", "text_values": [{"field": "f", "text": "t", "note": ""}]})",
       "unknown field `note`, expected `field` or `text` at line 1 column 64"},
  };
  for (const auto& c : cases) {
    const auto args = kit::json::from_text<Args>(c.text);
    ASSERT_FALSE(args) << c.text;
    EXPECT_EQ(args.error().to_string(), c.error) << c.text;
  }
}

TEST(DelegateRecords, ArgumentsReadWithTheirDefaults) {
  // Optional fields may be absent or null, and the positional form may stop after the goal. A null
  // text_values is different: the table above expects an error for it.
  for (std::string_view text :
       {R"({"goal": "g"})", R"({"goal": "g", "finish_when": null, "profile": null})", R"(["g"])"}) {
    const auto args = kit::json::from_text<Args>(text);
    ASSERT_TRUE(args) << text << ": " << args.error().to_string();
    EXPECT_EQ(*args, Args{.goal = "g"}) << text;
  }
}

TEST(DelegateRecords, TextValuesAreWrittenFieldFirstInListOrder) {
  const TextValue values[] = {{"city", "Oslo"}, {"name", "Ann"}};
  EXPECT_EQ(kit::json::to_text(text_values_value(values)),
            R"([{"field":"city","text":"Oslo"},{"field":"name","text":"Ann"}])");
  // An empty list is still written as a list, not as null.
  EXPECT_EQ(kit::json::to_text(text_values_value({})), "[]");
}

TEST(DelegateRecords, DecisionReplies) {
  struct Case {
    std::string_view reply;
    std::string_view error;  // empty: reads
  };
  // Unknown keys are ignored in the object form, but a fifth element in the positional form is an
  // error. Usage and deterministic_questions reject an explicit null, although the latter may be
  // left out. Token counts must be non-negative integers, so -1 and 2.5 fail with different
  // messages.
  const Case cases[] = {
      {R"({"answers": {}, "usage": {"input_tokens": 3, "output_tokens": 1}, "extra": [1]})", ""},
      {R"([{}, [3, 1]])", ""},
      {R"({"answers": {}, "usage": null})", "invalid type: null, expected struct Usage"},
      {R"({"answers": {}})", "missing field `usage`"},
      {R"({"usage": {"input_tokens": 3, "output_tokens": 1}})", "missing field `answers`"},
      {R"({"answers": [], "usage": {"input_tokens": 3, "output_tokens": 1}})",
       "invalid type: sequence, expected a map"},
      {R"({"answers": {}, "usage": {"input_tokens": -1, "output_tokens": 1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"answers": {}, "usage": {"input_tokens": 2.5, "output_tokens": 1}})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"answers": {}, "usage": {"input_tokens": 1, "output_tokens": 1}, "deterministic_questions": null})",
       "invalid type: null, expected a sequence"},
      {R"({"answers": {}, "usage": {"input_tokens": 1, "output_tokens": 1}, "deterministic_questions": [1]})",
       "invalid type: integer `1`, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct Decisions)"},
      {R"([{}, [1, 1], null, [], 5])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto read = read_decisions(parse(c.reply));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.reply << ": " << read.error().to_string();
      // These checks are shared by all passing rows, so a new one needs usage 3 and 1, empty
      // answers and no model.
      EXPECT_EQ(read->usage, (Usage{3, 1}));
      EXPECT_TRUE(read->answers.empty());
      EXPECT_FALSE(read->model);
      EXPECT_TRUE(read->deterministic_questions.empty());
    } else {
      ASSERT_FALSE(read) << c.reply;
      EXPECT_EQ(read.error().to_string(), c.error) << c.reply;
    }
  }
}

TEST(DelegateRecords, LocalRepliesCarryModelAndDeterministicQuestions) {
  const auto read = read_decisions(parse(
      R"({"model": "m", "answers": {"operation": {"type": "choice"}}, "usage": {"input_tokens": 0, "output_tokens": 0},
          "deterministic_questions": ["key"]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, "m");
  EXPECT_EQ(read->deterministic_questions, std::vector<std::string>{"key"});
  ASSERT_NE(read->answers.find("operation"), nullptr);
  // Answers are kept as raw JSON at this stage; the incomplete choice here passes because only
  // read_choice looks inside it.
  EXPECT_EQ(kit::json::to_text(*read->answers.find("operation")), R"({"type":"choice"})");
}

TEST(DelegateRecords, ChoiceAnswers) {
  // Every passing row must read to this one value, whatever its form or key order.
  const Choice expected{"choice", "a", 1.0, {{"a", 1.0}, {"b", 0.0}}};
  struct Case {
    std::string_view answer;
    std::string_view error;
  };
  // Integers are accepted where a double is expected, so 1 equals 1.0, but the string "1" and true
  // are not converted. All four fields are required in both forms, while an unknown key such as x
  // is ignored.
  const Case cases[] = {
      {R"({"type": "choice", "choice": "a", "confidence": 1, "probabilities": {"a": 1, "b": 0.0}, "x": null})", ""},
      {R"(["choice", "a", 1.0, {"a": 1, "b": 0}])", ""},
      {R"({"probabilities": {"b": 0, "a": 1}, "confidence": 1, "choice": "a", "type": "choice"})", ""},
      {R"({"type": "choice", "choice": "a", "confidence": 1})", "missing field `probabilities`"},
      {R"(["choice", "a", 1.0])", "invalid length 3, expected struct Choice with 4 elements"},
      {R"({"type": "choice", "choice": "a", "confidence": 1, "probabilities": []})",
       "invalid type: sequence, expected a map"},
      {R"({"type": "choice", "choice": "a", "confidence": 1, "probabilities": {"a": "1"}})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"type": "choice", "choice": "a", "confidence": true, "probabilities": {}})",
       "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    const auto read = read_choice(parse(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.answer << ": " << read.error().to_string();
      EXPECT_EQ(*read, expected) << c.answer;
    } else {
      ASSERT_FALSE(read) << c.answer;
      EXPECT_EQ(read.error().to_string(), c.error) << c.answer;
    }
  }
}

}  // namespace
}  // namespace ilvo::host::delegate
