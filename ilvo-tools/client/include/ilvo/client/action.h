// What the client tells the browser to do: page actions aimed at an element
// by selector (or at a link by name), actions aimed at the elements of a
// stored observation by their refs, and how a navigation moves the page.
//
// The client only writes these; the MCP adapter also reads them from its
// tool arguments. Absent optional fields are left out, never written as null;
// a float that is not finite is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/json/json.h"

namespace ilvo::client {

// How a link name is compared with the page's links; one kind so far.
enum class LinkMatchKind { fuzzy_link };

struct FuzzyLinkMatch {
  LinkMatchKind kind = LinkMatchKind::fuzzy_link;  // key "type", value "fuzzy-link"
  double threshold = 0;                            // the score a link must reach; unbounded here

  friend bool operator==(const FuzzyLinkMatch&, const FuzzyLinkMatch&) = default;
};

// The variants of `Action`. Absent flags mean the browser's default (mouse
// move and scroll on, strict off, the operation's remaining timeout).
struct ClickAction {
  std::string selector;
  std::optional<bool> mouse_move;
  std::optional<bool> scroll;

  friend bool operator==(const ClickAction&, const ClickAction&) = default;
};
struct WaitForAction {
  std::string selector;
  std::optional<double> timeout;  // seconds
  std::optional<bool> strict;

  friend bool operator==(const WaitForAction&, const WaitForAction&) = default;
};
struct TypeAction {
  std::string selector;
  std::string text;

  friend bool operator==(const TypeAction&, const TypeAction&) = default;
};
struct ClearAction {
  std::string selector;

  friend bool operator==(const ClearAction&, const ClearAction&) = default;
};
struct PressAction {
  std::string selector;
  std::string key;

  friend bool operator==(const PressAction&, const PressAction&) = default;
};
struct SelectAction {
  std::string selector;
  std::string value;

  friend bool operator==(const SelectAction&, const SelectAction&) = default;
};
struct ClickLinkAction {
  std::string link;
  FuzzyLinkMatch match;
  std::optional<bool> mouse_move;
  std::optional<bool> scroll;

  friend bool operator==(const ClickLinkAction&, const ClickLinkAction&) = default;
};
struct WaitAction {
  double seconds = 0;

  friend bool operator==(const WaitAction&, const WaitAction&) = default;
};

// One page action: an object whose key "action" holds the tag ("click",
// "wait-for", "type", "clear", "press", "select", "click-link", "wait") and
// whose other keys are the variant's fields; keys the variant does not know
// are ignored. Also read from an array: the tag, then the fields in order,
// trailing optional ones may be left off.
using Action = std::variant<ClickAction, WaitForAction, TypeAction, ClearAction, PressAction, SelectAction,
                            ClickLinkAction, WaitAction>;

enum class ObservationActionKind { click, type, clear, press, select, hover, scroll, wait };

// An action on the page of a stored observation. No field is tied to a kind:
// the browser decides which combinations it accepts. Refuses unknown keys.
struct ObservationAction {
  std::optional<std::string> ref;  // an ObservationElement's ref
  ObservationActionKind action = ObservationActionKind::click;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<bool> mouse_move;
  std::optional<bool> scroll;
  std::optional<std::int32_t> delta_x;  // native wheel deltas
  std::optional<std::int32_t> delta_y;
  std::optional<double> seconds;

  friend bool operator==(const ObservationAction&, const ObservationAction&) = default;
};

// How navigate-and-observe moves the page: load the given URL, go back or
// forward in history, or reload.
enum class ObservationNavigation { url, back, forward, reload };

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::enumeration<ilvo::client::LinkMatchKind> = kit::json::Enum<ilvo::client::LinkMatchKind, 1>{
    "LinkMatchKind", {{{"fuzzy-link", ilvo::client::LinkMatchKind::fuzzy_link}}}};

template <>
inline constexpr auto kit::json::record<ilvo::client::FuzzyLinkMatch> = [] {
  using namespace kit::json;
  using ilvo::client::FuzzyLinkMatch;
  return Record{"FuzzyLinkMatch", field("type", &FuzzyLinkMatch::kind), field("threshold", &FuzzyLinkMatch::threshold)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ClickAction> = [] {
  using namespace kit::json;
  using ilvo::client::ClickAction;
  return Record{"Click", field("selector", &ClickAction::selector),
                optional("mouse_move", &ClickAction::mouse_move, omit_when_absent, trailing),
                optional("scroll", &ClickAction::scroll, omit_when_absent, trailing)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::WaitForAction> = [] {
  using namespace kit::json;
  using ilvo::client::WaitForAction;
  return Record{"WaitFor", field("selector", &WaitForAction::selector),
                optional("timeout", &WaitForAction::timeout, omit_when_absent, trailing),
                optional("strict", &WaitForAction::strict, omit_when_absent, trailing)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::TypeAction> = [] {
  using namespace kit::json;
  using ilvo::client::TypeAction;
  return Record{"Type", field("selector", &TypeAction::selector), field("text", &TypeAction::text)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::ClearAction> = [] {
  using namespace kit::json;
  return Record{"Clear", field("selector", &ilvo::client::ClearAction::selector)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::PressAction> = [] {
  using namespace kit::json;
  using ilvo::client::PressAction;
  return Record{"Press", field("selector", &PressAction::selector), field("key", &PressAction::key)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::SelectAction> = [] {
  using namespace kit::json;
  using ilvo::client::SelectAction;
  return Record{"Select", field("selector", &SelectAction::selector), field("value", &SelectAction::value)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::ClickLinkAction> = [] {
  using namespace kit::json;
  using ilvo::client::ClickLinkAction;
  return Record{"ClickLink", field("link", &ClickLinkAction::link), field("match", &ClickLinkAction::match),
                optional("mouse_move", &ClickLinkAction::mouse_move, omit_when_absent, trailing),
                optional("scroll", &ClickLinkAction::scroll, omit_when_absent, trailing)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::client::WaitAction> = [] {
  using namespace kit::json;
  return Record{"Wait", field("seconds", &ilvo::client::WaitAction::seconds)};
}();

template <>
inline constexpr auto kit::json::tagged<ilvo::client::Action> = kit::json::Tagged<8>{
    "Action", "action", {"click", "wait-for", "type", "clear", "press", "select", "click-link", "wait"}};

template <>
inline constexpr auto kit::json::enumeration<ilvo::client::ObservationActionKind> = [] {
  using K = ilvo::client::ObservationActionKind;
  return kit::json::Enum<K, 8>{"ObservationActionKind",
                               {{{"click", K::click},
                                 {"type", K::type},
                                 {"clear", K::clear},
                                 {"press", K::press},
                                 {"select", K::select},
                                 {"hover", K::hover},
                                 {"scroll", K::scroll},
                                 {"wait", K::wait}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::ObservationAction> = [] {
  using namespace kit::json;
  using ilvo::client::ObservationAction;
  return Record{"ObservationAction",
                deny_unknown,
                optional("ref", &ObservationAction::ref, omit_when_absent),
                field("action", &ObservationAction::action),
                optional("text", &ObservationAction::text, omit_when_absent),
                optional("key", &ObservationAction::key, omit_when_absent),
                optional("value", &ObservationAction::value, omit_when_absent),
                optional("mouse_move", &ObservationAction::mouse_move, omit_when_absent),
                optional("scroll", &ObservationAction::scroll, omit_when_absent),
                optional("delta_x", &ObservationAction::delta_x, omit_when_absent),
                optional("delta_y", &ObservationAction::delta_y, omit_when_absent),
                optional("seconds", &ObservationAction::seconds, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::client::ObservationNavigation> = [] {
  using N = ilvo::client::ObservationNavigation;
  return kit::json::Enum<N, 4>{"ObservationNavigation",
                               {{{"url", N::url}, {"back", N::back}, {"forward", N::forward}, {"reload", N::reload}}}};
}();
