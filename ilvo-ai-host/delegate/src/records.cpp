/*
 * Converts decision-model replies from JSON to typed records, passing parse errors on to the
 * caller, and supplied text values to JSON.
 */
#include "ilvo/host/delegate/records.h"

namespace ilvo::host::delegate {

std::expected<Decisions, kit::json::Error> read_decisions(const kit::json::Value& reply) {
  return kit::json::from_value<Decisions>(reply);
}

std::expected<Choice, kit::json::Error> read_choice(const kit::json::Value& answer) {
  return kit::json::from_value<Choice>(answer);
}

// Order is kept, so entry 0 here is the choice "value_0" in Space::questions.
kit::json::Value text_values_value(std::span<const TextValue> values) {
  kit::json::Array out;
  out.reserve(values.size());
  for (const auto& v : values) {
    kit::json::Object entry;
    entry.push_back_unchecked("field", v.field);
    entry.push_back_unchecked("text", v.text);
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace ilvo::host::delegate
