#include "regex.h"

#include <oniguruma.h>

#include <optional>

#include "kit/sys/library.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

std::optional<RegexClass> class_named(std::string_view name) {
  std::string key;
  for (char ch : name)
    if (ch != ' ' && ch != '_' && ch != '-') key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (key == "l" || key == "letter") return RegexClass::letter;
  if (key == "n" || key == "number") return RegexClass::number;
  if (key == "nd" || key == "decimalnumber") return RegexClass::decimal;
  if (key == "p" || key == "punctuation") return RegexClass::punctuation;
  if (key == "m" || key == "mark" || key == "combiningmark") return RegexClass::mark;
  if (key == "s" || key == "symbol") return RegexClass::symbol;
  return std::nullopt;
}

// The pattern with \p{L}, \p{N}, \p{Nd}, \p{P}, \p{M}, \p{S}, \d, \w, \s and
// their negations spelled out as classes of the reference engine's Unicode
// version: the system's Oniguruma has older data and would miss characters
// added since. A bracket class nested in another adds to it, so the same
// spelling serves inside and outside brackets, but for \w, whose meaning
// differs there.
std::string with_reference_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  int depth = 0;  // of bracket classes
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      // A `]` first in a class is one of its characters.
      std::size_t n = 1;
      if (i + n < p.size() && p[i + n] == '^') ++n;
      if (i + n < p.size() && p[i + n] == ']') ++n;
      out.append(p.substr(i, n));
      i += n;
      ++depth;
      continue;
    }
    if (p[i] == ']' && depth > 0) --depth;
    if (p[i] != '\\' || i + 1 == p.size()) {
      out += p[i++];
      continue;
    }
    const char e = p[i + 1];
    std::optional<RegexClass> cls;
    bool negate = false;
    std::size_t length = 2;
    if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
      const char lower = static_cast<char>(e | 0x20);
      cls = lower == 'd'   ? RegexClass::decimal
            : lower == 's' ? RegexClass::space
            : depth > 0    ? RegexClass::word
                           : RegexClass::word_outside;
      negate = e != lower;
    } else if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
      if (const std::size_t close = p.find('}', i + 3); close != std::string_view::npos) {
        std::string_view name = p.substr(i + 3, close - i - 3);
        negate = e == 'P';
        if (name.starts_with('^')) {
          negate = !negate;
          name.remove_prefix(1);
        }
        cls = class_named(name);
        length = close + 1 - i;
      }
    }
    if (!cls) {
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    out += negate ? "[^" : "[";
    out += regex_class_body(*cls);
    out += ']';
    i += length;
  }
  return out;
}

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

}  // namespace

struct Regex::Compiled {
  regex_t* re = nullptr;
  ~Compiled() {
    if (re) onig().free(re);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view given) {
  const Onig& lib = onig();
  if (!lib.error.empty()) return std::unexpected(lib.error);
  const std::string pattern = with_reference_classes(given);
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = lib.compile(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, lib.utf8, *lib.syntax, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    lib.error_text(message, r, &info);
    c->re = nullptr;
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  Regex out;
  out.re_ = std::move(c);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const Onig& lib = onig();
  OnigRegion* region = lib.region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    const int r = lib.search(re_->re, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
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
  lib.region_free(region, 1);
  return out;
}

}  // namespace tarnel::runner::tokenizer
