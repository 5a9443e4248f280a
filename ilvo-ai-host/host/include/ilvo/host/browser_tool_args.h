// The argument records of the browser tools, as the model writes them, and
// the capture tool's output record; with the reading rules that are not plain
// JSON types: the action items of `ilvo_action` (chat scroll form translated
// to native deltas), the wait-and-act checks, and the profile rule shared by
// the read, capture and begin-task paths.
//
// Every record refuses unknown and repeated keys and takes null as absent for
// its optional fields. The array form must reach the record's last required
// field; later optional fields may be left off (except in
// IlvoRecallVisualArgs, whose array needs all three).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/host/completion.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/tool_arguments.h"
#include "kit/json/json.h"

namespace ilvo::host {

// Turns the JSON a model writes into typed records that the browser tools can act on. Each struct
// pairs with a kit::json::record specialisation further down, which sets its key names, required
// fields and array positions, while the struct's own initialisers supply the values of defaulted
// fields. Reading settles shape and type; rules that join several fields, such as the profile rule
// and the wait-and-act checks, are separate functions run after the read. A new field needs both a
// member and a record entry, and its place in the record matters to the array form.
struct IlvoCurrentPageArgs {
  std::optional<std::string> session_id;
  std::optional<double> timeout;
  std::optional<double> wait;
  bool include_html = false;
  std::optional<std::uint64_t> max_chars;
  IlvoHTMLMode html_mode = IlvoHTMLMode::compact;
  std::optional<std::string> query;
  friend bool operator==(const IlvoCurrentPageArgs&, const IlvoCurrentPageArgs&) = default;
};

// Only url is required, so a call without it fails in the read, before the profile rule is
// reached. With a url given, the profile "work" passes that rule only when no session is given or
// pinned.
struct IlvoCaptureArgs {
  std::string url;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<double> timeout;
  std::optional<double> wait;
  std::optional<std::uint64_t> max_chars;
  IlvoHTMLMode html_mode = IlvoHTMLMode::compact;
  std::optional<std::string> query;
  friend bool operator==(const IlvoCaptureArgs&, const IlvoCaptureArgs&) = default;
};

// The record lets through url, navigation, both or neither, so a successful read does not yet
// prove that there is one clear destination. Any rule on the combination has to be applied after
// the read.
struct IlvoNavigateArgs {
  std::optional<std::string> url;
  std::optional<client::ObservationNavigation> navigation;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  IlvoObservationMode mode = IlvoObservationMode::auto_;
  std::optional<double> timeout;
  std::optional<double> wait;
  friend bool operator==(const IlvoNavigateArgs&, const IlvoNavigateArgs&) = default;
};

// Every field may be absent, so `{}` reads successfully. The profile rule then matters more than
// in a capture: `{"profile": "work"}` reads, but validate_profile_selection refuses it because
// there is no URL.
struct IlvoReadArgs {
  std::optional<std::string> url;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
  std::optional<std::string> query;
  std::optional<double> timeout;
  std::optional<double> wait;
  friend bool operator==(const IlvoReadArgs&, const IlvoReadArgs&) = default;
};

struct IlvoRecallArgs {
  std::vector<std::string> evidence_ids;  // empty: every catalog entry
  std::optional<std::string> query;
  // Kept optional, unlike evidence_ids, so that an absent list and an empty one stay distinct
  // after the read. For evidence_ids the two mean the same thing.
  std::optional<std::vector<std::string>> fields;
  friend bool operator==(const IlvoRecallArgs&, const IlvoRecallArgs&) = default;
};

// The fallback of 24 is not an initialiser here: padding_css stays empty after the read, and an
// explicit 0 remains different from an absent value.
struct IlvoRecallVisualArgs {
  std::string observation_id;
  std::optional<std::string> element_ref;
  std::optional<double> padding_css;  // the body uses 24 when absent
  friend bool operator==(const IlvoRecallVisualArgs&, const IlvoRecallVisualArgs&) = default;
};

// With no required field, `{}` is a complete request: mode is auto_ and the session and both times
// stay empty.
struct IlvoObserveArgs {
  std::optional<std::string> session_id;
  IlvoObservationMode mode = IlvoObservationMode::auto_;
  std::optional<double> timeout;
  std::optional<double> wait;
  friend bool operator==(const IlvoObserveArgs&, const IlvoObserveArgs&) = default;
};

// Neither query nor role is required, and the record does not bound limit. A limit of 50 reads
// successfully; the default of 10 and the bound of 20 belong to the find operation, so code that
// uses this record directly must apply them itself.
struct IlvoFindArgs {
  std::string observation_id;
  std::optional<std::string> query;
  std::optional<std::string> role;
  std::optional<std::uint64_t> limit;  // the find operation uses 10 when absent, at most 20
  friend bool operator==(const IlvoFindArgs&, const IlvoFindArgs&) = default;
};

struct IlvoActionArgs {
  // Absent and empty are different values here, since the optional wraps the whole list.
  std::optional<std::vector<FinishCondition>> finish_when;
  std::string observation_id;
  // Already in native form after the read: a scroll that the model wrote with direction and
  // distance is held here as deltas. Code that fills this vector itself bypasses the checks of
  // parse_action_item.
  std::vector<client::ObservationAction> actions;  // each item read by parse_action_item
  IlvoObservationMode mode = IlvoObservationMode::auto_;
  std::optional<double> timeout;
  std::optional<double> wait;
  friend bool operator==(const IlvoActionArgs&, const IlvoActionArgs&) = default;
};

// Describes what to wait for, separately from the element to act on, which IlvoWaitAndActAction
// names. The two may therefore be different elements.
struct IlvoWaitAndActCondition {
  std::string query;
  std::optional<std::string> role;
  friend bool operator==(const IlvoWaitAndActCondition&, const IlvoWaitAndActCondition&) = default;
};

// One flat record for all kinds, so the read accepts combinations that make no sense, such as a
// click with a key. validate_wait_and_act_args and wait_and_act_observation_action apply the rules
// that depend on the kind.
struct IlvoWaitAndActAction {
  std::string name;
  std::optional<std::string> role;
  // The initialiser serves only records built in code. In JSON "action" is a required field, so
  // leaving it out fails the read and does not turn into a click.
  client::ObservationActionKind action = client::ObservationActionKind::click;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> value;
  // An optional flag has three states: an explicit false stays distinct from a flag the model left
  // out. A plain bool would lose that difference before the per-kind rules see it.
  std::optional<bool> mouse_move;
  std::optional<bool> scroll;
  friend bool operator==(const IlvoWaitAndActAction&, const IlvoWaitAndActAction&) = default;
};

// The times stay empty when absent, and the fallbacks are applied later. With both missing, 30
// seconds at an interval of 0.5 leaves room for about 60 polling intervals.
struct IlvoWaitAndActArgs {
  std::optional<std::string> session_id;
  IlvoWaitAndActCondition wait_for;
  IlvoWaitAndActAction action;
  IlvoObservationMode mode = IlvoObservationMode::auto_;
  std::optional<double> timeout;        // 30 when absent
  std::optional<double> poll_interval;  // 0.5 when absent
  std::optional<double> wait;
  friend bool operator==(const IlvoWaitAndActArgs&, const IlvoWaitAndActArgs&) = default;
};

struct BeginTaskArgs {
  // The initialiser does not make the field optional: the record declares "task" as required, so a
  // call without it is an error and not an auto task.
  TaskMode task = TaskMode::auto_;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
  std::optional<std::string> url;
  std::optional<std::string> query;
  friend bool operator==(const BeginTaskArgs&, const BeginTaskArgs&) = default;
};

namespace delegate {

// The exact text of one named field of the goal; decision models do not
// write text themselves.
struct TextValue {
  // Both members are required, so an entry with a field name but no text fails the read of the
  // whole list.
  std::string field;
  std::string text;
  friend bool operator==(const TextValue&, const TextValue&) = default;
};

// Only goal is required. An absent text_values becomes an empty list, while an absent finish_when
// stays distinct from an empty one.
struct Args {
  std::string goal;
  std::optional<std::string> profile;
  std::vector<TextValue> text_values;  // null refused
  std::optional<std::vector<FinishCondition>> finish_when;
  friend bool operator==(const Args&, const Args&) = default;
};

}  // namespace delegate

// What a capture returns; `target_http_status` is left out when absent.
struct IlvoCaptureOutput {
  std::string request_id;
  std::int32_t exit_code = 0;
  std::string session_id;
  std::string url;
  std::optional<std::uint16_t> target_http_status;
  std::string html;
  bool html_truncated = false;
  std::string html_mode;  // "compact" or "raw"
  bool query_matched = false;
  friend bool operator==(const IlvoCaptureOutput&, const IlvoCaptureOutput&) = default;
};

// One model-written action item as the native record. Checks in order: an
// object; no native deltas; for "scroll" the distance (an integer 1–10000)
// and then the direction, translated to delta_x/delta_y; direction or
// distance on another kind; then the record's own reading.
std::expected<client::ObservationAction, std::string> parse_action_item(const kit::json::Value& item);

namespace task {

// The profile rule: an absent profile passes; a blank one fails; a non-blank
// one needs a URL and no session (given or pinned).
std::expected<void, IlvoToolError> validate_profile_selection(const std::optional<std::string>& profile,
                                                              bool url_present,
                                                              const std::optional<std::string>& session_id);

}  // namespace task

// The wait-and-act checks after the seconds check and pinning; the first
// broken rule gives its WAIT_TARGET_INVALID error.
std::expected<void, IlvoToolError> validate_wait_and_act_args(const IlvoWaitAndActArgs& args);

// The native action for the one resolved target `ref`, after the per-kind
// rules (only click, type, clear, press, select and hover; each with only
// the texts and flags it takes).
std::expected<client::ObservationAction, IlvoToolError> wait_and_act_observation_action(
    const IlvoWaitAndActAction& action, std::string ref);

// The `actions` field: the whole array read first, then each item converted
// in order; the first failing item's message is the read's error.
struct ActionItemsCodec {
  // The wording that read puts into its type error when the value is not an array.
  static std::string expected() { return "a sequence"; }
  // Returns false on failure with the error left in src. Items converted before a failure are
  // still in out, so the caller must not use out unless the result is true.
  template <class S>
  static bool read(S& src, std::vector<client::ObservationAction>& out) {
    // Looking at the kind first lets an object, string or null be refused with a type error before
    // a value is built from it.
    kit::json::Next n;
    if (!src.peek(n)) return false;
    if (n != kit::json::Next::array) return src.invalid_type(expected());
    // Reading the whole array before converting means that broken JSON in a late item is reported
    // ahead of a rule broken by an early one.
    kit::json::Value items;
    if (!src.read_value(items)) return false;
    // Drops what the vector held before, since the loop below only appends.
    out.clear();
    for (const auto& item : items.as_array()) {
      auto action = parse_action_item(item);
      // Conversion stops at the first bad item. With a valid click, a scroll of distance 0 and a
      // scroll of distance 20000, the click is appended, the second item fails because 0 is
      // outside 1–10000, and the third is never examined.
      if (!action) return src.fail(std::move(action.error()));
      out.push_back(std::move(*action));
    }
    return true;
  }
  // Not the inverse of read: it writes the native records, so a scroll comes out in delta form.
  // parse_action_item refuses native deltas, so such output cannot be fed back through read.
  template <class W>
  static void write(W& w, const std::vector<client::ObservationAction>& v) {
    kit::json::Codec<std::vector<client::ObservationAction>>::write(w, v);
  }
};

}  // namespace ilvo::host

// These specialisations stand outside ilvo::host because a template of kit::json can be
// specialised only from a namespace that encloses it. Each must also be visible before the first
// use that would instantiate the primary template.
template <>
inline constexpr auto kit::json::enumeration<ilvo::host::TaskMode> = [] {
  using T = ilvo::host::TaskMode;
  // The count is written by hand and must match the rows, so a new mode needs both a row and a
  // larger count. The strings are the spellings used in JSON; "auto" maps to auto_ because auto is
  // a C++ keyword.
  return kit::json::Enum<T, 7>{"TaskMode",
                               {{{"auto", T::auto_},
                                 {"read", T::read},
                                 {"interact", T::interact},
                                 {"visual", T::visual},
                                 {"source", T::source},
                                 {"diagnostics", T::diagnostics},
                                 {"notifications", T::notifications}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoCurrentPageArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoCurrentPageArgs;
  // The order of entries is the order of the array form, so moving one changes what positional
  // arguments mean. `[null, 10, 2, true]` gives no session, timeout 10, wait 2 and include_html
  // true; the remaining fields keep their absent or default values.
  return Record{"IlvoCurrentPageArgs",
                deny_unknown,
                optional("session_id", &R::session_id, trailing),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing),
                defaulted("include_html", &R::include_html),
                optional("max_chars", &R::max_chars, trailing),
                defaulted("html_mode", &R::html_mode),
                optional("query", &R::query, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoCaptureArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoCaptureArgs;
  // With url first and no other required field, an array holding just the URL is complete.
  return Record{"IlvoCaptureArgs",
                deny_unknown,
                field("url", &R::url),
                optional("session_id", &R::session_id, trailing),
                optional("profile", &R::profile, trailing),
                optional("proxy", &R::proxy, trailing),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing),
                optional("max_chars", &R::max_chars, trailing),
                defaulted("html_mode", &R::html_mode),
                optional("query", &R::query, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoNavigateArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoNavigateArgs;
  // mode is the sixth entry, so an array that sets it must fill the five places before it, with
  // null for those not wanted.
  return Record{"IlvoNavigateArgs",
                deny_unknown,
                optional("url", &R::url, trailing),
                optional("navigation", &R::navigation, trailing),
                optional("session_id", &R::session_id, trailing),
                optional("profile", &R::profile, trailing),
                optional("proxy", &R::proxy, trailing),
                defaulted("mode", &R::mode),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoReadArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoReadArgs;
  return Record{"IlvoReadArgs",
                deny_unknown,
                optional("url", &R::url, trailing),
                optional("session_id", &R::session_id, trailing),
                optional("profile", &R::profile, trailing),
                optional("query", &R::query, trailing),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoRecallArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoRecallArgs;
  // evidence_ids comes first: `[["e1"], null, ["price"]]` selects one entry, gives no query and
  // names one field.
  return Record{"IlvoRecallArgs", deny_unknown, defaulted("evidence_ids", &R::evidence_ids),
                optional("query", &R::query, trailing), optional("fields", &R::fields, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoRecallVisualArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoRecallVisualArgs;
  // Without the trailing mark, the optional places must be present in an array: `["o1", null,
  // null]` reads, `["o1"]` does not. The object form `{"observation_id": "o1"}` is still enough.
  return Record{"IlvoRecallVisualArgs", deny_unknown, field("observation_id", &R::observation_id),
                optional("element_ref", &R::element_ref), optional("padding_css", &R::padding_css)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoObserveArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoObserveArgs;
  return Record{"IlvoObserveArgs",
                deny_unknown,
                optional("session_id", &R::session_id, trailing),
                defaulted("mode", &R::mode),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoFindArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoFindArgs;
  // `["o1", null, "button", 5]` reads as observation o1, no query, role "button" and limit 5;
  // `["o1"]` alone is also complete.
  return Record{"IlvoFindArgs",
                deny_unknown,
                field("observation_id", &R::observation_id),
                optional("query", &R::query, trailing),
                optional("role", &R::role, trailing),
                optional("limit", &R::limit, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoActionArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoActionArgs;
  // finish_when stands before the required fields and so lacks the trailing mark: an array without
  // finish conditions must start with null. The custom codec on "actions" is what brings in
  // parse_action_item; with the default vector codec the chat scroll form would not be translated.
  return Record{"IlvoActionArgs",
                deny_unknown,
                optional("finish_when", &R::finish_when),
                field("observation_id", &R::observation_id),
                field("actions", &R::actions, codec_t<ilvo::host::ActionItemsCodec>{}),
                defaulted("mode", &R::mode),
                optional("timeout", &R::timeout, trailing),
                optional("wait", &R::wait, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoWaitAndActCondition> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoWaitAndActCondition;
  return Record{"IlvoWaitAndActCondition", deny_unknown, field("query", &R::query),
                optional("role", &R::role, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoWaitAndActAction> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoWaitAndActAction;
  // role precedes the required action, so an array must hold its place: `["Save", null, "click"]`.
  // The entries after action may be left off.
  return Record{"IlvoWaitAndActAction",
                deny_unknown,
                field("name", &R::name),
                optional("role", &R::role),
                field("action", &R::action),
                optional("text", &R::text, trailing),
                optional("key", &R::key, trailing),
                optional("value", &R::value, trailing),
                optional("mouse_move", &R::mouse_move, trailing),
                optional("scroll", &R::scroll, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoWaitAndActArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoWaitAndActArgs;
  // An array must reach action in third place, which means writing null first when no session is
  // given. The fields from mode onward may be left off.
  return Record{"IlvoWaitAndActArgs",
                deny_unknown,
                optional("session_id", &R::session_id),
                field("wait_for", &R::wait_for),
                field("action", &R::action),
                defaulted("mode", &R::mode),
                optional("timeout", &R::timeout, trailing),
                optional("poll_interval", &R::poll_interval, trailing),
                optional("wait", &R::wait, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::BeginTaskArgs> = [] {
  using namespace kit::json;
  using R = ilvo::host::BeginTaskArgs;
  // task is first and required, so an array with the mode name alone is complete.
  return Record{"BeginTaskArgs",
                deny_unknown,
                field("task", &R::task),
                optional("session_id", &R::session_id, trailing),
                optional("profile", &R::profile, trailing),
                optional("url", &R::url, trailing),
                optional("query", &R::query, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::delegate::TextValue> = [] {
  using namespace kit::json;
  using R = ilvo::host::delegate::TextValue;
  return Record{"TextValue", deny_unknown, field("field", &R::field), field("text", &R::text)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::delegate::Args> = [] {
  using namespace kit::json;
  using R = ilvo::host::delegate::Args;
  // An array that gives text values but no profile needs null in second place, because text_values
  // is third.
  return Record{"Args",
                deny_unknown,
                field("goal", &R::goal),
                optional("profile", &R::profile, trailing),
                defaulted("text_values", &R::text_values),
                optional("finish_when", &R::finish_when, trailing)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::IlvoCaptureOutput> = [] {
  using namespace kit::json;
  using R = ilvo::host::IlvoCaptureOutput;
  // An absent status leaves its key out altogether, where plain optional entries could show null.
  // The other entries are required fields, so both flags are written even when false. Unlike the
  // argument records, this one does not carry deny_unknown.
  return Record{"IlvoCaptureOutput",
                field("request_id", &R::request_id),
                field("exit_code", &R::exit_code),
                field("session_id", &R::session_id),
                field("url", &R::url),
                optional("target_http_status", &R::target_http_status, omit_when_absent),
                field("html", &R::html),
                field("html_truncated", &R::html_truncated),
                field("html_mode", &R::html_mode),
                field("query_matched", &R::query_matched)};
}();
