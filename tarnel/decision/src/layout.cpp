#include "tarnel/decision/layout.h"

#include <array>
#include <utility>

#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::layout {

namespace {

constexpr std::array<std::pair<std::string_view, LayoutKind>, 8> kNames{{
    {"melvar-markers-v1", LayoutKind::melvar},
    {"tovik-pointer-v1", LayoutKind::tovik},
    {"decision-endpoint-v1", LayoutKind::endpoint},
    {"decider-slots-v1", LayoutKind::decider},
    {"qwen3guard-gen-v1", LayoutKind::guard},
    {"nli-pairs-v1", LayoutKind::nli},
    {"von-option-marker-v1", LayoutKind::von},
    {"gliclass-uni-v1", LayoutKind::gliclass},
}};

}  // namespace

std::optional<LayoutKind> layout_kind(std::string_view name) {
  for (const auto& [n, kind] : kNames)
    if (n == name) return kind;
  return std::nullopt;
}

std::string_view layout_name(LayoutKind kind) {
  for (const auto& [n, k] : kNames)
    if (k == kind) return n;
  return {};
}

std::string serialize_state(const kit::json::Value& state) {
  if (const auto* s = state.if_string()) return *s;
  return pyjson::dumps(state, false);
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, i)) {
    out.append(text, i, hit - i);
    out += with;
    i = hit + what.size();
  }
  out.append(text, i);
  return out;
}

std::string blank_out(std::string_view text, std::span<const std::string> texts) {
  std::string out(text);
  for (const auto& t : texts)
    if (!t.empty() && out.find(t) != std::string::npos) out = replace_all(out, t, " ");
  return out;
}

}  // namespace tarnel::decision::layout
