// The token encoders the prompt layouts are given. The model runner's
// tokenizers implement them; the layouts never load a tokenizer themselves.
//
// The contract every layout relies on:
//   - encode(text) returns the tokenizer's ids of that text with no special
//     tokens added (no begin, end or separator ids), in text order;
//   - the same text always gives the same ids, and nothing is kept between
//     calls;
//   - a tokenizer failure comes back as Error::tokenizer carrying the
//     tokenizer's own message, which the layouts pass on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tarnel/decision/error.h"

namespace tarnel::decision::layout {

using TokenId = std::uint32_t;
using TokenIds = std::vector<TokenId>;

class TokenEncoder {
 public:
  virtual ~TokenEncoder() = default;
  virtual std::expected<TokenIds, Error> encode(std::string_view text) const = 0;
};

}  // namespace tarnel::decision::layout

namespace tarnel::decision::von {

// An encoder that also tells where each token ends: for every token of the
// text's encoding (no special tokens), in token order, the offset in Unicode
// scalar values (not bytes) just past the token's last character.
class CharOffsetEncoder : public layout::TokenEncoder {
 public:
  virtual std::expected<std::vector<std::size_t>, Error> char_ends(std::string_view text) const = 0;
};

}  // namespace tarnel::decision::von
