// Page-read scoring: the query and its tokens, the scores of texts and
// context paths, the rating-value test and the literal-field match.
//
// Every comparison runs on lower-cased text (the full Unicode mapping), so
// positions and word boundaries are taken in the lower-cased text, never
// carried over from the original.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "kit/text/unicode.h"
#include "page_read_stages.h"

namespace ilvo::client::page_read {

namespace {

using namespace std::string_view_literals;

// Matched against lower-cased tokens in query_tokens. They drop out of the token list only: the
// full query text and the context words still contain them.
constexpr std::array stop_words{"a"sv,     "an"sv,    "and"sv, "are"sv,  "as"sv,  "at"sv,  "be"sv,   "by"sv,
                                "for"sv,   "from"sv,  "how"sv, "in"sv,   "is"sv,  "it"sv,  "of"sv,   "on"sv,
                                "or"sv,    "that"sv,  "the"sv, "this"sv, "to"sv,  "was"sv, "what"sv, "when"sv,
                                "where"sv, "which"sv, "who"sv, "why"sv,  "with"sv};

// Query words that name page structure; a query made only of them says
// nothing about which form, table, region or section it wants.
constexpr std::array structural_words{"row"sv,     "main"sv,    "form"sv,      "list"sv,   "page"sv,
                                      "table"sv,   "header"sv,  "footer"sv,    "region"sv, "section"sv,
                                      "article"sv, "content"sv, "navigation"sv};

// Tested on the finished token list to set the query's rating flag. "signal" sets the flag
// although query_tokens adds no related words for it.
constexpr std::array rating_tokens{"score"sv,   "scores"sv, "critic"sv,  "critics"sv, "rating"sv,
                                   "ratings"sv, "review"sv, "reviews"sv, "signal"sv};

// Exact, case-sensitive comparison, so callers must pass a word that is already lower-cased.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The dot keeps a dotted name together as one token; query_tokens then strips dots at the ends, so
// a full stop after a word does not stick to it.
bool is_token_char(char32_t c) { return is_word_char(c) || c == U'.'; }

// Unlike a token, a plain word breaks at an underscore: "max_score" gives "max" and "score" here
// but stays whole in query_tokens.
bool is_plain_char(char32_t c) { return c != U'_' && is_word_char(c); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Runs of letters and digits, lower-cased.
std::vector<std::string> plain_words(std::string_view s) {
  const std::string lowered = lower(s);
  std::vector<std::string> out;
  std::size_t start = npos;
  for (std::size_t i = 0; i < lowered.size();) {
    // next_char advances `i`, so the position of the character has to be saved first; it is where
    // a word starts or where the previous one ends.
    const std::size_t at = i;
    const bool word = is_plain_char(kit::text::next_char(lowered, i));
    if (word && start == npos) start = at;
    if (!word && start != npos) {
      out.emplace_back(lowered.substr(start, at - start));
      start = npos;
    }
  }
  // A word that reaches the end of the text has no separator after it to close it in the loop.
  if (start != npos) out.emplace_back(lowered.substr(start));
  return out;
}

// How `needle` occurs in `text`: 2 as a whole word somewhere, 1 only at the
// start of a word, 0 not at a word start.
int word_occurrence(std::string_view text, std::string_view needle) {
  // Searching "scoreboard score" for "score" first finds a word start (1), goes on, and returns 2
  // at the second occurrence. The needle must not be empty; text_score checks the query text, and
  // tokens have at least two bytes.
  int found = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    if (pos > 0 && is_word_char(char_before(text, pos))) continue;
    std::size_t end = pos + needle.size();
    if (end == text.size() || !is_word_char(kit::text::next_char(text, end))) return 2;
    found = 1;
  }
  return found;
}

// Digits with an optional fraction and exponent ("5", "4.5", ".5", "1e3").
std::optional<double> parse_number(std::string_view s) {
  std::size_t i = 0;
  // Counts digits on both sides of the dot, so "5." and ".5" are accepted while a lone "." is not.
  // A leading sign is refused.
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves `value` unset here, so the size is read from the spelling: "1e-999" becomes
  // 0 and "1e999" becomes 1e308, which keeps later range comparisons meaningful.
  if (r.ec == std::errc::result_out_of_range) {
    // Still a number: too small (a negative exponent, or no whole part)
    // or too large to hold.
    const std::size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos
                          ? s.find('-', e) != std::string_view::npos
                          : s.substr(0, s.find('.')).find_first_not_of('0') == std::string_view::npos;
    return tiny ? 0.0 : 1e308;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_percent_like(std::string_view s) {
  const auto v = parse_number(s);
  return v && *v >= 0 && *v <= 100;
}

// A dot is a boundary only if no word character stands before it. Thus "5" is not found in "4.5",
// where the dot joins two parts, but is found in ".5".
bool is_exact_boundary_before(std::string_view h, std::size_t pos) {
  if (pos == 0) return true;
  const char32_t c = char_before(h, pos);
  if (c == U'.') return pos == 1 || !is_word_char(char_before(h, pos - 1));
  return !is_word_char(c);
}

// Mirror of the test before a match: "score" matches in "score." at the end of a sentence, but not
// in "score.max", where the dot leads on to more of the same name.
bool is_exact_boundary_after(std::string_view h, std::size_t end) {
  if (end == h.size()) return true;
  std::size_t i = end;
  const char32_t c = kit::text::next_char(h, i);
  if (c == U'.') return i == h.size() || !is_word_char(kit::text::next_char(h, i));
  return !is_word_char(c);
}

}  // namespace

// ------------------------------------------------------------------ text

bool is_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return kit::text::is_white_space(c);
}

// Returns a view into `s`, so the caller's string must outlive it. The early return covers empty
// input and text with plain ASCII at both ends, without decoding anything.
std::string_view trim(std::string_view s) {
  auto plain = [](unsigned char b) { return b < 0x80 && !is_space(b); };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_space(kit::text::next_char(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  // UTF-8 has to be walked backwards by hand: step over at most three continuation bytes to a
  // possible lead byte, then decode forwards and require that the character ends exactly at `end`.
  while (end > start) {
    std::size_t at = end - 1;
    while (at > start && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    std::size_t next = at;
    const char32_t c = kit::text::next_char(s, next);
    if (next != end || !is_space(c)) break;  // a broken sequence is not white space
    end = at;
  }
  return s.substr(start, end - start);
}

// The parts are views into `s` and are never empty; runs of white space count as one separator,
// and blank input gives an empty list.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const bool space = b < 0x80 ? (++i, is_space(b)) : is_space(kit::text::next_char(s, i));
    if (space && start != npos) {
      out.push_back(s.substr(start, at - start));
      start = npos;
    } else if (!space && start == npos) {
      start = at;
    }
  }
  if (start != npos) out.push_back(s.substr(start));
  return out;
}

// `s` must not view `out`, which is cleared before `s` is read. Clearing rather than replacing the
// string lets a caller reuse its buffer over many texts.
void lower_into(std::string& out, std::string_view s) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      ++i;
    } else {
      kit::text::append_lower(out, kit::text::next_char(s, i));
    }
  }
}

std::string lower(std::string_view s) {
  std::string out;
  lower_into(out, s);
  return out;
}

// The underscore counts as a word character, so "score" is not at a word start in "max_score".
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
  return kit::text::is_alphanumeric(c);
}

// Gives 0 at the start of the text and U+FFFD when the bytes before `i` do not form one whole
// character ending there. Neither is a word character, so both act as a boundary.
char32_t char_before(std::string_view s, std::size_t i) {
  if (i == 0) return 0;
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t j = start;
  const char32_t c = kit::text::next_char(s, j);
  return j == i ? c : U'\uFFFD';
}

std::string normalise_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const auto part : split_space(s)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// The view points into the optional's own string, so don't pass a temporary and keep the result. A
// missing string and a blank one both give an empty view.
std::string_view trimmed(const std::optional<std::string>& s) { return s ? trim(*s) : std::string_view{}; }

// An empty path still yields one empty segment, because the loop runs once before `pos` becomes
// npos.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos != npos;) out.push_back(next_segment(path, pos));
  return out;
}

// Call with `pos` at 0 and repeat until it is npos; substr throws if called again after that. For
// "main > form: Login" the first call returns "main" and sets `pos` to 7, the second returns
// "form: Login" and sets npos.
std::string_view next_segment(std::string_view path, std::size_t& pos) {
  const std::size_t at = path.find(" > ", pos);
  const std::string_view segment = path.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
  pos = at == std::string_view::npos ? npos : at + 3;
  return segment;
}

// Without a colon, find gives npos and the whole segment is the label.
std::string_view segment_label(std::string_view segment) { return segment.substr(0, segment.find(':')); }

// ----------------------------------------------------------------- query

std::vector<std::string> query_tokens(std::string_view query) {
  // The set removes duplicates and makes the returned tokens sorted, so they do not follow the
  // order of the query; context_words keeps that order.
  std::set<std::string> tokens;
  auto take = [&](std::string_view part) {
    while (!part.empty() && part.front() == '.') part.remove_prefix(1);
    while (!part.empty() && part.back() == '.') part.remove_suffix(1);
    std::string token = lower(part);
    if (token.size() < 2 || one_of(token, stop_words)) return;  // the minimum is in bytes
    tokens.insert(std::move(token));
  };
  std::size_t start = npos;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t at = i;
    const bool token_char = is_token_char(kit::text::next_char(query, i));
    if (token_char && start == npos) start = at;
    if (!token_char && start != npos) {
      take(query.substr(start, at - start));
      start = npos;
    }
  }
  if (start != npos) take(query.substr(start));

  // Collected apart from `tokens` so that only words taken from the query are expanded, not the
  // additions themselves. "rating" leads to rating, review, reviews and score; "film.max_score"
  // also adds "max_score", while "film.score" adds no tail because it has no underscore.
  std::set<std::string> added;
  for (const auto& token : tokens) {
    if (const std::size_t dot = token.rfind('.'); dot != std::string::npos) {
      const std::string tail = token.substr(dot + 1);
      if (tail.find('_') != std::string::npos) added.insert(tail);
    }
    if (token == "score" || token == "scores" || token == "critic" || token == "critics" || token == "rating" ||
        token == "ratings")
      added.insert({"review", "reviews", "rating", "score"});
    if (token == "genre" || token == "genres") added.insert({"genre", "genres", "style"});
  }
  tokens.merge(added);
  return {tokens.begin(), tokens.end()};
}

// A missing or blank query gives nullopt, which the scoring functions receive as a null pointer
// and treat as "no query".
std::optional<Query> make_query(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::string_view text = trim(*raw);
  if (text.empty()) return std::nullopt;
  Query q;
  q.text = std::string(text);
  q.lower = lower(text);
  q.tokens = query_tokens(text);
  q.rating = std::any_of(q.tokens.begin(), q.tokens.end(), [](const auto& t) { return one_of(t, rating_tokens); });
  q.context_words = plain_words(text);
  // "main form" is cleared, which turns context scoring off, while "login form" keeps both words.
  // A query without letters or digits has an empty list already and passes through here unchanged.
  if (std::all_of(q.context_words.begin(), q.context_words.end(),
                  [](const auto& w) { return one_of(w, structural_words); }))
    q.context_words.clear();
  return q;
}

// ---------------------------------------------------------------- scores

std::uint64_t text_score(std::string_view text, const Query* query, unsigned shift) {
  std::string scratch;
  return text_score(text, query, shift, scratch);
}

// `lowered` is scratch space that is overwritten, so `text` must not point into it. Without a
// query the result is 1, unshifted, so that text stays above zero.
std::uint64_t text_score(std::string_view text, const Query* query, unsigned shift, std::string& lowered) {
  if (query == nullptr) return 1;
  lower_into(lowered, text);
  std::uint64_t score = 0;
  // For the query "login form", the text "Login form" earns 128 for the whole phrase and 8 for
  // each of the two tokens, 144 in all; a shift of 1 makes it 288.
  if (!query->lower.empty() && word_occurrence(lowered, query->lower) == 2) score += 128;
  for (const auto& token : query->tokens) {
    // A token with a dot or underscore is specific enough to earn 64 as a whole word, but gets
    // nothing for a mere word start.
    const bool compound = token.find_first_of("._") != std::string::npos;
    const int found = word_occurrence(lowered, token);
    if (found == 2) {
      score += compound ? 64 : 8;
    } else if (!compound && found == 1) {
      // The token is all letters and digits, so an occurrence at a word
      // start is a word that begins with it.
      score += 1;
    }
  }
  return score << shift;
}

std::uint64_t context_score(const std::optional<std::string>& context, const Query* query) {
  return context ? path_context_score(*context, query) : 0;
}

// The score is a flat 12 for the first segment that fits, however many do. It is enough to outrank
// one ordinary whole-word hit (8) but not two (16).
std::uint64_t path_context_score(std::string_view context, const Query* query) {
  if (query == nullptr || query->context_words.empty()) return 0;
  const auto& wanted = query->context_words;
  for (std::size_t pos = 0; pos != npos;) {
    const std::string_view segment = next_segment(context, pos);
    const std::size_t colon = segment.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view label = trim(segment.substr(0, colon));
    // Labels are compared as they stand, without lower-casing, and segments with other labels
    // cannot score.
    if (label != "form" && label != "table" && label != "region" && label != "section") continue;
    const std::string_view name = segment.substr(colon + 1);
    // Most names miss the first word outright; only the others are split.
    if (lower(name).find(wanted.front()) == std::string::npos) continue;
    const auto words = plain_words(name);
    // The query words must follow one another in the name: "login form" is found in "User login
    // form" but not in "Login or register form".
    if (std::search(words.begin(), words.end(), wanted.begin(), wanted.end()) != words.end()) return 12;
  }
  return 0;
}

bool is_rating_value(std::string_view text) {
  // Every form below needs an ASCII digit.
  if (std::none_of(text.begin(), text.end(), is_ascii_digit)) return false;
  // Cannot be empty, since a digit was found above; the call to front() below relies on that.
  const std::string_view t = trim(text);
  {
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
      std::uint64_t value = 0;
      for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping once the value passes 100 keeps a long run of digits from overflowing it.
        // Leading zeros do no harm: "007" is 7.
        if (value > 100) break;
      }
      if (value <= 100) return true;
    }
  }
  auto kept = [](char c) { return is_ascii_digit(c) || c == '%' || c == '.' || c == '/'; };
  // A whole number counts only when it is the entire text; inside a longer text a part needs a
  // "%", "/" or ".". So "Top 10 films" fails, while "Rated 4.5/5 by users" passes.
  for (auto part : split_space(t)) {
    // The kept characters are ASCII, so stripping bytes strips whole characters.
    while (!part.empty() && !kept(part.front())) part.remove_prefix(1);
    while (!part.empty() && !kept(part.back())) part.remove_suffix(1);
    if (part.empty()) continue;
    if (part.back() == '%') {
      if (is_percent_like(part.substr(0, part.size() - 1))) return true;
    } else if (const std::size_t slash = part.find('/'); slash != std::string_view::npos) {
      const auto a = parse_number(part.substr(0, slash));
      const auto b = parse_number(part.substr(slash + 1));
      // The first number may not exceed the second, and a zero second number is refused, so "7/5"
      // and "0/0" are not ratings.
      if (a && b && *a >= 0 && *a <= *b && *b > 0) return true;
    } else if (part.find('.') != std::string_view::npos) {
      if (is_percent_like(part)) return true;
    }
  }
  return false;
}

std::uint64_t content_score(const ObservationContent& item, const Query* query) {
  std::string scratch;
  return content_score(item, query, context_score(item.context, query), scratch);
}

// The caller supplies the context score, so it can be computed once for many items that share a
// context, and the scratch buffer is reused between them.
std::uint64_t content_score(const ObservationContent& item, const Query* query, std::uint64_t context_score,
                            std::string& scratch) {
  // The larger score wins rather than the sum, so a matching context lifts weak text without
  // adding to strong text. Headings have their text score doubled.
  std::uint64_t score = std::max(text_score(item.text, query, item.kind == "heading" ? 1 : 0, scratch), context_score);
  // A bare "4.5" contains no query word and would score 0; the floor of 2 keeps it among the
  // matches and just above a single word-start hit.
  if (query != nullptr && query->rating && is_rating_value(item.text)) score = std::max<std::uint64_t>(score, 2);
  return score;
}

std::string normalise_field(std::string_view s) { return lower(normalise_white_space(s)); }

// Does no normalising itself, so both arguments must already have gone through normalise_field. An
// empty needle would be found at every position, hence the early exit.
bool contains_exact_token(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1))
    if (is_exact_boundary_before(haystack, pos) && is_exact_boundary_after(haystack, pos + needle.size())) return true;
  return false;
}

// Besides the item's text, only the part of a context segment after its first ": " is searched.
// For "form: Login" the field "login" matches, but "form" does not.
bool field_matches(const ObservationContent& item, std::string_view normalised_field) {
  if (contains_exact_token(normalise_field(item.text), normalised_field)) return true;
  if (!item.context) return false;
  for (std::size_t pos = 0; pos != npos;) {
    const std::string_view segment = next_segment(*item.context, pos);
    const std::size_t at = segment.find(": ");
    if (at != std::string_view::npos && contains_exact_token(normalise_field(segment.substr(at + 2)), normalised_field))
      return true;
  }
  return false;
}

}  // namespace ilvo::client::page_read
