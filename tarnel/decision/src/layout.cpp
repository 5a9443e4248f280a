#include "tarnel/decision/layout.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/text/byte_trie.h"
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

namespace {

// Each text in turn, every occurrence replaced.
std::string blank_out_in_turn(std::string_view text, std::span<const std::string> texts) {
  std::string out(text);
  for (const auto& t : texts)
    if (!t.empty() && out.find(t) != std::string::npos) out = replace_all(out, t, " ");
  return out;
}

}  // namespace

std::string blank_out(std::string_view text, std::span<const std::string> texts) {
  // A text with a blank in it may be spelled by the blanks of earlier ones:
  // only replacing in turn shows that. A text short beside the list is
  // scanned per text sooner than a trie of the list is built; either way
  // the cost stays within the text's and the list's bytes.
  std::size_t list_bytes = 0;
  bool blank_inside = false;
  for (const auto& t : texts) {
    list_bytes += t.size();
    blank_inside = blank_inside || t.contains(' ');
  }
  if (blank_inside || text.size() * texts.size() <= 32 * list_bytes) return blank_out_in_turn(text, texts);
  // Otherwise no blank can be part of a later text, so the texts a turn
  // finds are the occurrences in the input that no earlier turn blanked
  // over, taken from the left as `replace_all` takes them. Every occurrence
  // is found in one walk of a trie of the texts from each position, so the
  // cost grows with the text and the longest text, not their number.
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  entries.reserve(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) entries.emplace_back(texts[k], static_cast<std::uint32_t>(k));
  const kit::text::ByteTrie trie(entries);  // a text listed twice keeps its first place
  struct Occurrence {
    std::uint32_t rank;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Occurrence> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t node = kit::text::ByteTrie::root;
    for (std::size_t j = i; j < text.size(); ++j) {
      node = trie.child(node, static_cast<unsigned char>(text[j]));
      if (node == kit::text::ByteTrie::none) break;
      if (trie.value(node) != kit::text::ByteTrie::none) found.push_back({trie.value(node) + 1, i, j + 1 - i});
    }
  }
  if (found.empty()) return std::string(text);
  std::ranges::sort(found, {}, [](const Occurrence& o) { return std::pair(o.rank, o.at); });
  std::vector<bool> blanked(text.size());
  std::vector<std::size_t> blank_size(text.size());  // at a blanked occurrence's start
  // In list order, then from the left; one that overlaps a blanked one
  // (of an earlier turn, or of its own turn further left) is gone by then.
  for (const auto& o : found) {
    const auto first = blanked.begin() + static_cast<std::ptrdiff_t>(o.at);
    if (std::any_of(first, first + static_cast<std::ptrdiff_t>(o.size), [](bool b) { return b; })) continue;
    std::fill(first, first + static_cast<std::ptrdiff_t>(o.size), true);
    blank_size[o.at] = o.size;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (blank_size[i] != 0) {
      out += ' ';
      i += blank_size[i];
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace tarnel::decision::layout
