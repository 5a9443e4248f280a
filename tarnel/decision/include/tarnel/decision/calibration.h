// Calibration: a temperature-scaled softmax over a model's option scores.
// The temperature comes from a per-type value, a per-type-and-option-count
// bucket, or an entropy-and-length formula, as the model's calibration file
// says. Building a Calibration never fails: every malformed or out-of-range
// number inside a well-formed file falls back to a fixed default, so every
// temperature is positive and finite scores give finite probabilities.
//
// The calibration file (`<model>.calibration.json`), every key optional:
//   "temperature":            [choice, score, noul]  (any values; extras ignored)
//   "temperature_by_options": {"choice:2": t, "score:3-5": t, "noul:6-10": t, "choice:11+": t, ...}
//   "temperature_map":        {"kind": "von-entropy-length-v1", "bias", "entropy", "log_tokens",
//                              "n_options", "lo", "hi"}  or null
//   "temperature_range":      [lo, hi] bounding the first two, or null
// A key given twice or a value of the wrong JSON kind makes the file unreadable.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/question.h"

namespace tarnel::decision {

// `temperature_range`: exactly two numbers.
struct TemperatureRange {
  double lo = 0;
  double hi = 0;
  friend bool operator==(const TemperatureRange&, const TemperatureRange&) = default;
};

struct CalibrationFile {
  std::vector<kit::json::Value> temperature;
  kit::json::Object temperature_by_options;
  std::optional<kit::json::Value> temperature_map;
  std::optional<TemperatureRange> temperature_range;
};

// The entropy-and-length formula:
//   t = n_options * (n / 8) + (log10(max(tokens, 1)) / 4) * log_tokens + bias + entropy * c
// with c the normalized entropy of the raw scores, clamped to [lo, hi].
struct TemperatureMap {
  double bias = 0;
  double entropy = 0;
  double log_tokens = 0;
  double n_options = 0;
  double lo = 0.5;
  double hi = 12;

  // The map a calibration file's `temperature_map` describes, or nothing
  // when it is malformed in any way (it is then silently ignored).
  static std::optional<TemperatureMap> parse(const kit::json::Value& value);

  double temperature(std::span<const float> logits, std::uint64_t tokens) const;

  friend bool operator==(const TemperatureMap&, const TemperatureMap&) = default;
};

class Calibration {
 public:
  // The identity: every temperature 1.0.
  Calibration() = default;
  static Calibration from_file(const CalibrationFile& file);

  // The temperature of a question of `type` with `option_count` options when
  // no temperature map applies: its bucket's value, else the type's.
  double temperature(QuestionType type, std::uint64_t option_count) const;
  // One probability per logit, in logit order. `tokens` is the prompt's
  // token count, read only by a temperature map.
  std::vector<double> probabilities(QuestionType type, std::span<const float> logits, std::uint64_t tokens) const;

  const std::optional<TemperatureMap>& temperature_map() const { return map_; }
  const std::map<std::string, double, std::less<>>& temperature_by_options() const { return by_options_; }
  const std::array<double, 3>& per_type() const { return per_type_; }

 private:
  std::optional<TemperatureMap> map_;
  std::map<std::string, double, std::less<>> by_options_;
  std::array<double, 3> per_type_{1.0, 1.0, 1.0};
};

}  // namespace tarnel::decision

// `temperature_range` reads as a two-element array only, as a tuple does:
// "invalid length 1, expected a tuple of size 2" for too few elements.
template <>
struct kit::json::Codec<tarnel::decision::TemperatureRange> {
  static std::string expected() { return "a tuple of size 2"; }

  template <class S>
  static bool read(S& src, tarnel::decision::TemperatureRange& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::array) return src.invalid_type(expected());
    return read_container(src, false, [&] {
      double* parts[] = {&out.lo, &out.hi};
      for (std::size_t i = 0; i < 2; ++i) {
        bool more;
        if (!src.next_element(more)) return false;
        if (!more) return src.fail(invalid_length_message(i, expected()));
        if (!Codec<double>::read(src, *parts[i])) return false;
      }
      return true;  // the array's end refuses further elements
    });
  }

  template <class W>
  static void write(W& w, const tarnel::decision::TemperatureRange& r) {
    w.begin_array();
    w.f64(r.lo);
    w.f64(r.hi);
    w.end_array();
  }
};

template <>
inline constexpr auto kit::json::record<tarnel::decision::CalibrationFile> = [] {
  using namespace kit::json;
  using tarnel::decision::CalibrationFile;
  return Record{"CalibrationFile",
                object_only,
                defaulted("temperature", &CalibrationFile::temperature),
                defaulted("temperature_by_options", &CalibrationFile::temperature_by_options),
                optional("temperature_map", &CalibrationFile::temperature_map),
                optional("temperature_range", &CalibrationFile::temperature_range)};
}();
