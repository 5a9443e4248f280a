/*
 * Checks a profile's setup document and returns it in normalized form. The JSON value is measured,
 * decoded into a Setup and then tested from the outside in: general limits, inputs, and finally
 * each action with its schedule and prompts. The inputs come before the actions because their keys
 * form the set against which the placeholders in the prompts are checked. The first rule that
 * fails ends the work with a message.
 */
#include "ilvo/models/agent/profile_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "kit/url/url.h"
#include "text_rules.h"

namespace ilvo::models::agent {

namespace {

using kit::json::Value;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::message(std::move(message))); }

// Not blank, at most `max` characters, no NUL.
bool is_setup_text(std::string_view s, std::size_t max) {
  return !is_blank(s) && kit::text::char_count(s) <= max && s.find('\0') == std::string_view::npos;
}

bool is_setup_url(std::string_view s) {
  // Tested on the raw text before parsing, so the result does not depend on how the parser treats
  // white space.
  if (has_white_space(s)) return false;
  auto url = kit::url::parse(s);
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && url->host() && !url->host()->text.empty() &&
         !url->includes_credentials();
}

// The 64 is in bytes, which equals characters because only ASCII letters, digits and underscores
// pass. Braces and spaces can't occur in a key, so a key can't break the {{key}} form used in
// prompts.
bool is_input_key(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

// An optional sign, then digits with an optional fraction (at least one
// digit in all), then an optional exponent; nothing around it; finite.
bool is_finite_decimal(std::string_view s) {
  // The grammar is checked by hand because strtod alone would also take leading spaces,
  // hexadecimal and "inf", and would stop quietly at trailing text. For "-.5e3" the sign is
  // skipped, the mantissa counts 0 + 1 digits and the exponent has one, so it passes.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, a lone "." does not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != s.size()) return false;
  // The copy gives strtod the terminating NUL that a string_view lacks. "1e999" has a valid form
  // but overflows to infinity and is refused.
  const std::string text(s);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

// Inputs and checklist may be empty, but at least one action is required. Only version 1 is
// accepted.
bool metadata_ok(const Setup& setup) {
  return setup.version == 1 && is_setup_text(setup.title, 120) && is_setup_text(setup.description, 4000) &&
         setup.inputs.size() <= 20 && setup.checklist.size() <= 20 && !setup.actions.empty() &&
         setup.actions.size() <= 20 && (!setup.source_url || is_setup_url(*setup.source_url)) &&
         std::all_of(setup.checklist.begin(), setup.checklist.end(),
                     [](const std::string& item) { return is_setup_text(item, 2000); });
}

// The name may not contain control characters, while prompts go through is_setup_text and may span
// several lines.
bool template_ok(const SetupAction& action) {
  return !is_blank(action.name) && kit::text::char_count(action.name) <= 80 && !has_control_character(action.name) &&
         !action.prompts.empty() && action.prompts.size() <= 20 &&
         std::all_of(action.prompts.begin(), action.prompts.end(),
                     [](const std::string& p) { return is_setup_text(p, 100'000); }) &&
         (!action.starting_url || is_setup_url(*action.starting_url));
}

// Weekdays run from 1 to 7 without repeats: {1, 3, 3} fails at the second 3, because insert
// reports that nothing was added.
bool schedule_ok(const SetupSchedule& schedule) {
  if (schedule.weekdays.empty() || schedule.weekdays.size() > 7 || schedule.hour > 23 || schedule.minute > 59)
    return false;
  std::set<std::uint32_t> days;
  for (auto day : schedule.weekdays)
    if (day < 1 || day > 7 || !days.insert(day).second) return false;
  return true;
}

// Scans from one placeholder to the next. In "Hi {{city}}!" open is 3 and close is 9, so the name
// is the 4 characters from 5, and the search goes on at 11. The name is not trimmed, so "{{ city
// }}" is unknown. A "}}" without an opening is plain text.
Result<void> check_placeholders(std::string_view prompt, const std::set<std::string, std::less<>>& keys) {
  std::size_t from = 0;
  for (;;) {
    const auto open = prompt.find("{{", from);
    if (open == std::string_view::npos) return {};
    const auto close = prompt.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("Unclosed Profile input placeholder");
    const auto name = prompt.substr(open + 2, close - open - 2);
    if (!keys.contains(name)) return fail("Unknown Profile input placeholder: " + std::string(name));
    from = close + 2;
  }
}

}  // namespace

// An absent value and a JSON null both mean no setup and succeed with an empty optional. Otherwise
// the result is the decoded record written back as JSON, not the value passed in, so callers
// should store what is returned.
Result<std::optional<Value>> validate_profile_setup(const Value* value) {
  if (!value || value->is_null()) return std::optional<Value>();
  // The size is that of the compact form, so indentation in the source does not count. It comes
  // before decoding, which spares the work on an oversized document.
  if (kit::json::to_compact(*value).size() > max_setup_bytes) return fail("Profile setup exceeds 512,000 bytes");
  auto setup = kit::json::from_value<Setup>(*value);
  if (!setup) return fail("Invalid Profile setup: " + setup.error().to_string());
  if (!metadata_ok(*setup)) return fail("Invalid Profile setup metadata, version, or limits");

  // std::less<> lets check_placeholders look up a string_view without building a string.
  std::set<std::string, std::less<>> keys;
  for (const auto& input : setup->inputs) {
    // The key is tested before it is inserted, and insert doubles as the duplicate test. A default
    // value is required for each input and, for a number, must also be a finite decimal.
    const bool ok = is_input_key(input.key) && keys.insert(input.key).second && is_setup_text(input.label, 120) &&
                    is_setup_text(input.default_value, 2000) &&
                    (input.kind != InputKind::number || is_finite_decimal(input.default_value));
    if (!ok) return fail("Invalid or duplicate Profile setup input");
  }
  for (const auto& action : setup->actions) {
    if (!template_ok(action)) return fail("Invalid Profile Action template");
    if (action.schedule && !schedule_ok(*action.schedule)) return fail("Invalid Profile Action schedule");
    for (const auto& prompt : action.prompts)
      if (auto r = check_placeholders(prompt, keys); !r) return std::unexpected(r.error());
  }
  // Writing a decoded record back cannot fail with this writer, so the
  // "Could not encode Profile setup" case has no path here.
  return std::optional<Value>(kit::json::to_value(*setup));
}

}  // namespace ilvo::models::agent
