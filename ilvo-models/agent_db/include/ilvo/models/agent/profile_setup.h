// A session profile's setup (`session_profiles.setup_json`): inputs with
// default values, a checklist, and actions whose prompts refer to inputs by
// {{key}} placeholders. `validate_profile_setup` checks a stored setup and
// gives its normalised JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/json/record.h"
#include "kit/json/value.h"

namespace ilvo::models::agent {

enum class InputKind { text, number };

struct SetupInput {
  std::string key;
  std::string label;
  InputKind kind = InputKind::text;
  std::string default_value;
};

struct SetupSchedule {
  std::vector<std::uint32_t> weekdays;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
};

struct SetupAction {
  std::string name;
  std::vector<std::string> prompts;
  std::optional<std::string> starting_url;
  std::optional<SetupSchedule> schedule;
  bool stop_on_error = false;
};

struct Setup {
  std::uint32_t version = 0;
  std::string title;
  std::string description;
  std::optional<std::string> source_url;
  std::vector<SetupInput> inputs;
  std::vector<std::string> checklist;
  std::vector<SetupAction> actions;
};

// The longest compact JSON text a setup may have.
inline constexpr std::size_t max_setup_bytes = 512'000;

// Absent (null pointer) and JSON null give no setup. Otherwise the size
// rule, then the decoding, then the rules on metadata, inputs and actions
// (the first failure's message wins); on success the setup written back
// with every key in record order and absent optional keys as null.
Result<std::optional<kit::json::Value>> validate_profile_setup(const kit::json::Value* value);

}  // namespace ilvo::models::agent

template <>
inline constexpr auto kit::json::enumeration<ilvo::models::agent::InputKind> =
    kit::json::Enum<ilvo::models::agent::InputKind, 2>{
        "InputKind",
        {{{"text", ilvo::models::agent::InputKind::text}, {"number", ilvo::models::agent::InputKind::number}}}};

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::SetupInput> = [] {
  using namespace kit::json;
  using ilvo::models::agent::SetupInput;
  return Record{"Input",
                deny_unknown,
                object_only,
                field("key", &SetupInput::key),
                field("label", &SetupInput::label),
                field("kind", &SetupInput::kind),
                field("defaultValue", &SetupInput::default_value)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::SetupSchedule> = [] {
  using namespace kit::json;
  using ilvo::models::agent::SetupSchedule;
  return Record{"Schedule",
                deny_unknown,
                object_only,
                field("weekdays", &SetupSchedule::weekdays),
                field("hour", &SetupSchedule::hour),
                field("minute", &SetupSchedule::minute)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::SetupAction> = [] {
  using namespace kit::json;
  using ilvo::models::agent::SetupAction;
  return Record{"Action",
                deny_unknown,
                object_only,
                field("name", &SetupAction::name),
                field("prompts", &SetupAction::prompts),
                optional("startingUrl", &SetupAction::starting_url),
                optional("schedule", &SetupAction::schedule),
                field("stopOnError", &SetupAction::stop_on_error)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::Setup> = [] {
  using namespace kit::json;
  using ilvo::models::agent::Setup;
  return Record{"Setup",
                deny_unknown,
                object_only,
                field("version", &Setup::version),
                field("title", &Setup::title),
                field("description", &Setup::description),
                optional("sourceUrl", &Setup::source_url),
                field("inputs", &Setup::inputs),
                field("checklist", &Setup::checklist),
                field("actions", &Setup::actions)};
}();
