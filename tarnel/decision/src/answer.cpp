/*
 * Turns the raw scores a model gives for one question into probabilities and then into the JSON
 * object sent back. from_logits refuses a wrong number of scores or a score that is not finite,
 * lets the Calibration do the softmax, and keeps only the probabilities and the question type.
 * to_mardle then needs the same question again, since labels and levels are read from its criteria
 * and matched to the probabilities by position. Every number it writes passes through round4.
 */
#include "tarnel/decision/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tarnel::decision {

using kit::json::Object;
using kit::json::Value;

std::expected<Answer, Error> Answer::from_logits(const Question& question, const Calibration& calibration,
                                                 std::span<const float> logits, std::uint64_t tokens) {
  if (logits.size() != question.option_count())
    return std::unexpected(
        Error::invalid(fmt::format("the model gave {} scores for {} options", logits.size(), question.option_count())));
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (!std::isfinite(logits[i]))
      return std::unexpected(Error::invalid(fmt::format("the model's score for option {} is not a finite number", i)));
  return Answer(calibration.probabilities(question.type, logits, tokens), question.type);
}

// Rounds by way of decimal text: 0.12345678 is written as "0.1235" and read back as the double
// nearest to that text. Scaling by 10000 instead could add its own rounding error or overflow for
// huge values. If either conversion fails, x comes back unrounded.
double round4(double x) {
  if (!std::isfinite(x)) return x;
  // The longest fixed text of a double: 309 integer digits, sign, point, 4 decimals.
  char buf[336];
  const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  if (written.ec != std::errc()) return x;
  double back = x;
  const auto read = std::from_chars(buf, written.ptr, back, std::chars_format::fixed);
  if (read.ec != std::errc() || read.ptr != written.ptr) return x;
  return back;
}

// Rescales the largest probability so that an even spread gives 0 and certainty gives 1. With 4
// options and a largest value of 0.7 the result is (0.7 * 4 - 1) / 3 = 0.6. Fewer than two options
// give 1.0, which also keeps count - 1 from being zero.
double confidence(std::span<const double> probabilities) {
  const std::size_t n = probabilities.size();
  if (n < 2) return 1.0;
  double p_max = -std::numeric_limits<double>::infinity();
  for (const double p : probabilities)
    if (p > p_max) p_max = p;
  const double count = static_cast<double>(n);
  const double c = std::clamp((p_max * count - 1) / (count - 1), 0.0, 1.0);
  return round4(c);
}

std::expected<Value, Error> Answer::to_mardle(const Question& question) const {
  // Finite logits do not guarantee finite probabilities: dividing by a very small temperature can
  // overflow to infinity, and infinity minus infinity in the softmax is NaN.
  for (std::size_t i = 0; i < probabilities_.size(); ++i)
    if (!std::isfinite(probabilities_[i]))
      return std::unexpected(Error::invalid(fmt::format("probability {} of the answer is not a finite number", i)));

  Object out;
  if (const auto* choice = std::get_if<ChoiceCriteria>(&question.criteria)) {
    // The first of equal maxima wins.
    std::size_t best = 0;
    double best_p = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < probabilities_.size(); ++i)
      if (probabilities_[i] > best_p) best = i, best_p = probabilities_[i];
    const auto& options = choice->options;
    Object probabilities;
    for (std::size_t i = 0; i < options.size() && i < probabilities_.size(); ++i)
      probabilities.insert_or_assign(options[i].first, Value(round4(probabilities_[i])));
    out.insert_or_assign("type", Value("choice"));
    out.insert_or_assign("choice", best < options.size() ? Value(options[best].first) : Value());
    out.insert_or_assign("confidence", Value(confidence(probabilities_)));
    out.insert_or_assign("probabilities", Value(std::move(probabilities)));
  } else if (const auto* score = std::get_if<ScoreCriteria>(&question.criteria)) {
    // The score is the mean level index weighted by probability, so it may fall between levels:
    // 0.1, 0.2, 0.7 give 0.2 + 1.4 = 1.6. The sum uses unrounded probabilities and is rounded only
    // when written.
    double expected = 0;
    for (std::size_t i = 0; i < probabilities_.size(); ++i) expected += static_cast<double>(i) * probabilities_[i];
    Object legend;
    for (std::size_t i = 0; i < score->levels.size(); ++i) legend.insert_or_assign(std::to_string(i), score->levels[i]);
    Object probabilities;
    for (std::size_t i = 0; i < probabilities_.size(); ++i)
      probabilities.insert_or_assign(std::to_string(i), Value(round4(probabilities_[i])));
    out.insert_or_assign("type", Value("score"));
    out.insert_or_assign("score", Value(round4(expected)));
    out.insert_or_assign("confidence", Value(confidence(probabilities_)));
    out.insert_or_assign("legend", Value(std::move(legend)));
    out.insert_or_assign("probabilities", Value(std::move(probabilities)));
  } else {
    // Noul probabilities are in the order false, true, so index 1 read below is the probability of
    // true.
    if (probabilities_.size() < 2)
      return std::unexpected(Error::invalid(
          fmt::format("a noul answer needs the probabilities of false and true, got {}", probabilities_.size())));
    out.insert_or_assign("type", Value("noul"));
    out.insert_or_assign("noul", Value(round4(probabilities_[1])));
  }
  return Value(std::move(out));
}

}  // namespace tarnel::decision
