/*
 * Rewrites text so that it no longer spells certain markers, while still reading much the same.
 * One form is fixed and replaces the less-than sign of each "<|"; the other takes a list of token
 * texts, builds a trie from them once and looks for a match at successive positions of the text.
 * The trie form is layered: requests and JSON values are walked down to their strings, which all
 * go through the same text rewrite. Requests are changed in place.
 */
#include "brask/local/literal.h"

#include <algorithm>

#include "kit/json/json.h"
#include "kit/json/writer.h"

namespace brask::local {

std::string literal_text(std::string_view text) {
  static constexpr std::string_view fullwidth_less_than = "\xEF\xBC\x9C";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find("<|"); at != std::string_view::npos; at = text.find("<|", from)) {
    out.append(text.substr(from, at - from));
    out.append(fullwidth_less_than);
    from = at + 1;  // the bar is kept
  }
  out.append(text.substr(from));
  return out;
}

// Only the content is rewritten; the role is copied as given. Returning the same request lets
// calls be chained.
ChatRequest& literal_message(ChatRequest& request, std::string_view role, std::string_view text) {
  request.messages.push_back(ChatMessage{.role = std::string(role), .content = literal_text(text)});
  return request;
}

namespace {

// Bytes of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // F0 to F4 have already returned, so this separates E0 to EF from the invalid F5 to FF.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

VocabularyLiteral::VocabularyLiteral(const std::vector<std::string>& token_texts) {
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  entries.reserve(token_texts.size());
  // The 0 only marks where an entry ends: lookups compare a node's value with none and never use
  // the number.
  for (const auto& t : token_texts) entries.emplace_back(t, 0);
  trie_ = kit::text::ByteTrie(entries);
}

std::string VocabularyLiteral::text(std::string_view text) const {
  // Where the text ends for a template that trims it.
  std::size_t trimmed = text.size();
  while (trimmed > 0 && std::string_view(" \t\n\r\f\v").contains(text[trimmed - 1])) --trimmed;
  // Whether a token text starts at `i`, or one begins there and is cut by
  // the text's end (or its trimmed end).
  const auto spelled = [&](std::size_t i) {
    std::uint32_t node = kit::text::ByteTrie::root;
    for (std::size_t j = i; j < text.size(); ++j) {
      node = trie_.child(node, static_cast<unsigned char>(text[j]));
      if (node == kit::text::ByteTrie::none) return false;
      // With the token text "<think>", the text "a <thi " has trimmed == 6; the walk from index 2
      // reaches j == 5 and reports a match, though the following space would have left the trie.
      if (trie_.value(node) != kit::text::ByteTrie::none || j + 1 == trimmed) return true;
    }
    return true;  // the end cuts it
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (!spelled(i)) {
      out += text[i++];
      continue;
    }
    // Only the first character changes; a token text starting inside the
    // rest is still found from the next position.
    if (lead >= 0x21 && lead <= 0x7E) {
      // For "<" (0x3C) this gives 0xFF01 + 0x1B = 0xFF1C, written as EF BC 9C, the same bytes
      // literal_text uses.
      const char32_t wide = 0xFF01 + (lead - 0x21);
      out += static_cast<char>(0xE0 | (wide >> 12));
      out += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (wide & 0x3F));
      ++i;
    } else {
      // Spaces, control bytes and multi-byte characters stay, and the joiner after them breaks the
      // match. The min keeps a sequence cut by the end of the text within bounds.
      const std::size_t n = std::min(sequence_length(lead), text.size() - i);
      out.append(text.substr(i, n));
      out += "\xE2\x81\xA0";  // U+2060 WORD JOINER
      i += n;
    }
  }
  return out;
}

bool VocabularyLiteral::value(kit::json::Value& value) const {
  bool changed = false;
  if (value.is_string()) {
    auto literal = text(value.as_string());
    if (literal != value.as_string()) {
      value.as_string() = std::move(literal);
      changed = true;
    }
  } else if (value.is_array()) {
    // The recursive call stands first so that an earlier change cannot short-circuit it and leave
    // later elements unwritten.
    for (auto& element : value.as_array()) changed = this->value(element) || changed;
  } else if (value.is_object()) {
    kit::json::Object rewritten;
    rewritten.reserve(value.as_object().size());
    for (auto& [key, member] : value.as_object()) {
      auto literal_key = text(key);
      changed = literal_key != key || changed;
      changed = this->value(member) || changed;
      // Two keys may become equal once rewritten; the later member then replaces the earlier one.
      rewritten.insert_or_assign(std::move(literal_key), std::move(member));
    }
    value = kit::json::Value(std::move(rewritten));
  }
  return changed;
}

std::string VocabularyLiteral::json_text(std::string_view json) const {
  auto read = kit::json::from_text<kit::json::Value>(json);
  if (read && value(*read)) return kit::json::to_compact(*read);
  return text(json);
}

void VocabularyLiteral::request(ChatRequest& request) const {
  for (auto& m : request.messages) {
    m.content = text(m.content);
    for (auto& call : m.tool_calls) {
      call.id = text(call.id);
      call.name = text(call.name);
      call.arguments = json_text(call.arguments);
    }
    m.tool_call_id = text(m.tool_call_id);
  }
  for (auto& tool : request.tools) {
    tool.description = text(tool.description);
    // Wrapped because value() takes a Value; it replaces an object only with another object, so
    // as_object() still holds afterwards.
    kit::json::Value parameters(std::move(tool.parameters));
    value(parameters);
    tool.parameters = std::move(parameters.as_object());
  }
}

}  // namespace brask::local
