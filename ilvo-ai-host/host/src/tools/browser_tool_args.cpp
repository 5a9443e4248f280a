/*
 * Checks and translates tool arguments before they reach the browser client. One path takes a
 * chat-style action item, swaps its direction and distance for native scroll deltas and reads the
 * result as an ObservationAction. The other checks the wait-and-act arguments and builds an
 * ObservationAction from their action part, using the same translation once as a check and again
 * when a real ref is at hand. Failures come back as values: plain strings for action items,
 * IlvoToolError for the rest.
 */
#include "ilvo/host/browser_tool_args.h"

#include <cmath>
#include <string>

#include "kit/text/unicode.h"
#include "tool_texts.h"

namespace ilvo::host {

using client::ObservationAction;
using client::ObservationActionKind;
using kit::json::Value;

namespace {

// The distance of a chat scroll: a JSON integer (no fraction or exponent)
// from 1 to 10000.
std::optional<std::int64_t> scroll_distance(const std::optional<Value>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  const auto& n = v->as_number();
  std::int64_t d = 0;
  // The bound is tested before the cast, so a huge unsigned number cannot wrap into a negative
  // one.
  if (n.is_u64() && n.u64() <= 10000)
    d = static_cast<std::int64_t>(n.u64());
  else if (n.is_i64())
    d = n.i64();
  else
    return std::nullopt;
  // Catches zero, negative numbers and signed values above the maximum that came through the
  // second branch.
  if (d < 1 || d > 10000) return std::nullopt;
  return d;
}

// Down and right scroll with negative native deltas.
std::optional<std::pair<std::int64_t, std::int64_t>> scroll_deltas(const std::optional<Value>& direction,
                                                                   std::int64_t d) {
  // Names are matched exactly, so "Down" or " down" gives no deltas.
  const std::string* s = direction ? direction->if_string() : nullptr;
  if (!s) return std::nullopt;
  if (*s == "down") return std::pair<std::int64_t, std::int64_t>{0, -d};
  if (*s == "up") return std::pair<std::int64_t, std::int64_t>{0, d};
  if (*s == "left") return std::pair<std::int64_t, std::int64_t>{d, 0};
  if (*s == "right") return std::pair<std::int64_t, std::int64_t>{-d, 0};
  return std::nullopt;
}

std::unexpected<IlvoToolError> action_arguments(std::string_view message) {
  return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::action_arguments, std::string(message)));
}

std::unexpected<IlvoToolError> wait_target(std::string message) {
  return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::wait_target, std::move(message)));
}

// Counts characters after trimming, so a blank string has length 0 and fails even though it is not
// empty.
bool length_within(std::string_view text, std::size_t max) {
  const std::size_t n = kit::text::char_count(kit::text::trim(text));
  return n >= 1 && n <= max;
}

}  // namespace

std::expected<ObservationAction, std::string> parse_action_item(const Value& item) {
  const auto* o = item.if_object();
  if (!o) return std::unexpected(std::string(texts::action_item_not_object));
  // Chat items must use direction and distance; native deltas are refused even when they are null,
  // since presence of the key is enough.
  if (o->contains("delta_x") || o->contains("delta_y"))
    return std::unexpected(std::string(texts::action_item_native_deltas));
  // The item is const and the rewrite removes and adds members, so it works on a copy.
  kit::json::Object object = *o;
  // Removes the key and returns its value. A null value is removed as well but reported as absent,
  // so "direction": null on a click is accepted.
  auto take = [&](std::string_view key) -> std::optional<Value> {
    Value* v = object.find(key);
    if (!v) return std::nullopt;
    // The value is moved out before erase, which destroys the member v points to.
    Value taken = std::move(*v);
    object.erase(key);
    if (taken.is_null()) return std::nullopt;
    return taken;
  };
  // Both keys are taken whatever the action is, so neither reaches the native reader below.
  const auto direction = take("direction");
  const auto distance = take("distance");
  // Looked up after the two removals, because erasing may move members and leave an earlier
  // pointer on the wrong one.
  const Value* action = object.find("action");
  if (action && action->is_string() && action->as_string() == "scroll") {
    const auto d = scroll_distance(distance);
    if (!d) return std::unexpected(std::string(texts::action_item_distance_range));
    const auto deltas = scroll_deltas(direction, *d);
    if (!deltas) return std::unexpected(std::string(texts::action_item_direction_names));
    // For "down" with distance 400 this writes delta_x 0 and delta_y -400.
    object.insert_or_assign("delta_x", Value(deltas->first));
    object.insert_or_assign("delta_y", Value(deltas->second));
  } else if (direction || distance) {
    // Reached for any action other than "scroll", including a missing one, that carries a non-null
    // direction or distance.
    return std::unexpected(std::string(texts::action_item_scroll_only));
  }
  auto read = kit::json::from_value<ObservationAction>(Value(std::move(object)));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

namespace task {

// A profile is accepted only for opening a URL without naming a session. No profile passes at
// once; a blank one, one without a URL and one next to a session_id are refused.
std::expected<void, IlvoToolError> validate_profile_selection(const std::optional<std::string>& profile,
                                                              bool url_present,
                                                              const std::optional<std::string>& session_id) {
  if (!profile) return {};
  if (kit::text::trim(*profile).empty()) return action_arguments(texts::profile_empty);
  if (url_present && !session_id) return {};
  return action_arguments(texts::profile_combined);
}

}  // namespace task

std::expected<void, IlvoToolError> validate_wait_and_act_args(const IlvoWaitAndActArgs& args) {
  struct Text {
    const std::string* text;
    std::string_view label;
    std::size_t max;
  };
  // A null text marks an absent optional role, which the loop skips. The lengths match those in
  // the tool's parameter schema.
  const Text texts[] = {
      {&args.wait_for.query, "wait_for.query", 1024},
      {&args.action.name, "action.name", 512},
      {args.wait_for.role ? &*args.wait_for.role : nullptr, "wait_for.role", 128},
      {args.action.role ? &*args.action.role : nullptr, "action.role", 128},
  };
  for (const auto& t : texts)
    if (t.text && !length_within(*t.text, t.max))
      return wait_target(std::string(t.label) + std::string(texts::wait_length_middle) + std::to_string(t.max) +
                         std::string(texts::wait_length_end));
  // The finite test is needed for NaN, which compares false with both bounds and would otherwise
  // pass.
  const double timeout = args.timeout.value_or(30.0);
  if (!std::isfinite(timeout) || timeout <= 0 || timeout > 60) return wait_target(std::string(texts::wait_timeout));
  // Both ends are allowed: 0.1 and 2 pass.
  const double poll = args.poll_interval.value_or(0.5);
  if (!std::isfinite(poll) || poll < 0.1 || poll > 2) return wait_target(std::string(texts::wait_poll_interval));
  if (args.wait && (!std::isfinite(*args.wait) || *args.wait < 0))
    return wait_target(std::string(texts::wait_negative));
  // Runs the translation just for its error, so a bad mix of text, key and value is refused before
  // any waiting starts. The ref does not affect the outcome.
  if (auto translated = wait_and_act_observation_action(args.action, "e1"); !translated)
    return std::unexpected(std::move(translated.error()));
  return {};
}

std::expected<ObservationAction, IlvoToolError> wait_and_act_observation_action(const IlvoWaitAndActAction& action,
                                                                                std::string ref) {
  using K = ObservationActionKind;
  const K kind = action.action;
  const bool text = action.text.has_value(), key = action.key.has_value(), value = action.value.has_value();
  // These kinds must be refused before the switch, whose default branch would treat them like a
  // click.
  if (kind == K::scroll || kind == K::wait) return wait_target(std::string(texts::wait_kinds));
  bool ok = false;
  std::string_view refusal;
  switch (kind) {
    case K::type:
      // Text must be non-empty here, while press and select below test just that their field is
      // present.
      ok = text && !action.text->empty() && !key && !value;
      refusal = texts::wait_type;
      break;
    case K::press:
      ok = key && !text && !value;
      refusal = texts::wait_press;
      break;
    case K::select:
      ok = value && !text && !key;
      refusal = texts::wait_select;
      break;
    default:  // click, clear, hover
      ok = !text && !key && !value;
      refusal = texts::wait_click;
      break;
  }
  if (!ok) return wait_target(std::string(refusal));
  // The mouse_move option goes with click alone; scroll goes with click and hover.
  if (kind != K::click && action.mouse_move) return wait_target(std::string(texts::wait_mouse_move));
  if (kind != K::click && kind != K::hover && action.scroll) return wait_target(std::string(texts::wait_scroll));
  ObservationAction out;
  out.ref = std::move(ref);
  out.action = kind;
  out.text = action.text;
  out.key = action.key;
  out.value = action.value;
  out.mouse_move = action.mouse_move;
  out.scroll = action.scroll;
  return out;
}

}  // namespace ilvo::host
