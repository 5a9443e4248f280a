#include "tarnel/decision/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/json/json.h"
#include "tables.h"
#include "tarnel/decision/pyjson.h"

using kit::json::Value;
using tarnel::decision::Calibration;
using tarnel::decision::CalibrationFile;
using tarnel::decision::QuestionType;
using tarnel::decision::TemperatureMap;
using tarnel::decision::TemperatureRange;
namespace pyjson = tarnel::decision::pyjson;

namespace {

Calibration from_text(std::string_view text) {
  const auto file = kit::json::from_text<CalibrationFile>(text);
  EXPECT_TRUE(file) << text << ": " << file.error().to_string();
  return file ? Calibration::from_file(*file) : Calibration();
}

QuestionType type_of(const std::string& word) {
  return word == "choice" ? QuestionType::choice : word == "score" ? QuestionType::score : QuestionType::noul;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Temperatures and probabilities computed independently in Python for random
// files (ranges, per-type and bucket values, temperature maps, malformed
// parts), types, float32 logits and token counts; equal to the last digit.
TEST(Calibration, MatchesPythonOnCalibrationTable) {
  int row = 0;
  for (const auto& c : tables::jsonl("calibration.jsonl")) {
    ++row;
    const Value& file_value = *c.find("file");
    Calibration cal;
    if (!file_value.is_null()) {
      const auto file = kit::json::from_value<CalibrationFile>(file_value);
      ASSERT_TRUE(file) << "row " << row << ": " << file.error().to_string();
      cal = Calibration::from_file(*file);
    }
    const QuestionType type = type_of(c.find("type")->as_string());
    std::vector<float> logits;
    for (const auto& l : c.find("logits")->as_array()) logits.push_back(static_cast<float>(l.as_number().as_double()));
    const std::uint64_t tokens = c.find("tokens")->as_number().u64();

    if (const auto& t = *c.find("temperature"); !t.is_null()) {
      const double used = cal.temperature_map() ? std::max(cal.temperature_map()->temperature(logits, tokens), 0.0001)
                                                : cal.temperature(type, logits.size());
      EXPECT_EQ(pyjson::float_repr_upto(16, used), t.as_string()) << "row " << row;
    }
    const auto p = cal.probabilities(type, logits, tokens);
    const auto& expected = c.find("probabilities")->as_array();
    ASSERT_EQ(p.size(), expected.size()) << "row " << row;
    for (std::size_t i = 0; i < p.size(); ++i)
      EXPECT_EQ(pyjson::float_repr_upto(16, p[i]), expected[i].as_string()) << "row " << row << " p" << i;
  }
}

// The rules of the file's numbers, each case one file and the temperature of
// some questions.
TEST(Calibration, FileValuesFallBackAndClamp) {
  struct Lookup {
    QuestionType type;
    std::uint64_t options;
    double temperature;
  };
  struct Case {
    std::string_view file;
    std::vector<Lookup> lookups;
  };
  const auto choice = QuestionType::choice, score = QuestionType::score, noul = QuestionType::noul;
  const Case cases[] = {
      {"{}", {{choice, 2, 1.0}, {score, 7, 1.0}, {noul, 2, 1.0}}},
      {R"({"temperature":[9,"x",0.2]})", {{choice, 3, 5.0}, {score, 3, 1.0}, {noul, 2, 0.5}}},
      // Further elements are ignored; a short list leaves 1.0.
      {R"({"temperature":[2,3,4,0.1]})", {{choice, 2, 2.0}, {score, 2, 3.0}, {noul, 2, 4.0}}},
      {R"({"temperature":[2]})", {{choice, 2, 2.0}, {score, 2, 1.0}, {noul, 2, 1.0}}},
      // The 1.0 defaults are not clamped even outside the range.
      {R"({"temperature":[null,3],"temperature_range":[2,4]})", {{choice, 2, 1.0}, {score, 2, 3.0}}},
      // A range with lo not above 0, or lo above hi, is the default [0.5, 5].
      {R"({"temperature":[0.1,9],"temperature_range":[0,3]})", {{choice, 2, 0.5}, {score, 2, 5.0}}},
      {R"({"temperature":[0.1,9],"temperature_range":[4,2]})", {{choice, 2, 0.5}, {score, 2, 5.0}}},
      {R"({"temperature":[0.1,9],"temperature_range":[1,1]})", {{choice, 2, 1.0}, {score, 2, 1.0}}},
      {R"({"temperature_by_options":{"choice:2":0.1,"score:11+":7,"noul:2":null,"choice:6-10":"2"}})",
       {{choice, 2, 0.5},
        {choice, 1, 0.5},
        {choice, 0, 0.5},
        {choice, 4, 1.0},
        {score, 11, 5.0},
        {score, 10, 1.0},
        {noul, 2, 1.0},
        {choice, 7, 1.0}}},
      // Bucket edges, and the per-type value where no bucket matches.
      {R"({"temperature":[4,4,4],"temperature_by_options":{"choice:3-5":2,"choice:6-10":3,"choice:11+":0.75}})",
       {{choice, 2, 4.0},
        {choice, 3, 2.0},
        {choice, 5, 2.0},
        {choice, 6, 3.0},
        {choice, 10, 3.0},
        {choice, 11, 0.75},
        {score, 4, 4.0}}},
  };
  for (const auto& c : cases) {
    const Calibration cal = from_text(c.file);
    for (const auto& l : c.lookups)
      EXPECT_EQ(cal.temperature(l.type, l.options), l.temperature) << c.file << " options " << l.options;
  }
}

// Values no JSON text can hold, in a file built in code: non-finite numbers
// fall back as malformed ones do.
TEST(Calibration, NonFiniteFileValuesFallBack) {
  CalibrationFile file;
  file.temperature = {Value(kInf), Value(std::nan("")), Value(-kInf)};
  file.temperature_by_options.insert_or_assign("noul:2", Value(kInf));
  file.temperature_range = TemperatureRange{1, kInf};
  const Calibration cal = Calibration::from_file(file);
  EXPECT_EQ(cal.per_type(), (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_EQ(cal.temperature(QuestionType::noul, 2), 1.0);

  file = {};
  file.temperature = {Value(9.0)};
  file.temperature_range = TemperatureRange{std::nan(""), 10};
  EXPECT_EQ(Calibration::from_file(file).temperature(QuestionType::choice, 2), 5.0);
}

TEST(TemperatureMap, ParsesOnlyWellFormedMaps) {
  struct Case {
    std::string_view map;
    std::optional<TemperatureMap> expected;
  };
  const Case cases[] = {
      {R"({"kind":"von-entropy-length-v1"})", std::nullopt},  // no weight
      {R"({"kind":"von-entropy-length-v1","bias":2})", TemperatureMap{2, 0, 0, 0, 0.5, 12}},
      {R"({"kind":"von-entropy-length-v1","n_options":1,"entropy":-1,"log_tokens":3,"bias":0.5,"lo":1,"hi":1})",
       TemperatureMap{0.5, -1, 3, 1, 1, 1}},
      {R"({"kind":"von-entropy-length-v1","bias":1,"lo":3,"hi":2})", std::nullopt},
      {R"({"kind":"von-entropy-length-v1","bias":"1"})", std::nullopt},
      {R"({"kind":"von-entropy-length-v1","bias":null,"entropy":1})", std::nullopt},
      {R"({"kind":"von-entropy-length-v1","bias":1,"hi":"12"})", std::nullopt},
      {R"({"kind":"von-entropy-length-v1","lo":1})", std::nullopt},  // bounds are not weights
      {R"({"kind":"Von-entropy-length-v1","bias":1})", std::nullopt},
      {R"({"bias":1})", std::nullopt},
      {R"(["von-entropy-length-v1"])", std::nullopt},
      {R"("von-entropy-length-v1")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = kit::json::from_text<Value>(c.map);
    ASSERT_TRUE(v);
    EXPECT_EQ(TemperatureMap::parse(*v), c.expected) << c.map;
  }
  Value inf_weight(kit::json::Object{{"kind", "von-entropy-length-v1"}, {"entropy", Value(kInf)}});
  EXPECT_EQ(TemperatureMap::parse(inf_weight), std::nullopt);
}

// A valid map decides every temperature, overriding per-type values; an
// invalid one is dropped and the per-type values apply.
TEST(TemperatureMap, DecidesTemperaturesWhenValid) {
  const std::vector<float> logits{1.0f, 3.0f};
  const Calibration mapped =
      from_text(R"({"temperature":[3,3,3],"temperature_map":{"kind":"von-entropy-length-v1","log_tokens":4}})");
  ASSERT_TRUE(mapped.temperature_map());
  // log10(1000) / 4 * 4 = 3; tokens 0 and 1 give 0, clamped up to lo.
  EXPECT_EQ(mapped.temperature_map()->temperature(logits, 1000), 3.0);
  EXPECT_EQ(mapped.temperature_map()->temperature(logits, 0), 0.5);
  EXPECT_EQ(mapped.temperature_map()->temperature(logits, 1), 0.5);
  // Equal logits have normalized entropy 1.
  const TemperatureMap entropy_only{0, 2, 0, 0, 0.5, 12};
  EXPECT_DOUBLE_EQ(entropy_only.temperature(std::vector<float>{0.5f, 0.5f, 0.5f}, 10), 2.0);
  EXPECT_EQ(entropy_only.temperature(std::vector<float>{0.5f}, 10), 0.5);  // one logit: entropy 0

  const Calibration dropped =
      from_text(R"({"temperature":[2,2,2],"temperature_map":{"kind":"von-entropy-length-v1","bias":"1"}})");
  EXPECT_FALSE(dropped.temperature_map());
  const auto p = dropped.probabilities(QuestionType::choice, std::vector<float>{2, 0}, 1);
  EXPECT_EQ(pyjson::float_repr_upto(16, p[0]), "0.7310585786300049");

  // A map result below the floor (here hi = 0) is raised to 0.0001.
  const Calibration floor =
      from_text(R"({"temperature_map":{"kind":"von-entropy-length-v1","bias":-5,"lo":-1,"hi":0}})");
  const auto q = floor.probabilities(QuestionType::noul, std::vector<float>{0.0f, 0.001f}, 1);
  EXPECT_EQ(pyjson::float_repr_upto(16, q[1]), "0.9999546021528595");
}

TEST(Calibration, ProbabilitiesOfEdgeLists) {
  const Calibration cal;
  EXPECT_TRUE(cal.probabilities(QuestionType::choice, {}, 0).empty());
  EXPECT_EQ(cal.probabilities(QuestionType::choice, std::vector<float>{88.5f}, 0), std::vector<double>{1.0});
  // Scores far apart do not overflow: the largest is subtracted first.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(cal.probabilities(QuestionType::score, std::vector<float>{big, -big, big}, 0),
            (std::vector<double>{0.5, 0.0, 0.5}));
}

// The file is one JSON object of the documented kinds; anything else is
// unreadable, with the reader's message.
TEST(CalibrationFile, RefusesMalformedFiles) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {R"({"temperature":[1],"temperature":[2]})", "duplicate field `temperature` at line 1 column 32"},
      {R"({"temperature":{"choice":1}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"temperature":null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"temperature_by_options":[1]})", "invalid type: sequence, expected a map at line 1 column 26"},
      {R"({"temperature_range":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 24"},
      {R"({"temperature_range":[1,2,3]})", "trailing characters at line 1 column 27"},
      {R"({"temperature_range":[1,"2"]})", "invalid type: string \"2\", expected f64 at line 1 column 27"},
      {R"({"temperature_range":{"lo":1,"hi":2}})", "invalid type: map, expected a tuple of size 2 at line 1 column 21"},
      {R"([])", "invalid type: sequence, expected struct CalibrationFile at line 1 column 0"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto r = kit::json::from_text<CalibrationFile>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  // Unknown keys are ignored; null range and map are absent.
  const auto ok = kit::json::from_text<CalibrationFile>(
      R"({"version":3,"temperature_range":null,"temperature_map":null,"temperature_by_options":{"x":true}})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(ok->temperature_range);
  EXPECT_FALSE(ok->temperature_map);
}
