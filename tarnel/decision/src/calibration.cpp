/*
 * Converts logits to probabilities with a softmax whose temperature depends on the question.
 * from_file builds the tables once, replacing unusable values by defaults instead of failing. For
 * each question, probabilities takes the temperature from the map when one was parsed; otherwise
 * from the entry for type and option count, and last from the entry for the type alone. The map
 * works on the logits and the token count, the tables only on type and number of options.
 */
#include "tarnel/decision/calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnel::decision {

using kit::json::Value;

namespace {

constexpr double kDefaultLo = 0.5;
constexpr double kDefaultHi = 5.0;
constexpr double kMinMapTemperature = 0.0001;

// A finite number (integers as doubles), or nothing.
std::optional<double> finite_number(const Value& v) {
  const auto* n = v.if_number();
  if (!n) return std::nullopt;
  const double d = n->as_double();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The largest value, NaN ignored; -infinity when there is none.
template <class T>
double max_ignoring_nan(std::span<const T> values) {
  double m = -std::numeric_limits<double>::infinity();
  for (const T v : values)
    if (static_cast<double>(v) > m) m = static_cast<double>(v);
  return m;
}

// These texts are the second half of the lookup key in Calibration::temperature, so they must
// match the keys of the file's temperature_by_options. Counts of 0 and 1 share the bucket of 2.
std::string_view bucket(std::uint64_t n) {
  if (n <= 2) return "2";
  if (n <= 5) return "3-5";
  if (n <= 10) return "6-10";
  return "11+";
}

}  // namespace

// Any refusal gives nothing, and from_file then leaves the calibration without a map, so the
// tables apply.
std::optional<TemperatureMap> TemperatureMap::parse(const Value& value) {
  const auto* kind = value.find("kind");
  if (!kind || !kind->is_string() || kind->as_string() != "von-entropy-length-v1") return std::nullopt;
  TemperatureMap map;
  bool any_weight = false;
  // A present key must hold a finite number; a missing one keeps its default.
  auto read = [&](std::string_view key, double& out, bool weight) {
    const Value* v = value.find(key);
    if (!v) return true;
    const auto d = finite_number(*v);
    if (!d) return false;
    out = *d;
    any_weight = any_weight || weight;
    return true;
  };
  if (!read("bias", map.bias, true) || !read("entropy", map.entropy, true) ||
      !read("log_tokens", map.log_tokens, true) || !read("n_options", map.n_options, true))
    return std::nullopt;
  // At least one of the four weights must be present; a map holding only lo and hi is refused.
  if (!any_weight) return std::nullopt;
  if (!read("lo", map.lo, false) || !read("hi", map.hi, false)) return std::nullopt;
  if (map.lo > map.hi) return std::nullopt;
  return map;
}

// A linear formula over three features: the entropy of the softmax divided by its maximum (two
// equal logits give 1), a quarter of log10 of the tokens (1000 tokens give 0.75), and an eighth of
// the option count (8 options give 1). With one option or none the entropy feature stays 0, as
// log(1) would be a zero divisor.
double TemperatureMap::temperature(std::span<const float> logits, std::uint64_t tokens) const {
  const std::size_t n = logits.size();
  double c = 0;
  if (n > 1) {
    const double m = max_ignoring_nan(logits);
    std::vector<double> e(n);
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = std::exp(static_cast<double>(logits[i]) - m);
      s += e[i];
    }
    double h = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = e[i] / s;
      // The floor keeps the logarithm finite when p has underflowed to 0.
      h += p * std::log(std::max(p, 1e-12));
    }
    c = -h / std::log(static_cast<double>(n));
  }
  const double a = bias + entropy * c;
  const double b = (std::log10(static_cast<double>(std::max<std::uint64_t>(tokens, 1))) * 0.25) * log_tokens + a;
  double t = n_options * (static_cast<double>(n) * 0.125) + b;
  // Written as a negated comparison so that a NaN temperature also becomes lo.
  if (!(t >= lo)) t = lo;
  if (t > hi) t = hi;
  return t;
}

Calibration Calibration::from_file(const CalibrationFile& file) {
  double lo = kDefaultLo;
  double hi = kDefaultHi;
  // The range is taken as a pair or not at all. lo must be above zero because the clamped values
  // later divide the logits.
  if (const auto& r = file.temperature_range;
      r && std::isfinite(r->lo) && r->lo > 0 && std::isfinite(r->hi) && r->lo <= r->hi) {
    lo = r->lo;
    hi = r->hi;
  }
  // Values from the file are clamped; the 1.0 defaults are not.
  auto clamped = [&](const Value& v) {
    const auto d = finite_number(v);
    return d ? std::clamp(*d, lo, hi) : 1.0;
  };

  Calibration c;
  // The position in the file's list is the numeric value of QuestionType, which temperature uses
  // as its index. Surplus entries are ignored, and missing ones leave the initial value in place.
  for (std::size_t i = 0; i < c.per_type_.size() && i < file.temperature.size(); ++i)
    c.per_type_[i] = clamped(file.temperature[i]);
  for (const auto& [key, v] : file.temperature_by_options) c.by_options_.insert_or_assign(key, clamped(v));
  if (file.temperature_map) c.map_ = TemperatureMap::parse(*file.temperature_map);
  return c;
}

double Calibration::temperature(QuestionType type, std::uint64_t option_count) const {
  std::string key(wire_word(type));
  key += ':';
  key += bucket(option_count);
  if (const auto it = by_options_.find(key); it != by_options_.end()) return it->second;
  return per_type_[static_cast<std::size_t>(type)];
}

std::vector<double> Calibration::probabilities(QuestionType type, std::span<const float> logits,
                                               std::uint64_t tokens) const {
  double t;
  if (map_) {
    const double mapped = map_->temperature(logits, tokens);
    t = mapped > kMinMapTemperature ? mapped : kMinMapTemperature;  // NaN gives the floor too
  } else {
    t = temperature(type, logits.size());
  }
  std::vector<double> p(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) p[i] = static_cast<double>(logits[i]) / t;
  // Subtracting the maximum makes the largest exponential exp(0) = 1, so none overflows and the
  // ratios stay the same. Logits 2 and 0 at temperature 2 become 1 and 0, then 1 and 0.368, and
  // after division by their sum 0.731 and 0.269.
  const double m = max_ignoring_nan(std::span<const double>(p));
  double s = 0;
  for (double& e : p) {
    e = std::exp(e - m);
    s += e;
  }
  for (double& e : p) e /= s;
  return p;
}

}  // namespace tarnel::decision
