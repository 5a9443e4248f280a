#include "regex.h"

#include <oniguruma.h>

#include <mutex>
#include <optional>

#include "unicode.h"

namespace tarnel::runner::tokenizer {

struct Regex::Compiled {
  regex_t* re = nullptr;
  ~Compiled() {
    if (re) onig_free(re);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r =
      onig_new(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r, &info);
    c->re = nullptr;
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  Regex out;
  out.re_ = std::move(c);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    const int r = onig_search(re_->re, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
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
  onig_region_free(region, 1);
  return out;
}

}  // namespace tarnel::runner::tokenizer
