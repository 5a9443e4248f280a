#include "regex.h"

#include <oniguruma.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <optional>

#include "kit/json/json.h"
#include "kit/sys/library.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

// Oniguruma, opened on the first compile: most runs of a program that links
// the tokenizer never encode, and a library linked directly costs every
// start its loading and relocations. 6.x is the library of soname 5.
static_assert(ONIGURUMA_VERSION_MAJOR == 6, "Oniguruma 6 (libonig.so.5) expected");
struct Onig {
  decltype(&::onig_initialize) initialize = nullptr;
  decltype(&::onig_new) compile = nullptr;
  decltype(&::onig_free) free = nullptr;
  decltype(&::onig_search) search = nullptr;
  decltype(&::onig_region_new) region_new = nullptr;
  decltype(&::onig_region_free) region_free = nullptr;
  decltype(&::onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType** syntax = nullptr;  // the library's default syntax variable
  std::string error;
};

const Onig& onig() {
  static const Onig o = [] {
    Onig out;
    kit::sys::Library lib("libonig.so.5", "libonig");
    lib.bind(out.initialize, "onig_initialize");
    lib.bind(out.compile, "onig_new");
    lib.bind(out.free, "onig_free");
    lib.bind(out.search, "onig_search");
    lib.bind(out.region_new, "onig_region_new");
    lib.bind(out.region_free, "onig_region_free");
    lib.bind(out.error_text, "onig_error_code_to_str");
    lib.bind(out.utf8, "OnigEncodingUTF8");
    lib.bind(out.syntax, "OnigDefaultSyntax");
    if (!lib.ok()) {
      out.error = lib.error();
      return out;
    }
    OnigEncoding encodings[] = {out.utf8};
    out.initialize(encodings, 1);
    return out;
  }();
  return o;
}

// The fold groups of the reference's engine that the system's engine,
// with older case data, does not fold wholly: under ignore-case their
// characters are spelled out as classes.
const std::vector<std::u32string>& unknown_fold_groups(const Onig& lib) {
  static const std::vector<std::u32string> groups = [&] {
    std::vector<std::u32string> out;
    for (const std::u32string& group : case_fold_groups()) {
      bool known = true;
      for (char32_t c : group) {
        std::string utf8;
        append_utf8(utf8, c);
        const auto* p = reinterpret_cast<const OnigUChar*>(utf8.data());
        OnigCaseFoldCodeItem items[ONIGENC_GET_CASE_FOLD_CODES_MAX_NUM];
        const int n = lib.utf8->get_case_fold_codes_by_str(ONIGENC_CASE_FOLD_MIN, p, p + utf8.size(), items);
        for (char32_t other : group) {
          if (other == c) continue;
          bool found = false;
          for (int k = 0; k < n; ++k)
            found |= items[k].code_len == 1 && items[k].byte_len == static_cast<int>(utf8.size()) &&
                     items[k].code[0] == other;
          known &= found;
        }
      }
      if (!known) out.push_back(group);
    }
    return out;
  }();
  return groups;
}

std::string class_of(std::u32string_view chars) {
  std::string out = "[";
  for (char32_t c : chars) out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
  return out + "]";
}

const std::u32string* fold_group_of(const std::vector<std::u32string>& groups, char32_t c) {
  for (const std::u32string& g : groups)
    if (g.find(c) != std::u32string::npos) return &g;
  return nullptr;
}

// The positive part of a bracket class (without a leading ^), compiled
// case-sensitive, to ask which characters it holds.
class PositiveClass {
 public:
  PositiveClass(const Onig& lib, const std::string& cls)
      : lib_(lib), negated_(cls.starts_with("[^")), text_(negated_ ? "[" + cls.substr(2) : cls) {
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(text_.data());
    if (lib.compile(&re_, p, p + text_.size(), ONIG_OPTION_NONE, lib.utf8, *lib.syntax, &info) != ONIG_NORMAL)
      re_ = nullptr;  // the whole pattern's compile reports it
  }
  PositiveClass(const PositiveClass&) = delete;
  PositiveClass& operator=(const PositiveClass&) = delete;
  ~PositiveClass() {
    if (re_) lib_.free(re_);
  }
  bool ok() const { return re_ != nullptr; }
  bool negated() const { return negated_; }
  const std::string& text() const { return text_; }
  bool holds(char32_t c) const {
    std::string utf8;
    append_utf8(utf8, c);
    const auto* b = reinterpret_cast<const OnigUChar*>(utf8.data());
    return lib_.search(re_, b, b + utf8.size(), b, b + utf8.size(), nullptr, ONIG_OPTION_NONE) >= 0;
  }

 private:
  const Onig& lib_;
  bool negated_;
  std::string text_;
  regex_t* re_ = nullptr;
};

// A bracket class under ignore-case, with the characters of every unknown
// fold group that its positive part holds any of: the engine folds that
// part, then negates.
std::string with_folds(const Onig& lib, const std::vector<std::u32string>& groups, const std::string& cls) {
  const PositiveClass positive(lib, cls);
  if (!positive.ok()) return cls;
  std::u32string added;
  for (const std::u32string& g : groups)
    if (std::any_of(g.begin(), g.end(), [&](char32_t c) { return positive.holds(c); })) added += g;
  if (added.empty()) return cls;
  return (positive.negated() ? "[^" : "[") + positive.text() + class_of(added) + "]";
}

// A bracket class under ASCII-only ignore-case ((?iI)), which the system's
// engine still folds beyond ASCII: written case-sensitive, with the ASCII
// letters whose other case its positive part holds.
std::string with_ascii_folds(const Onig& lib, const std::string& cls) {
  const PositiveClass positive(lib, cls);
  if (!positive.ok()) return cls;
  std::string added;
  for (char c = 'A'; c <= 'Z'; ++c) {
    const char lower = static_cast<char>(c | 0x20);
    if (positive.holds(static_cast<char32_t>(lower)) && !positive.holds(static_cast<char32_t>(c))) added += c;
    if (positive.holds(static_cast<char32_t>(c)) && !positive.holds(static_cast<char32_t>(lower))) added += lower;
  }
  return std::string("(?-i:") + (positive.negated() ? "[^" : "[") + positive.text() + added + "])";
}

// Options of a group, (?imxWDSP-imxWDSP) or (?..:..), that change what a
// class reads: ignore-case, and ASCII-only word, digit, space or POSIX
// classes; and the extended form, whose comments are not pattern.
constexpr unsigned ignore_case = 1, ascii_word = 2, ascii_digit = 4, ascii_space = 8, ascii_posix = 16;
// Not an option: inside a look-behind, where the engine takes no look-around
// of a look-around, so a word boundary stays as written there.
constexpr unsigned in_lookbehind = 32;
// Extended form: a comment runs from # to the end of the line.
constexpr unsigned extended = 64;
// Ignore-case of ASCII letters only ((?iI), at the head of a pattern): no
// other character folds, so none needs its folding spelled out.
constexpr unsigned ascii_case = 128;
unsigned option_bit(char c) {
  switch (c) {
    case 'i':
      return ignore_case;
    case 'W':
      return ascii_word;
    case 'D':
      return ascii_digit;
    case 'S':
      return ascii_space;
    case 'P':
      return ascii_posix;
    case 'x':
      return extended;
    case 'I':
      return ascii_case;
    default:
      return 0;
  }
}

// Whether a class of this key is ASCII-only under the options: the system's
// engine then reads it as the reference's does, and it is left alone.
bool ascii_only(unsigned mode, std::string_view key) {
  // Not "punct": the engine reads \p{Punct} as the category, which stays whole.
  static constexpr std::string_view posix[] = {"alnum", "alpha", "blank", "cntrl", "digit",  "graph",
                                               "lower", "print", "space", "upper", "xdigit", "word"};
  if ((mode & ascii_posix) && std::find(std::begin(posix), std::end(posix), key) != std::end(posix)) return true;
  return ((mode & ascii_word) && key == "word") || ((mode & ascii_digit) && key == "digit") ||
         ((mode & ascii_space) && key == "space");
}

// The pattern with every class that reads character data (\p{..}, \P{..},
// \p{^..}, [:..:] in a bracket class, \d, \w, \s and their negations, and
// the word class of \b and \B outside look-behinds) spelled out as a class
// of the reference engine's Unicode version: the system's Oniguruma has
// older data and would miss characters added since. A bracket class nested
// in another adds to it, so the same spelling serves inside and outside
// brackets. A property name the reference's engine does not know is
// refused, as there.
//
// Case folding reads character data too. Under ignore-case ((?i), (?i:..),
// to the end of the group) the engine folds a bracket class, not a class
// standing alone, so those keep case off; and characters whose folding is
// newer than the system's tables get it spelled out, in bracket classes and
// as literals. Under the ASCII options the classes they make ASCII-only are
// left as written.
std::expected<std::string, std::string> with_reference_classes(const Onig& lib, std::string_view p) {
  std::string out;
  out.reserve(p.size());
  const std::vector<std::u32string>& unknown = unknown_fold_groups(lib);
  // Under ignore-case, whether characters beyond ASCII fold.
  const auto folds = [](unsigned mode) { return (mode & ignore_case) && !(mode & ascii_case); };
  int depth = 0;                 // of bracket classes
  std::size_t class_at = 0;      // where the outermost bracket class starts in `out`
  unsigned mode = 0;             // the options in force
  std::vector<unsigned> groups;  // `mode` outside each open group
  for (std::size_t i = 0; i < p.size();) {
    if (depth == 0 && p[i] == '(') {
      if (p.substr(i).starts_with("(?#")) {
        const std::size_t end = p.find(')', i);
        const std::size_t n = end == std::string_view::npos ? p.size() - i : end + 1 - i;
        out.append(p.substr(i, n));
        i += n;
        continue;
      }
      std::size_t k = i + 1;
      bool on = true;
      unsigned set = mode;
      if (k < p.size() && p[k] == '?') {
        // L (find longest) and C (no captures) change nothing a class reads.
        for (++k; k < p.size() && std::string_view("imxWDSPILC-").find(p[k]) != std::string_view::npos; ++k) {
          const unsigned bit = option_bit(p[k]);
          if (p[k] == '-') on = false;
          set = on ? set | bit : set & ~bit;
        }
        if (k > i + 2 && k < p.size() && p[k] == ')') {
          mode = set;  // to the end of the group
          out.append(p.substr(i, k + 1 - i));
          i = k + 1;
          continue;
        }
        if (k > i + 2 && k < p.size() && p[k] == ':') {
          groups.push_back(mode);
          mode = set;
          out.append(p.substr(i, k + 1 - i));
          i = k + 1;
          continue;
        }
      }
      groups.push_back(mode);
      if (p.substr(i).starts_with("(?<=") || p.substr(i).starts_with("(?<!")) mode |= in_lookbehind;
      out += p[i++];
      continue;
    }
    if (depth == 0 && (mode & extended) && p[i] == '#') {
      const std::size_t end = std::min(p.find('\n', i), p.size());
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (depth == 0 && p[i] == ')' && !groups.empty()) {
      mode = groups.back();
      groups.pop_back();
      out += p[i++];
      continue;
    }
    if (p[i] == '[' && depth > 0 && p.substr(i).starts_with("[:")) {
      // A POSIX bracket: its name exactly, then ":]".
      const bool negate = p.substr(i + 2).starts_with('^');
      const std::size_t from = i + 2 + (negate ? 1 : 0);
      const std::size_t close = p.find(":]", from);
      const std::string_view name = p.substr(from, std::min(close, p.size()) - from);
      if (close != std::string_view::npos && (mode & ascii_posix) && name == "punct") {
        // ASCII-only, it still takes the symbols, which the system's engine does not.
        out += negate ? "[^" : "[";
        out += "\\x{21}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{60}\\x{7B}-\\x{7E}]";
        i = close + 2;
        continue;
      }
      if (close != std::string_view::npos && !ascii_only(mode, name)) {
        if (const std::string* body = regex_class_body(name, ClassPlace::posix_bracket)) {
          out += negate ? "[^" : "[";
          out += *body;
          out += ']';
          i = close + 2;
          continue;
        }
      }
    }
    if (p[i] == '[') {
      if (depth == 0) class_at = out.size();
      // A `]` first in a class is one of its characters.
      std::size_t n = 1;
      if (i + n < p.size() && p[i + n] == '^') ++n;
      if (i + n < p.size() && p[i + n] == ']') ++n;
      out.append(p.substr(i, n));
      i += n;
      ++depth;
      continue;
    }
    if (p[i] == ']' && depth > 0) {
      out += p[i++];
      if (--depth == 0 && folds(mode) && !unknown.empty()) {
        std::string cls = with_folds(lib, unknown, out.substr(class_at));
        out.replace(class_at, std::string::npos, cls);
      } else if (depth == 0 && (mode & ignore_case) && (mode & ascii_case)) {
        std::string cls = with_ascii_folds(lib, out.substr(class_at));
        out.replace(class_at, std::string::npos, cls);
      }
      continue;
    }
    if (depth == 0 && folds(mode) && static_cast<unsigned char>(p[i]) >= 0xC0) {
      // A literal character.
      std::size_t k = i;
      const char32_t c = next_char(p, k);
      if (const std::u32string* g = fold_group_of(unknown, c))
        out += class_of(*g);
      else
        out.append(p.substr(i, k - i));
      i = k;
      continue;
    }
    if (p[i] != '\\' || i + 1 == p.size()) {
      out += p[i++];
      continue;
    }
    const char e = p[i + 1];
    if (depth == 0 && folds(mode) && (e == 'x' || e == 'u')) {
      // A character by its code, \x{H..} or \uHHHH.
      std::size_t from = i + 2, to = from;
      if (e == 'x' && from < p.size() && p[from] == '{') to = p.find('}', ++from);
      if (e == 'u') to = std::min(from + 4, p.size());
      if (to != std::string_view::npos && to > from && to - from <= 8) {
        std::uint32_t c = 0;
        bool hex = true;
        for (char h : p.substr(from, to - from)) {
          hex &= std::isxdigit(static_cast<unsigned char>(h)) != 0;
          c = c * 16 +
              static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        const std::u32string* g = hex ? fold_group_of(unknown, c) : nullptr;
        if (g) {
          out += class_of(*g);
          i = e == 'x' ? to + 1 : to;
          continue;
        }
      }
    }
    if (depth == 0 && (e == 'b' || e == 'B') && !ascii_only(mode, "word") && !(mode & in_lookbehind)) {
      // A word boundary (or not one), by the word class outside brackets.
      const std::string w = "[" + *regex_class_body("word", ClassPlace::outside) + "]";
      out += (mode & ignore_case) ? "(?-i:" : "(?:";
      if (e == 'b')
        out += "(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
      else
        out += "(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
      i += 2;
      continue;
    }
    const ClassPlace place = depth > 0 ? ClassPlace::inside : ClassPlace::outside;
    const std::string* body = nullptr;
    bool negate = false;
    std::size_t length = 2;
    if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
      const char lower = static_cast<char>(e | 0x20);
      const std::string_view key = lower == 'd' ? "digit" : lower == 's' ? "space" : "word";
      if (!ascii_only(mode, key)) body = regex_class_body(key, place);
      negate = e != lower;
    } else if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
      if (const std::size_t close = p.find('}', i + 3); close != std::string_view::npos) {
        std::string_view name = p.substr(i + 3, close - i - 3);
        negate = e == 'P';
        if (name.starts_with('^')) {
          negate = !negate;
          name.remove_prefix(1);
        }
        const std::optional<std::string> key = regex_class_key(name);
        if (key) body = regex_class_body(*key, place);
        if (!body) return std::unexpected("invalid character property name {" + std::string(name) + "}");
        if (ascii_only(mode, *key)) body = nullptr;  // the system's engine has the same ASCII
        length = close + 1 - i;
      }
    }
    if (!body) {
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    const bool keep_case = (mode & ignore_case) && place == ClassPlace::outside;
    if (keep_case) out += "(?-i:";
    out += negate ? "[^" : "[";
    out += *body;
    out += ']';
    if (keep_case) out += ')';
    i += length;
  }
  return out;
}

// The pattern with every property class (\p{..}, \P{..}) as \w: a class of
// the same kind to the engine's parser, whatever its name. The system's
// engine compiles it to find the pattern's syntax errors (a range from or to
// a class, say), which the rewritten pattern, with classes spelled as
// nested bracket classes, would no longer show.
std::string syntax_skeleton(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] != '\\' || i + 1 == p.size()) {
      out += p[i++];
      continue;
    }
    if ((p[i + 1] == 'p' || p[i + 1] == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
      if (const std::size_t close = p.find('}', i + 3); close != std::string_view::npos) {
        out += "\\w";
        i = close + 1;
        continue;
      }
    }
    out.append(p.substr(i, 2));
    i += 2;
  }
  return out;
}

std::string error_text(const Onig& lib, int code, OnigErrorInfo* info) {
  OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
  lib.error_text(message, code, info);
  return reinterpret_cast<const char*>(message);
}

}  // namespace

struct Regex::Compiled {
  regex_t* re = nullptr;
  std::string pattern;  // as given, JSON-quoted, for messages
  ~Compiled() {
    if (re) onig().free(re);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view given) {
  const Onig& lib = onig();
  if (!lib.error.empty()) return std::unexpected(lib.error);
  {
    const std::string skeleton = syntax_skeleton(given);
    regex_t* re = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(skeleton.data());
    const int r = lib.compile(&re, p, p + skeleton.size(), ONIG_OPTION_NONE, lib.utf8, *lib.syntax, &info);
    if (r == ONIG_NORMAL) lib.free(re);
    // Property names are the rewrite's to judge, by the reference's tables.
    if (r != ONIG_NORMAL && r != ONIGERR_INVALID_CHAR_PROPERTY_NAME) return std::unexpected(error_text(lib, r, &info));
  }
  auto rewritten = with_reference_classes(lib, given);
  if (!rewritten) return std::unexpected(rewritten.error());
  const std::string& pattern = *rewritten;
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = lib.compile(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, lib.utf8, *lib.syntax, &info);
  if (r != ONIG_NORMAL) {
    c->re = nullptr;
    return std::unexpected(error_text(lib, r, &info));
  }
  c->pattern = kit::json::to_text(std::string(given));
  Regex out;
  out.re_ = std::move(c);
  return out;
}

std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> Regex::find_all(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const Onig& lib = onig();
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(lib.region_new(),
                                                            [](OnigRegion* r) { onig().region_free(r, 1); });
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    const int r = lib.search(re_->re, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0)
      return std::unexpected(fmt::format("The regex engine could not search the text with the pattern {}: {}",
                                         re_->pattern, error_text(lib, r, nullptr)));
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && last_end == e) {
      // No empty match right after the previous match: move on one character.
      if (from >= text.size()) break;
      from += char_len(static_cast<unsigned char>(text[from]));
      continue;
    }
    out.emplace_back(s, e);
    last_end = e;
    from = e;
    if (s == e) {
      if (e >= text.size()) break;
    }
  }
  return out;
}

}  // namespace tarnel::runner::tokenizer
