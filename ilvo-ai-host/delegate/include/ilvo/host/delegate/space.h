// The closed decision space of one step: which operations the model may
// choose and, for each element-level operation, the exposed elements it may
// act on, each already prepared as a native action. The questions built from
// it only let the model pick among those options.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "ilvo/client/action.h"
#include "ilvo/client/observation.h"
#include "ilvo/host/browser_tool_args.h"
#include "kit/json/value.h"

namespace ilvo::host::delegate {

// More targets than this under one action and the run hands back to the host.
inline constexpr std::size_t max_action_targets = 255;
inline constexpr std::string_view too_many_targets_reason = "Too many exposed targets; host must focus the observation";

struct SpaceTarget {
  client::ObservationAction native_action;
  std::string label;  // role, quoted name, ", context ", the optional context
  friend bool operator==(const SpaceTarget&, const SpaceTarget&) = default;
};

// Action name ("clear", "click", "press", "type") to element reference to
// target; an action is present only with at least one target.
struct Space {
  std::map<std::string, std::map<std::string, SpaceTarget>, std::less<>> actions;

  // Every enabled element whose reference is exposed gets a click target;
  // text-entry roles also get type, clear and press targets.
  static Space build(const client::PageObservation& observation, const std::set<std::string>& exposed);

  // Whether any action has more targets than `max_action_targets`.
  bool too_many_targets() const;

  // The target of `action` on `ref`, or null.
  const SpaceTarget* target(std::string_view action, std::string_view ref) const;

  // The questions object: the target questions, "operation", the value
  // questions of type targets and "key", in that order.
  kit::json::Value questions(const Args& args) const;

  friend bool operator==(const Space&, const Space&) = default;
};

}  // namespace ilvo::host::delegate
