// Pre-tokenisers: each cuts the text pieces further (and the byte-level one
// rewrites every byte as a printable character).
#include <array>

#include "components.h"
#include "json_fields.h"
#include "regex.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

using kit::json::Value;

// Order of the alternatives matters: contractions are tried before the general runs, and match in
// lower case only. A word takes one space before it. The lookahead makes a blank run give up its
// last blank when text follows, so "a  b" splits into "a", " " and " b".
const char* const gpt2_pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Uses push_back because a braced initialiser list would copy the string instead of moving it.
std::vector<NormalizedString> one(NormalizedString s) {
  std::vector<NormalizedString> v;
  v.push_back(std::move(s));
  return v;
}

// Works in two passes: prefix and cut the readable text, then rewrite the bytes. The regex has to
// come first, since after the rewrite a space is U+0120 and the pattern's spaces would no longer
// match.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool prefix, std::optional<Regex> re) : prefix_(prefix), re_(std::move(re)) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    auto ok = split_each(splits, [&](NormalizedString s) -> std::expected<std::vector<NormalizedString>, std::string> {
      // The test is made on each piece handed in, not just the first of the input, and an empty
      // piece counts as lacking its space. It precedes the search, so the added space can join the
      // first word.
      if (prefix_ && (s.get().empty() || s.get()[0] != ' ')) s.prepend(" ");
      if (!re_) return one(std::move(s));
      auto found = re_->find_all(s.get());
      if (!found) return std::unexpected(std::move(found.error()));
      // Stretches between matches are kept as pieces as well, so no text is lost in the cut.
      return s.split(cover(s.get().size(), *found), SplitBehavior::isolated);
    });
    if (!ok) return ok;
    for (Split& s : splits)
      if (!s.token) to_byte_chars(s.text);
    return {};
  }

 private:
  bool prefix_;
  std::optional<Regex> re_;
};

// Cuts by regex or by literal, with the literal used only when no regex is set. The configured
// behaviour then decides what becomes of the matched stretches.
class SplitPattern final : public PreTokenizer {
 public:
  SplitPattern(std::optional<Regex> re, std::string literal, SplitBehavior b, bool invert)
      : re_(std::move(re)), literal_(std::move(literal)), behavior_(b), invert_(invert) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [&](NormalizedString s) -> std::expected<std::vector<NormalizedString>, std::string> {
      std::vector<Match> m;
      if (re_) {
        auto found = re_->find_all(s.get());
        if (!found) return std::unexpected(std::move(found.error()));
        m = cover(s.get().size(), *found);
      } else {
        m = matches_of_literal(s.get(), literal_);
      }
      // Swaps matches and gaps, so the behaviour applies to the text between matches. With the
      // regex \d+ and the removed behaviour, "ab12cd" normally leaves "ab" and "cd"; inverted, it
      // leaves "12".
      if (invert_)
        for (Match& x : m) x.is_match = !x.is_match;
      return s.split(m, behavior_);
    });
  }

 private:
  std::optional<Regex> re_;
  std::string literal_;
  SplitBehavior behavior_;
  bool invert_;
};

// Cuts at characters that satisfy a plain function. WhitespaceSplit, Punctuation and Digits differ
// only in the function and behaviour they pass.
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(bool (*pred)(char32_t), SplitBehavior b) : pred_(pred), behavior_(b) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [&](NormalizedString s) { return s.split(matches_of_chars(s.get(), pred_), behavior_); });
  }

 private:
  // A bare function pointer, so it cannot hold a capturing lambda; that is why Delimiter, which
  // compares with a stored character, is a class of its own.
  bool (*pred_)(char32_t);
  SplitBehavior behavior_;
};

class Delimiter final : public PreTokenizer {
 public:
  explicit Delimiter(char32_t d) : d_(d) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [&](NormalizedString s) {
      return s.split(matches_of_chars(s.get(), [&](char32_t c) { return c == d_; }), SplitBehavior::removed);
    });
  }

 private:
  char32_t d_;
};

// The ASCII ranges add symbols that Unicode does not class as punctuation, such as $ (36), + (43)
// and ~ (126). The gaps between the ranges are the digits and letters.
bool is_bert_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
         is_punctuation(c);
}

// Two passes over the same list: the first drops blanks, the second makes each punctuation
// character a piece. "Hi, you" becomes "Hi," and "you", then "Hi", "," and "you".
class Bert final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    (void)split_each(splits, [](NormalizedString s) {
      return s.split(matches_of_chars(s.get(), is_white_space), SplitBehavior::removed);
    });
    return split_each(splits, [](NormalizedString s) {
      return s.split(matches_of_chars(s.get(), is_bert_punctuation), SplitBehavior::isolated);
    });
  }
};

// Runs of word characters and runs of other non-blank characters (the
// reference's `\w+|[^\w\s]+`, with its regex engine's word and space
// classes); blanks are dropped.
class Whitespace final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [](NormalizedString s) {
      const std::string& t = s.get();
      // Byte ranges of the runs, start included and end excluded, in text order and without
      // overlap. "Hi, you!" gives (0,2), (2,3), (4,7) and (7,8).
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      enum class Kind : std::uint8_t { blank, word, other };
      // Starting as blank means the first non-blank character opens a new run, so runs.back() is
      // not reached while the list is empty.
      Kind run = Kind::blank;
      for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = next_char(t, i);
        const Kind k = is_word_char(c) ? Kind::word : is_white_space(c) ? Kind::blank : Kind::other;
        if (k == Kind::blank) {
          // Remembering the blank is what separates two words: without it the u of "a u" would
          // extend the run of a across the space.
          run = k;
          continue;
        }
        if (k == run)
          runs.back().second = i;
        else
          runs.emplace_back(at, i);
        run = k;
      }
      auto m = cover(t.size(), runs);
      // The runs were marked as matches, but the removed behaviour drops matches. Flipping the
      // flags makes the blanks the part that is dropped and the runs the part that is kept.
      for (Match& x : m) x.is_match = !x.is_match;
      return s.split(m, SplitBehavior::removed);
    });
  }
};

using Prepend = PrependScheme;

// Writes spaces as the replacement character, may put one in front, and may cut before each. With
// "_" and the always scheme, "Hey you" becomes "_Hey_you" and then "_Hey" and "_you".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, Prepend scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [&](NormalizedString s) {
      s.replace(matches_of_literal(s.get(), " "), replacement_);
      // Taken after the replacement, so a piece that began with a space already counts as marked
      // and gets no second mark. The scheme "first" adds one only to a piece that begins at offset
      // 0 of the original text.
      const bool starts = s.get().starts_with(replacement_);
      if ((scheme_ == Prepend::always && !starts) || (scheme_ == Prepend::first && !starts && s.original_start() == 0))
        s.prepend(replacement_);
      if (!split_) return one(std::move(s));
      // Each mark opens the piece that follows it, which keeps the word boundary visible in the
      // piece itself.
      return s.split(matches_of_literal(s.get(), replacement_), SplitBehavior::merged_with_next);
    });
  }

 private:
  std::string replacement_;
  Prepend scheme_;
  bool split_;
};

// Runs of one script: a character of no script (and a space) joins the run
// it stands in, and Hiragana, Katakana and the prolonged sound mark count as
// Han. Characters of no script before the first of one are dropped, as the
// reference drops them.
class UnicodeScripts final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [](NormalizedString s) {
      const std::string& t = s.get();
      // Byte offsets where a new run starts, with the end of the text added last; neighbouring
      // entries bound one piece. For "ab да" they are 0, 3 and 7, giving "ab " and "да", the space
      // staying with the run before it.
      std::vector<std::size_t> cuts;
      // 0 stands for no script, so the first character that has one differs from it and sets the
      // first cut.
      std::uint8_t last = 0;
      for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = next_char(t, i);
        const std::uint8_t script = fixed_script(c);
        // Skipping without touching last lets a run continue across such characters.
        if (script == 0) continue;
        if (script != last) cuts.push_back(at);
        last = script;
      }
      cuts.push_back(t.size());
      std::vector<NormalizedString> out;
      out.reserve(cuts.size());
      // If no character had a script, cuts holds just the text's end, the loop does not run and
      // the piece disappears.
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) out.push_back(s.slice(cuts[k], cuts[k + 1]));
      return out;
    });
  }

 private:
  // The prolonged sound mark and the space are settled before the script lookup, so what the
  // lookup would say of them has no effect.
  static std::uint8_t fixed_script(char32_t c) {
    if (c == 0x30FC) return script_han();
    if (c == ' ') return 0;
    const std::uint8_t script = script_of(c);
    return script == script_hiragana() || script == script_katakana() ? script_han() : script;
  }
};

// Pieces of `length` characters each, the last one shorter.
class FixedLength final : public PreTokenizer {
 public:
  explicit FixedLength(std::size_t length) : length_(length) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return split_each(splits, [&](NormalizedString s) {
      const std::string& t = s.get();
      std::vector<NormalizedString> out;
      // start and i are byte offsets, while n counts characters. With length 5, "abcdefg" gives
      // "abcde" and "fg". A length of 0 would leave i in place and loop for ever, so the
      // constructor relies on make_pre_tokenizer refusing it.
      for (std::size_t start = 0, i = 0; start < t.size(); start = i) {
        for (std::size_t n = 0; n < length_ && i < t.size(); ++n) i += char_len(static_cast<unsigned char>(t[i]));
        out.push_back(s.slice(start, i));
      }
      return out;
    });
  }

 private:
  std::size_t length_;
};

// Parts run in order, and each one cuts the pieces left by those before it. The first error stops
// the chain.
class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<PreTokenizerPtr> parts) : parts_(std::move(parts)) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    for (const auto& p : parts_)
      if (auto ok = p->pre_tokenize(splits); !ok) return ok;
    return {};
  }

 private:
  std::vector<PreTokenizerPtr> parts_;
};

// An absent or null field takes the caller's fallback; any other non-string is an error, and so is
// a name not listed here. The comparison is case-sensitive.
std::expected<SplitBehavior, std::string> read_behavior(const Fields& f, std::string_view fallback) {
  const Value* b = f.find("behavior");
  const std::string name = b && b->is_string() ? b->as_string() : std::string(fallback);
  if (b && !b->is_null() && !b->is_string()) return std::unexpected(f.bad("behavior", "a string"));
  if (name == "Removed") return SplitBehavior::removed;
  if (name == "Isolated") return SplitBehavior::isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (name == "Contiguous") return SplitBehavior::contiguous;
  return std::unexpected("unknown split behavior `" + name + "`");
}

bool is_digit_char(char32_t c) { return is_numeric(c); }

}  // namespace

// An absent scheme means always. The separate add_prefix_space flag does not choose a scheme; it
// is only checked for agreement with the one chosen.
std::expected<PrependScheme, std::string> read_prepend_scheme(const Fields& f) {
  PrependScheme scheme = PrependScheme::always;
  if (const Value* ps = f.find("prepend_scheme")) {
    if (!ps->is_string()) return std::unexpected(f.bad("prepend_scheme", "a string"));
    const std::string& s = ps->as_string();
    if (s == "always")
      scheme = PrependScheme::always;
    else if (s == "never")
      scheme = PrependScheme::never;
    else if (s == "first")
      scheme = PrependScheme::first;
    else
      return std::unexpected("unknown prepend_scheme `" + s + "`");
  }
  auto prefix = f.optional_boolean("add_prefix_space");
  if (!prefix) return std::unexpected(prefix.error());
  // Comparing an empty optional with false gives false, so an absent flag passes. A lone
  // add_prefix_space of false is refused, because the scheme then defaults to always.
  if (*prefix == false && scheme != PrependScheme::never)
    return std::unexpected(f.bad("add_prefix_space", "true when prepend_scheme is not \"never\""));
  return scheme;
}

// Shared by the byte-level normaliser and pre-tokeniser. Every byte becomes one character, so the
// new text has as many characters as the old one had bytes.
void to_byte_chars(NormalizedString& s) {
  const std::string& t = s.get();
  if (t.empty()) return;
  std::vector<Change> dest;
  dest.reserve(t.size());
  const char32_t* table = byte_chars();
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t n = char_len(static_cast<unsigned char>(t[i]));
    // The first byte stands for the old character and the rest are insertions, so offsets still
    // point at whole characters. é is the bytes C3 A9 and becomes U+00C3 with code 0 and U+00A9
    // with code 1. The text must be whole UTF-8 characters, since t[i + k] trusts char_len.
    for (std::size_t k = 0; k < n; ++k) dest.emplace_back(table[static_cast<unsigned char>(t[i + k])], k ? 1 : 0);
    i += n;
  }
  s.transform(dest, 0);
}

// Gives each byte a character of its own, so the mapping can be reversed. The table is built on
// the first call and lives until the program ends, so callers may keep the pointer.
const char32_t* byte_chars() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes outside the printable ranges take 256 and up in byte order. Bytes 0 to 32 are the
      // first 33 of them, so a space becomes 256 + 32 = 288, U+0120; the last, 173, becomes 323.
      // Changing a range would shift the values after it.
      t[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table.data();
}

// Builds the pre-tokeniser named by the type field and calls itself for the parts of a Sequence.
// Regexes are compiled here, so a bad pattern fails at load rather than on the first text.
std::expected<PreTokenizerPtr, std::string> make_pre_tokenizer(const Value& v) {
  const Fields f(v, "pre_tokenizer");
  auto type = f.string("type");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  static const Required required[] = {{"ByteLevel", {"add_prefix_space", "trim_offsets"}},
                                      {"Split", {"pattern", "behavior", "invert"}},
                                      {"Digits", {"individual_digits"}},
                                      {"Metaspace", {"replacement"}}};
  if (auto ok = f.require_for(t, required); !ok) return std::unexpected(ok.error());
  if (t == "ByteLevel") {
    auto prefix = f.boolean("add_prefix_space", true);
    auto use_regex = f.boolean("use_regex", true);
    if (!prefix) return std::unexpected(prefix.error());
    if (!use_regex) return std::unexpected(use_regex.error());
    // Left empty when use_regex is false; ByteLevel then keeps each piece whole and only rewrites
    // its bytes.
    std::optional<Regex> re;
    if (*use_regex) re = *Regex::compile(gpt2_pattern);
    return std::make_unique<ByteLevel>(*prefix, std::move(re));
  }
  if (t == "Split") {
    const Value* p = f.find("pattern");
    if (!p || !p->is_object() || p->as_object().size() != 1 || !p->as_object()[0].second.is_string())
      return std::unexpected(f.bad("pattern", "{\"String\": ...} or {\"Regex\": ...}"));
    const auto& [kind, value] = p->as_object()[0];
    auto behavior = read_behavior(f, "");
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = f.boolean("invert", false);
    if (!invert) return std::unexpected(invert.error());
    // The empty optional is what tells SplitPattern to search for the literal.
    if (kind == "String") return std::make_unique<SplitPattern>(std::nullopt, value.as_string(), *behavior, *invert);
    if (kind != "Regex") return std::unexpected("pre_tokenizer: unknown pattern kind `" + kind + "`");
    auto re = Regex::compile(value.as_string());
    if (!re) return std::unexpected("pre_tokenizer Split: invalid regex: " + re.error());
    return std::make_unique<SplitPattern>(std::move(*re), "", *behavior, *invert);
  }
  if (t == "Whitespace") return std::make_unique<Whitespace>();
  if (t == "WhitespaceSplit") return std::make_unique<CharSplit>(is_white_space, SplitBehavior::removed);
  if (t == "BertPreTokenizer") return std::make_unique<Bert>();
  if (t == "Punctuation") {
    auto behavior = read_behavior(f, "Isolated");
    if (!behavior) return std::unexpected(behavior.error());
    return std::make_unique<CharSplit>(is_bert_punctuation, *behavior);
  }
  if (t == "Digits") {
    auto individual = f.boolean("individual_digits", false);
    if (!individual) return std::unexpected(individual.error());
    return std::make_unique<CharSplit>(is_digit_char,
                                       *individual ? SplitBehavior::isolated : SplitBehavior::contiguous);
  }
  if (t == "CharDelimiterSplit") {
    auto d = f.string("delimiter");
    if (!d) return std::unexpected(d.error());
    std::size_t i = 0;
    if (d->empty()) return std::unexpected(f.bad("delimiter", "one character"));
    const char32_t c = next_char(*d, i);
    // next_char moved i past one character, so i equals the size only if there was just one. A
    // two-byte é passes; "ab" leaves i at 1 against a size of 2 and is refused.
    if (i != d->size()) return std::unexpected(f.bad("delimiter", "one character"));
    return std::make_unique<Delimiter>(c);
  }
  if (t == "Metaspace") {
    auto replacement = f.string("replacement");
    if (!replacement) return std::unexpected(replacement.error());
    std::size_t i = 0;
    // Same one-character test; the comma operator advances i before the comparison, and the empty
    // check comes first so that there is a character to read.
    if (replacement->empty() || (next_char(*replacement, i), i != replacement->size()))
      return std::unexpected(f.bad("replacement", "one character"));
    auto split = f.boolean("split", true);
    if (!split) return std::unexpected(split.error());
    auto scheme = read_prepend_scheme(f);
    if (!scheme) return std::unexpected(scheme.error());
    return std::make_unique<Metaspace>(std::move(*replacement), *scheme, *split);
  }
  if (t == "UnicodeScripts") return std::make_unique<UnicodeScripts>();
  if (t == "FixedLength") {
    std::uint64_t length = 5;
    if (const Value* l = f.find("length")) {
      // Negative and fractional numbers are refused here, not rounded.
      if (!l->is_number() || !l->as_number().is_u64()) return std::unexpected(f.bad("length", "an unsigned integer"));
      length = l->as_number().u64();
    }
    // The reference fails on every text with no length; refused here at once.
    if (length == 0) return std::unexpected(f.bad("length", "at least 1"));
    return std::make_unique<FixedLength>(static_cast<std::size_t>(length));
  }
  if (t == "Sequence") {
    auto parts = read_list<PreTokenizerPtr>(f.find("pretokenizers"), f.bad("pretokenizers", "an array"),
                                            [](const Value& p) { return make_pre_tokenizer(p); });
    if (!parts) return std::unexpected(parts.error());
    return std::make_unique<Sequence>(std::move(*parts));
  }
  return std::unexpected("unknown pre_tokenizer type `" + t + "`");
}

}  // namespace tarnel::runner::tokenizer
