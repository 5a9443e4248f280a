// The components of a tokenizer, each built from its part of the JSON
// document. All are immutable once built and safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/value.h"
#include "normalized.h"

namespace tarnel::runner::tokenizer {

// A failure of a component on one text (its regex engine gave up): the
// encode fails with this message.
using Status = std::expected<void, std::string>;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Status normalize(NormalizedString& s) const = 0;
};

// An added token found in the text: its id, the input bytes it covers and
// the blanks at either end of its matched text (in characters), for the
// offset trimming of post-processors. It keeps no copy of its text: with
// stripping, tokens found in one long blank run would each hold most of it.
struct AddedMatch {
  std::uint32_t id = 0;
  std::size_t start = 0, end = 0;
  std::uint32_t leading_blanks = 0, trailing_blanks = 0;
};

// A piece of the text between pre-tokenisation steps: either still text
// or already an added token.
struct Split {
  NormalizedString text;
  std::optional<AddedMatch> token;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits each piece that is still text; the result replaces `splits`.
  virtual Status pre_tokenize(std::vector<Split>& splits) const = 0;
};

struct Token {
  std::uint32_t id = 0;
  std::size_t start = 0;  // bytes of the piece
  std::size_t end = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the tokens of one piece; fails with the model's message.
  virtual std::expected<void, std::string> tokenize(std::string_view piece, std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  // The number of entries of the vocabulary.
  virtual std::uint32_t vocab_size() const = 0;
  // The text of a token, for the offset trimming of post-processors.
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
};

using NormalizerPtr = std::unique_ptr<const Normalizer>;
using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;
using ModelPtr = std::unique_ptr<const Model>;

std::expected<NormalizerPtr, std::string> make_normalizer(const kit::json::Value& v);

// Where a Metaspace pre-tokenizer (or decoder) puts its replacement first.
enum class PrependScheme : std::uint8_t { always, never, first };
class Fields;
// Read as the reference reads it: `prepend_scheme` ("always" when absent),
// and `add_prefix_space` of older files, which when false must come with
// "never".
std::expected<PrependScheme, std::string> read_prepend_scheme(const Fields& f);
std::expected<PreTokenizerPtr, std::string> make_pre_tokenizer(const kit::json::Value& v);
std::expected<ModelPtr, std::string> make_model(const kit::json::Value& v);

// The byte-to-character table of byte-level components, and a piece
// rewritten through it (one character per byte).
const char32_t* byte_chars();
void to_byte_chars(NormalizedString& s);

// Builds each member of a "Sequence" component's list.
template <class Ptr, class Make>
std::expected<std::vector<Ptr>, std::string> read_list(const kit::json::Value* list, const std::string& bad,
                                                       Make make) {
  if (!list || !list->is_array()) return std::unexpected(bad);
  std::vector<Ptr> parts;
  for (const kit::json::Value& p : list->as_array()) {
    auto n = make(p);
    if (!n) return std::unexpected(n.error());
    parts.push_back(std::move(*n));
  }
  return parts;
}

// Splits every text piece of `splits` by `f`, which returns the new pieces
// (or, for a fallible `f`, an expected of them).
template <class F>
Status split_each(std::vector<Split>& splits, F&& f) {
  std::vector<Split> out;
  out.reserve(splits.size());
  for (Split& s : splits) {
    if (s.token) {
      out.push_back(std::move(s));
      continue;
    }
    auto pieces = f(std::move(s.text));
    std::vector<NormalizedString>* list = nullptr;
    if constexpr (requires { pieces.has_value(); }) {
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      list = &*pieces;
    } else {
      list = &pieces;
    }
    for (NormalizedString& piece : *list)
      if (!piece.empty()) out.push_back(Split{std::move(piece), std::nullopt});
  }
  splits = std::move(out);
  return {};
}

}  // namespace tarnel::runner::tokenizer
