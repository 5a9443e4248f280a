// Small deterministic encoders and helpers for the prompt layout tests.
//
// PieceEncoder stands in for a model tokenizer: configured pieces (special
// tokens such as "[SEP]" or "<mask>", and ordinary multi-character words)
// are recognised as whole texts, longest first, and every other character is
// one token with the id 1000 + its code point. Rows decode back to readable
// text, so golden rows are plain strings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/text/unicode.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace fixtures {

using tarnel::decision::Error;
using tarnel::decision::layout::TokenId;
using tarnel::decision::layout::TokenIds;

inline constexpr TokenId kCharBase = 1000;

inline kit::json::Value json(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << e.to_string() << " in " << text;
  return v;
}

inline tarnel::decision::Question question(std::string_view definition) {
  auto q = tarnel::decision::Question::parse("q", json(definition));
  EXPECT_TRUE(q) << q.error().to_string();
  return q ? *q : tarnel::decision::Question{};
}

class PieceEncoder : public tarnel::decision::von::CharOffsetEncoder {
 public:
  explicit PieceEncoder(std::vector<std::pair<std::string, TokenId>> pieces = {}) : pieces_(std::move(pieces)) {
    std::ranges::sort(pieces_, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  // Texts containing `trigger` fail as a tokenizer would.
  std::optional<std::string> fail_on;
  mutable int encode_calls = 0;
  mutable int char_end_calls = 0;

  std::expected<TokenIds, Error> encode(std::string_view text) const override {
    ++encode_calls;
    auto tokens = split(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    TokenIds ids;
    for (const auto& t : *tokens) ids.push_back(t.id);
    return ids;
  }

  std::expected<std::vector<std::size_t>, Error> char_ends(std::string_view text) const override {
    ++char_end_calls;
    auto tokens = split(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::vector<std::size_t> ends;
    for (const auto& t : *tokens) ends.push_back(t.char_end);
    return ends;
  }

  // The text of ids: pieces by their text, characters as themselves, any
  // other id as "[#id]".
  std::string decode(const TokenIds& ids) const {
    std::string out;
    for (const TokenId id : ids) {
      const auto piece = std::ranges::find(pieces_, id, &std::pair<std::string, TokenId>::second);
      if (piece != pieces_.end())
        out += piece->first;
      else if (id >= kCharBase)
        kit::text::append_utf8(out, static_cast<char32_t>(id - kCharBase));
      else
        out += "[#" + std::to_string(id) + "]";
    }
    return out;
  }

  std::size_t count(std::string_view text) const { return encode(text)->size(); }

 private:
  struct Token {
    TokenId id;
    std::size_t char_end;
  };

  std::expected<std::vector<Token>, Error> split(std::string_view text) const {
    if (fail_on && text.find(*fail_on) != std::string_view::npos) return std::unexpected(Error::tokenizer("boom"));
    std::vector<Token> out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto piece =
          std::ranges::find_if(pieces_, [&](const auto& p) { return text.substr(i).starts_with(p.first); });
      if (piece != pieces_.end()) {
        chars += kit::text::char_count(piece->first);
        i += piece->first.size();
        out.push_back({piece->second, chars});
        continue;
      }
      const char32_t c = kit::text::next_char(text, i);
      out.push_back({kCharBase + static_cast<TokenId>(c), ++chars});
    }
    return out;
  }

  std::vector<std::pair<std::string, TokenId>> pieces_;
};

// A text of n characters.
inline std::string chars(std::size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace fixtures
