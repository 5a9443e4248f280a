// Conversation text enters a chat template as literal text: it must never
// spell one of the template's special tokens. `literal_text` turns each "<|"
// into the fullwidth less-than sign U+FF1C followed by "|".
//
// The vocabularies of the models we run have added tokens of other shapes
// too ("<think>", "</tool_response>", "[PAD151646]"), and llama.cpp matches
// every added token in a rendered prompt, special or not. So the engine
// extends the rule from the loaded vocabulary (`VocabularyLiteral`): each
// occurrence of one of its token texts in outside text has its first
// character replaced the same visible way, by the fullwidth form of "!".."~"
// (U+FF01..U+FF5E), which for "<|" is the rule above. A first character
// without a fullwidth form keeps its place, followed by U+2060 WORD JOINER.
// An outside text that ends with the beginning of a token text (a member
// name "</think" that a template closes with its own ">") has that
// beginning changed the same way, also where the end is followed only by
// whitespace a template may trim. The model still sees every other
// character as it was. The texts are found in one walk of a trie from each
// position, so the cost grows with the text, not with the vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brask/local/engine.h"
#include "kit/json/value.h"
#include "kit/text/byte_trie.h"

namespace brask::local {

std::string literal_text(std::string_view text);

// Appends {role, literal_text(text)} to the request's messages.
ChatRequest& literal_message(ChatRequest& request, std::string_view role, std::string_view text);

class VocabularyLiteral {
 public:
  VocabularyLiteral() = default;
  // The texts of the vocabulary's added and control tokens; empty ones are
  // ignored.
  explicit VocabularyLiteral(const std::vector<std::string>& token_texts);

  std::string text(std::string_view text) const;
  // A JSON value's strings and member names, each as `text`; true when any
  // changed. Templates decode JSON and write it again, so an escaped
  // "\u003cthink>" must be caught after decoding.
  bool value(kit::json::Value& value) const;
  // JSON text (tool-call arguments): rewritten from its value when one of
  // its strings changes, otherwise as `text`.
  std::string json_text(std::string_view text) const;
  // Every outside text of a request: message contents, tool calls (their
  // ids, the names the model wrote and the arguments), tool descriptions and
  // parameter schemas. Roles and the offered tools' names are the caller's
  // own words and stay.
  void request(ChatRequest& request) const;

 private:
  // The token texts; a node is a byte string that begins one.
  kit::text::ByteTrie trie_;
};

}  // namespace brask::local
