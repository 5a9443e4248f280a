// Typed answers: the calibrated probabilities of one question's options and
// the JSON answer written from them, numbers rounded to four decimals.
//
//   choice: {"type": "choice", "choice": label or null, "confidence": c, "probabilities": {label: p}}
//   score:  {"type": "score", "score": expected level, "confidence": c,
//            "legend": {"0": level 0, ...}, "probabilities": {"0": p, ...}}
//   noul:   {"type": "noul", "noul": probability of true}
// Every number is a double. Confidence is (p_max * n - 1) / (n - 1) clamped
// to [0, 1]: 0 for a uniform distribution, 1 for certainty (and for n < 2).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "kit/json/value.h"
#include "tarnel/decision/calibration.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"

namespace tarnel::decision {

class Answer {
 public:
  Answer(std::vector<double> probabilities, QuestionType type)
      : probabilities_(std::move(probabilities)), type_(type) {}

  // Calibrates one question's option logits. Refuses a logit count other
  // than the question's option count and non-finite logits, the two inputs
  // that would leave an answer that cannot be written.
  static std::expected<Answer, Error> from_logits(const Question& question, const Calibration& calibration,
                                                  std::span<const float> logits, std::uint64_t tokens);

  const std::vector<double>& probabilities() const { return probabilities_; }
  QuestionType question_type() const { return type_; }

  // The JSON answer to `question`. Refuses what cannot be written: a
  // non-finite probability, or a noul answer without two probabilities.
  std::expected<kit::json::Value, Error> to_mardle(const Question& question) const;

 private:
  std::vector<double> probabilities_;
  QuestionType type_;
};

// x correctly rounded to four decimals (ties to even on the exact binary
// value), as the text "%.4f" reads back; NaN and infinities unchanged.
double round4(double x);

// The rounded confidence of a distribution, as above.
double confidence(std::span<const double> probabilities);

}  // namespace tarnel::decision
