// Normalisers. Each edits a piece through NormalizedString's transforms
// with the change codes the reference assigns, so alignments (and through
// them token offsets) agree with it.
#include <algorithm>

#include "components.h"
#include "json_fields.h"
#include "regex.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

using kit::json::Value;

// ------------------------------------------------ Unicode normal forms

enum class Form : std::uint8_t { nfc, nfd, nfkc, nfkd };

// Decomposition: a character's first part replaces it, the rest are
// inserted; then marks are put in canonical order, each carrying its change.
std::vector<Change> decompose(const std::string& text, bool compat) {
  std::vector<Change> out;
  // Change pairs a character with a code: 0 takes the place of one old character, 1 is an
  // insertion, and -n also swallows n further old characters. The reserve is by bytes, so it can
  // fall short when decompositions are long; the vector then grows.
  out.reserve(text.size());
  std::u32string part;
  for (std::size_t i = 0; i < text.size();) {
    part.clear();
    append_decomposition(next_char(text, i), compat, part);
    // A character that does not decompose comes back as a single part with code 0. An é gives (e,
    // 0) and (U+0301, 1): one old character, two new ones.
    for (std::size_t k = 0; k < part.size(); ++k) out.emplace_back(part[k], k ? 1 : 0);
  }
  // Canonical ordering: stable sort of each run of non-starters.
  for (std::size_t i = 0; i < out.size();) {
    if (combining_class(out[i].first) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && combining_class(out[j].first) != 0) ++j;
    // The sort must be stable because marks of equal class interact, and their order carries
    // meaning. For a, U+0301 (class 230), U+0323 (class 220) the run is the two marks, which swap
    // places; the base letter has class 0 and stays outside the run.
    std::stable_sort(
        out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
        [](const Change& a, const Change& b) { return combining_class(a.first) < combining_class(b.first); });
    i = j;
  }
  return out;
}

// Canonical composition; a character merged into its starter gives its
// change, less one, to the starter.
std::vector<Change> compose(std::vector<Change> in) {
  std::vector<Change> out;
  out.reserve(in.size());
  // Index into out rather than a pointer or reference, and empty until the first starter is met,
  // so marks at the head of the text are copied as they are.
  std::optional<std::size_t> starter;
  int last_ccc = -1;  // -1: nothing since the starter
  for (const Change& ch : in) {
    const int ccc = combining_class(ch.first);
    // A character may join the starter if nothing kept stands between them, or if the last kept
    // mark has a lower class. A mark of equal or higher class blocks it. A second starter can join
    // only when directly adjacent, as a Hangul vowel does.
    if (starter && (last_ccc == -1 || (last_ccc != 0 && last_ccc < ccc))) {
      if (const auto composed = compose_pair(out[*starter].first, ch.first)) {
        out[*starter].first = *composed;
        // With é split by decompose the codes are 0 and 1, so the sum is 0 + 1 - 1 = 0, one
        // character for one. If the text already held e and U+0301 apart, the codes are 0 and 0,
        // and -1 records that é swallowed a second character.
        out[*starter].second += ch.second - 1;
        // The merged mark is not pushed and last_ccc stays as it was, so the next mark is tested
        // as if this one had not been there.
        continue;
      }
    }
    if (ccc == 0) {
      starter = out.size();
      last_ccc = -1;
    } else {
      last_ccc = ccc;
    }
    out.push_back(ch);
  }
  return out;
}

// Compares characters and ignores the change codes. Both sides must run out together, so a result
// that is merely a prefix of the text, or longer than it, counts as changed.
bool unchanged(const std::string& text, const std::vector<Change>& result) {
  std::size_t i = 0, k = 0;
  for (; i < text.size() && k < result.size(); ++k)
    if (next_char(text, i) != result[k].first) return false;
  return i == text.size() && k == result.size();
}

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(Form f) : form_(f) {}
  Status normalize(NormalizedString& s) const override {
    apply(s);
    return {};
  }
  // Kept apart from normalize because it cannot fail: Bert calls it directly for NFD and has no
  // status to pass on. Composition runs on the decomposed form, so NFC and NFKC also reorder
  // marks.
  void apply(NormalizedString& s) const {
    const bool compat = form_ == Form::nfkc || form_ == Form::nfkd;
    std::vector<Change> d = decompose(s.get(), compat);
    if (form_ == Form::nfc || form_ == Form::nfkc) d = compose(std::move(d));
    if (unchanged(s.get(), d)) return;
    // The second argument is the number of characters dropped from the front before the first
    // change applies; Strip is the one normaliser here that passes something other than 0.
    s.transform(d, 0);
  }

 private:
  Form form_;
};

void lowercase(NormalizedString& s) {
  std::vector<Change> dest;
  dest.reserve(s.get().size());
  bool changed = false;
  const std::string& t = s.get();
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = next_char(t, i);
    const std::u32string l = to_lower(c);
    // The size test comes first, so l[0] is read only from a one-character result. Text already in
    // lower case leaves the flag false and skips the transform.
    changed |= l.size() != 1 || l[0] != c;
    for (std::size_t k = 0; k < l.size(); ++k) dest.emplace_back(l[k], k == 0 ? 0 : 1);
  }
  if (changed) s.transform(dest, 0);
}

class Lowercase final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    lowercase(s);
    return {};
  }
};

// Counts blanks at both ends in characters, then rebuilds the middle. The leading ones are
// reported through the transform's offset and the trailing ones through a negative code on the
// last kept character.
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(NormalizedString& s) const override {
    const std::string& t = s.get();
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < t.size();) chars.push_back(next_char(t, i));
    std::size_t leading = 0, trailing = 0;
    if (left_)
      while (leading < chars.size() && is_white_space(chars[leading])) ++leading;
    if (right_)
      while (trailing < chars.size() && is_white_space(chars[chars.size() - 1 - trailing])) ++trailing;
    if (leading == 0 && trailing == 0) return {};
    std::vector<Change> dest;
    // The reference compares a character index with the byte length here;
    // kept so that offsets agree with it.
    const std::size_t last = t.size() - trailing - 1;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // In a text of blanks with both sides enabled, leading and trailing both equal the full
      // length, so this skips every character and dest stays empty.
      if (i < leading || i >= chars.size() - trailing) continue;
      // For the ASCII text "  abc " leading is 2, trailing is 1 and last is 6 - 1 - 1 = 4, the
      // index of c. That character gets -1 for the blank after it, and the transform gets offset
      // 2.
      dest.emplace_back(chars[i], i == last ? -static_cast<int>(trailing) : 0);
    }
    s.transform(dest, leading);
    return {};
  }

 private:
  bool left_, right_;
};

// Drops characters that are marks in their own right. A precomposed é is a letter and passes
// through, so a decomposing form has to run earlier in the Sequence for its accent to go.
class StripAccents final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) { return !is_mark(c); });
    return {};
  }
};

// A search by regex when one is set, otherwise by literal text. Both ways yield the same kind of
// Match list, so Replace need not know which was configured; only the regex can fail while
// searching.
struct Pattern {
  std::optional<Regex> regex;
  std::string literal;
  std::expected<std::vector<Match>, std::string> find(std::string_view text) const {
    if (!regex) return matches_of_literal(text, literal);
    auto found = regex->find_all(text);
    if (!found) return std::unexpected(std::move(found.error()));
    return cover(text.size(), *found);
  }
};

std::expected<Pattern, std::string> read_pattern(const Fields& f, std::string_view what) {
  const Value* p = f.find("pattern");
  // Exactly one key is demanded, which makes entry 0 the whole pattern and rules out an object
  // giving both kinds.
  if (!p || !p->is_object() || p->as_object().size() != 1)
    return std::unexpected(std::string(what) + ": field `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
  const auto& [kind, value] = p->as_object()[0];
  if (!value.is_string()) return std::unexpected(std::string(what) + ": the pattern must be a string");
  Pattern out;
  if (kind == "String") {
    out.literal = value.as_string();
  } else if (kind == "Regex") {
    auto re = Regex::compile(value.as_string());
    if (!re) return std::unexpected(std::string(what) + ": invalid regex: " + re.error());
    out.regex = std::move(*re);
  } else {
    return std::unexpected(std::string(what) + ": unknown pattern kind `" + kind + "`");
  }
  return out;
}

// Matches are found on the current text and handed over before anything changes, since their
// offsets refer to that text. The content goes in as it stands, with no group references expanded
// here.
class Replace final : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Status normalize(NormalizedString& s) const override {
    const auto m = pattern_.find(s.get());
    if (!m) return std::unexpected(m.error());
    s.replace(*m, content_);
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prepend_(std::move(p)) {}
  Status normalize(NormalizedString& s) const override {
    s.prepend(prepend_);
    return {};
  }

 private:
  std::string prepend_;
};

// Both ends of each range are included. Kana lie outside them: U+3042 is below 0x3400, so Bert
// puts no spaces around it.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The steps run in a fixed order: clean, space out ideographs, strip accents, lowercase. When
// strip_accents is not given it follows lowercase, so a lowercasing configuration also strips
// accents.
class Bert final : public Normalizer {
 public:
  Bert(bool clean, bool chinese, std::optional<bool> strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip.value_or(lower)), lower_(lower) {}
  Status normalize(NormalizedString& s) const override {
    if (clean_) {
      // Tab, line feed and carriage return are control characters too, but are spared here so that
      // the map below can turn them into spaces. Without that, "a\tb" would become "ab" instead of
      // "a b".
      s.filter([](char32_t c) {
        const bool control = c != '\t' && c != '\n' && c != '\r' && is_other(c);
        return !(c == 0 || c == 0xFFFD || control);
      });
      s.map([](char32_t c) { return (c == '\t' || c == '\n' || c == '\r' || is_white_space(c)) ? U' ' : c; });
    }
    if (chinese_) {
      std::vector<Change> dest;
      bool any = false;
      const std::string& t = s.get();
      for (std::size_t i = 0; i < t.size();) {
        const char32_t c = next_char(t, i);
        if (is_chinese_char(c)) {
          // The first space carries 0 and so stands for the old character; the ideograph itself
          // and the second space count as insertions. One character becomes three.
          dest.insert(dest.end(), {{U' ', 0}, {c, 1}, {U' ', 1}});
          any = true;
        } else {
          dest.emplace_back(c, 0);
        }
      }
      if (any) s.transform(dest, 0);
    }
    if (strip_) {
      // Decomposing first frees the accents, so that é becomes e and U+0301 and the filter can
      // drop the mark. Nothing composes the text again, so Hangul syllables leave this step as
      // separate jamo.
      UnicodeForm(Form::nfd).apply(s);
      s.filter([](char32_t c) { return !is_mark_nonspacing(c); });
    }
    if (lower_) lowercase(s);
    return {};
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

// Deletes a fixed set of control characters, then maps others to a space one for one. Tab, line
// feed, form feed and carriage return are left out of the deletion ranges because the map needs to
// see them.
class Nmt final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) {
      return !((c >= 0x0001 && c <= 0x0008) || c == 0x000B || (c >= 0x000E && c <= 0x001F) || c == 0x007F ||
               c == 0x008F || c == 0x009F);
    });
    s.map([](char32_t c) {
      switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000C:
        case 0x000D:
        case 0x1680:
        case 0x200B:
        case 0x200C:
        case 0x200D:
        case 0x200E:
        case 0x200F:
        case 0x2028:
        case 0x2029:
        case 0x2581:
        case 0xFEFF:
        case 0xFFFD:
          return U' ';
        default:
          return c;
      }
    });
    return {};
  }
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    to_byte_chars(s);
    return {};
  }
};

// Each part works on the text the previous one left, so order matters. The first failure ends the
// run, with the edits of the earlier parts still in s. An empty list leaves the text alone.
class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<NormalizerPtr> parts) : parts_(std::move(parts)) {}
  Status normalize(NormalizedString& s) const override {
    for (const auto& p : parts_)
      if (auto ok = p->normalize(s); !ok) return ok;
    return {};
  }

 private:
  std::vector<NormalizerPtr> parts_;
};

}  // namespace

// Defined in precompiled.cpp. It must stay outside the unnamed namespace, or the two files would
// mean different functions.
std::expected<NormalizerPtr, std::string> make_precompiled(const Fields& f);

// Turns one JSON object into a normaliser, choosing by its type field, and calls itself for the
// members of a Sequence. Problems in the configuration come back as error text, and an unknown
// type is an error rather than a no-op.
std::expected<NormalizerPtr, std::string> make_normalizer(const Value& v) {
  const Fields f(v, "normalizer");
  auto type = f.string("type");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  // Fields checked for a type before its branch runs.
  static const Required required[] = {{"BertNormalizer", {"clean_text", "handle_chinese_chars", "lowercase"}},
                                      {"Strip", {"strip_left", "strip_right"}}};
  if (auto ok = f.require_for(t, required); !ok) return std::unexpected(ok.error());
  if (t == "NFC") return std::make_unique<UnicodeForm>(Form::nfc);
  if (t == "NFD") return std::make_unique<UnicodeForm>(Form::nfd);
  if (t == "NFKC") return std::make_unique<UnicodeForm>(Form::nfkc);
  if (t == "NFKD") return std::make_unique<UnicodeForm>(Form::nfkd);
  if (t == "Lowercase") return std::make_unique<Lowercase>();
  if (t == "StripAccents") return std::make_unique<StripAccents>();
  if (t == "Nmt") return std::make_unique<Nmt>();
  if (t == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (t == "Strip") {
    auto l = f.boolean("strip_left", true);
    auto r = f.boolean("strip_right", true);
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    return std::make_unique<Strip>(*l, *r);
  }
  if (t == "Replace") {
    auto p = read_pattern(f, "normalizer Replace");
    if (!p) return std::unexpected(p.error());
    auto c = f.string("content");
    if (!c) return std::unexpected(c.error());
    return std::make_unique<Replace>(std::move(*p), std::move(*c));
  }
  if (t == "Prepend") {
    auto p = f.string("prepend");
    if (!p) return std::unexpected(p.error());
    return std::make_unique<Prepend>(std::move(*p));
  }
  if (t == "BertNormalizer") {
    auto clean = f.boolean("clean_text", true);
    auto chinese = f.boolean("handle_chinese_chars", true);
    // Read as an optional so that an absent value stays distinct from false; Bert's constructor
    // decides what absence means.
    auto strip = f.optional_boolean("strip_accents");
    auto lower = f.boolean("lowercase", true);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!strip) return std::unexpected(strip.error());
    if (!lower) return std::unexpected(lower.error());
    return std::make_unique<Bert>(*clean, *chinese, *strip, *lower);
  }
  if (t == "Precompiled") return make_precompiled(f);
  if (t == "Sequence") {
    // The lambda sends each element back through make_normalizer, so Sequences can nest, and one
    // bad element fails the whole list.
    auto parts = read_list<NormalizerPtr>(f.find("normalizers"), f.bad("normalizers", "an array"),
                                          [](const Value& p) { return make_normalizer(p); });
    if (!parts) return std::unexpected(parts.error());
    return std::make_unique<Sequence>(std::move(*parts));
  }
  return std::unexpected("unknown normalizer type `" + t + "`");
}

}  // namespace tarnel::runner::tokenizer
