/*
 * Checks that a model's response really answers the request it was made for.
 * DecisionResponse::validate_for pairs the answers with the questions by ID and passes each pair
 * to the sound overload for its kind, which tests ranges, keys and probability sums. A pair of
 * different kinds has no overload and counts as invalid.
 */
#include "brask/decision/response.h"

#include <cmath>

#include "kit/text/unicode.h"

namespace brask::decision {

namespace {

bool unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

bool distribution(const std::map<std::string, double>& probabilities) {
  if (probabilities.empty()) return false;
  double sum = 0;
  for (const auto& [label, p] : probabilities) {
    if (!unit(p)) return false;
    sum += p;
  }
  // The tolerance leaves room for rounded figures: three times 0.33 gives 0.99 and passes, while
  // three times 0.3 gives 0.9 and fails.
  return std::fabs(sum - 1.0) <= 0.02;
}

template <class A, class B>
bool same_keys(const std::map<std::string, A>& a, const std::map<std::string, B>& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  // Both maps are sorted by key, so equal key sets line up when walked side by side. The size test
  // above keeps j from running past its end.
  for (auto i = a.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

bool sound(const NoulQuestion&, const NoulAnswer& a) { return unit(a.noul); }

// The probabilities must cover exactly the offered labels. That the chosen one is also the most
// probable is not required.
bool sound(const ChoiceQuestion& q, const ChoiceAnswer& a) {
  return q.criteria.contains(a.choice) && same_keys(q.criteria, a.probabilities) && unit(a.confidence) &&
         distribution(a.probabilities);
}

bool sound(const ScoreQuestion& q, const ScoreAnswer& a) {
  const std::size_t n = q.criteria.size();
  // The score may lie between levels: with 3 levels, 1.4 is within 0 to 2. The subtraction needs
  // at least one level, as a count of 0 would wrap round; a validated request has two or more.
  if (!std::isfinite(a.score) || a.score < 0.0 || a.score > static_cast<double>(n - 1)) return false;
  // With both sizes equal to n, finding the n distinct keys below also rules out extra ones. The
  // legend's texts are not compared.
  if (a.legend.size() != n || a.probabilities.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto key = level_key(i);
    if (!a.legend.contains(key) || !a.probabilities.contains(key)) return false;
  }
  return unit(a.confidence) && distribution(a.probabilities);
}

}  // namespace

std::string level_key(std::size_t i) { return std::to_string(i); }

DecisionResult<void> DecisionResponse::validate_for(const DecisionRequest& request) const {
  // Equal counts, together with finding each question's ID below, mean that no answer belongs to
  // an unknown question.
  if (kit::text::trim(model).empty() || answers.size() != request.questions.size())
    return fail("The decision model returned an incomplete response.");
  for (const auto& [id, question] : request.questions) {
    const auto found = answers.find(id);
    if (found == answers.end()) return fail("The decision model omitted question " + id + ".");
    const bool ok = std::visit(
        [](const auto& q, const auto& a) {
          // std::visit instantiates this for all pairings of question and answer kinds, so the
          // mismatched ones must compile too and yield false.
          if constexpr (requires { sound(q, a); })
            return sound(q, a);
          else
            return false;
        },
        question, found->second);
    if (!ok) return fail("The decision model returned an invalid answer for " + id + ".");
  }
  return {};
}

}  // namespace brask::decision
