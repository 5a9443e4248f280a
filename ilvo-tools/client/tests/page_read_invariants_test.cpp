// Page-read invariants over generated observations: the reading never
// passes its character or section budget, cuts only between characters, and
// the same input always gives the same bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "../src/page_read_stages.h"
#include "ilvo/client/page_read.h"
#include "kit/text/unicode.h"
#include "page_read_fixtures.h"

namespace {

using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::ObservationOperationData;

// A fixed generator, so a failure reproduces from its case number.
class Generator {
 public:
  // The added 1 gives seed 0 a non-zero state. A zero state would stay zero under the shifts and
  // xors below.
  explicit Generator(std::uint64_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1. n must not be zero, so callers picking from a container check first that it
  // is not empty.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Uses up one draw whatever the outcome. Adding, removing or moving a draw therefore changes
  // everything generated after it for the same seed.
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& from) {
    return from[below(N)];
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 13> kinds{"heading",       "paragraph",  "text",      "item",       "listitem",
                                                 "list_item",     "table",      "table_row", "table_cell", "landmark",
                                                 "table_caption", "blockquote", "link"};
constexpr std::array<std::string_view, 12> segment_pool{
    "main",   "navigation", "aside", "header", "section: Reviews", "form: Checkout", "table: Prices",
    "row: 1", "li",         "list",  "tr",     "region: Déjà vu"};
// Mixes multi-byte characters, Markdown punctuation, a line break and rating values such as
// "4.5/5", so cutting, escaping and rating handling all get exercised.
constexpr std::array<std::string_view, 22> words{
    "price",  "rating",      "4.5/5", "87%",         "Déjà",   "naïve",  "日本語", "😀",      "a*b", "x_y", "[link]",
    "`code`", "back\\slash", "<tag>", "line\nbreak", "review", "scores", "list",   "Genres", "3.5", "the", "é"};
// The entry of two spaces is a blank query, which the renderer treats as no query.
constexpr std::array<std::string_view, 10> queries{"rating", "price list", "déjà", "reviews", "section",
                                                   "a",      "x_y",        "  ",   "日本語",  "what is the score?"};

// About one text in twenty has 200 to 799 words, enough to press on the character budget; the
// others have 1 to 8.
std::string text(Generator& g) {
  std::string out;
  const std::size_t n = g.chance(5) ? 200 + g.below(600) : 1 + g.below(8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += g.chance(90) ? " " : "\t";
    out += g.pick(words);
  }
  return out;
}

// Covers three forms: absent, blank but present, and a path of one to four segments joined by " >
// ", the separator that the nesting checks look for.
std::optional<std::string> context(Generator& g) {
  if (g.chance(20)) return std::nullopt;
  if (g.chance(5)) return "  ";
  std::string out;
  const std::size_t depth = 1 + g.below(4);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i > 0) out += " > ";
    out += g.pick(segment_pool);
  }
  return out;
}

ObservationOperationData generate(Generator& g) {
  std::vector<ObservationContent> content;
  const std::size_t items = g.chance(5) ? 0 : g.below(150);
  for (std::size_t i = 0; i < items; ++i) {
    auto c = page_read_test::item(std::string(g.pick(kinds)), text(g), context(g));
    // Levels 0 to 9 go to items of any kind, so headings also meet values outside 1 to 6.
    if (g.chance(50)) c.level = static_cast<std::uint8_t>(g.below(10));
    content.push_back(std::move(c));
  }
  std::vector<ObservationElement> elements;
  const std::size_t count = g.below(60);
  for (std::size_t i = 0; i < count; ++i) {
    // Names often repeat item texts, so links are written inside sections.
    std::string name = !content.empty() && g.chance(40) ? content[g.below(content.size())].text : text(g);
    // Only 20 destinations exist for up to 59 links, so several links often share one.
    auto e = page_read_test::link(std::move(name), "https://x.test/" + std::to_string(g.below(20)), context(g),
                                  g.chance(50));
    if (g.chance(10)) e.destination.reset();
    if (g.chance(20)) e.role = g.chance(50) ? "button" : "";
    if (g.chance(20)) e.states = {"enabled", "visited"};
    if (g.chance(10)) e.value = text(g);
    elements.push_back(std::move(e));
  }
  return page_read_test::observation(std::move(content), std::move(elements), g.chance(10) ? " " : text(g));
}

// next_char moves i forward itself, which is why the loop has no increment. A split character is
// expected to show up as U+FFFD, so this check holds only while the word pools contain no U+FFFD.
bool is_whole_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (kit::text::next_char(s, i) == U'\uFFFD') return false;  // none is generated
  return true;
}

TEST(PageReadInvariants, BudgetsHoldAndOutputIsStable) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Generator g(seed);
    const auto data = generate(g);
    // Nearly a third of the cases stay at 512 to 711 characters, where the budget is tight; the
    // rest range over 512 to 32768. The section budget below is skewed towards 1 to 3 in the same
    // way.
    const std::uint64_t max_chars = g.chance(30) ? 512 + g.below(200) : 512 + g.below(32768 - 512 + 1);
    const std::uint64_t max_sections = g.chance(30) ? 1 + g.below(3) : 1 + g.below(100);
    const bool field_mode = g.chance(20);
    std::optional<std::string_view> query;
    if (g.chance(75)) query = g.pick(queries);

    const auto r = ilvo::client::render_page_read_markdown(data, query, max_chars, max_sections, field_mode);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_LE(kit::text::char_count(r.markdown), max_chars);
    // Content and links are each held to the section budget on their own; their sum is not
    // checked.
    EXPECT_LE(r.selected_content_count, max_sections);
    EXPECT_LE(r.selected_link_count, max_sections);
    EXPECT_LE(r.selected_content_count, r.available_content_count);
    EXPECT_LE(r.selected_link_count, r.available_link_count);
    EXPECT_TRUE(is_whole_utf8(r.markdown));
    // Renders again from the same input and compares the whole result, counts and flags included,
    // not just the Markdown.
    EXPECT_EQ(r, ilvo::client::render_page_read_markdown(data, query, max_chars, max_sections, field_mode));
  }
}

// The context expansion written as a plain scan, step by step, to check the
// indexed one (heading indexes, run tables, union-find) against.
std::vector<std::size_t> plain_expansion(const std::vector<ObservationContent>& content,
                                         const std::vector<std::uint64_t>& scores) {
  using ilvo::client::page_read::is_rating_value;
  using ilvo::client::page_read::trimmed;
  const std::size_t n = content.size();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] > 0) order.push_back(i);
  // Stability matters: items with equal scores keep page order, and the result is compared in
  // order.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
  std::vector<bool> added(n, false);
  std::vector<std::size_t> out;
  // The first reason to add an item fixes its place in the output; later requests for it do
  // nothing.
  auto add = [&](std::size_t i) {
    if (!added[i]) added[i] = true, out.push_back(i);
  };
  auto kind = [&](std::size_t i) { return std::string_view(content[i].kind); };
  auto ctx = [&](std::size_t i) { return trimmed(content[i].context); };
  auto stops = [&](std::size_t i) { return kind(i) == "heading" || kind(i) == "landmark"; };
  auto below = [](std::string_view a, std::string_view b) { return a.starts_with(std::string(b) + " > "); };
  for (const std::size_t c : order) {
    add(c);
    // A text item directly before a match, in the same context, is taken along as its likely
    // label.
    if (c > 0 && !stops(c) && kind(c - 1) == "text" && ctx(c - 1) == ctx(c)) add(c - 1);
    // Walks from c itself down to 0 without wrapping the unsigned index. Starting at c means a
    // matching heading finds itself and looks no further up.
    for (std::size_t j = c + 1; j-- > 0;) {
      const auto a = ctx(j), b = ctx(c);
      // Nesting counts in either direction, and a blank context fits everything. "main" relates to
      // "main > list", but "main > section: A" does not relate to "main > sectionx".
      if (kind(j) == "heading" && (a.empty() || b.empty() || a == b || below(a, b) || below(b, a))) {
        add(j);
        break;
      }
    }
    // Stricter than the heading test above: contexts must be equal or one of them blank, so
    // nesting alone ends the run.
    auto compatible = [&](std::size_t k) { return ctx(k).empty() || ctx(c).empty() || ctx(k) == ctx(c); };
    for (std::size_t k = c + 1; k < n; ++k) {
      if (!compatible(k) || stops(k)) break;
      const auto kk = kind(k);
      // The two items after the match may be of any kind that does not stop the run. From the
      // third on, only list items, paragraphs and blockquotes continue it: after a match at 5, a
      // table_row at 7 is added but one at 8 ends the run.
      if (k >= c + 3 && kk != "item" && kk != "listitem" && kk != "paragraph" && kk != "list_item" &&
          kk != "blockquote")
        break;
      add(k);
    }
    // A value and its neighbour are kept together without regard to context or kind, so this can
    // add items that the steps above refused.
    if (c > 0 && (is_rating_value(content[c].text) || is_rating_value(content[c - 1].text))) add(c - 1);
    if (c + 1 < n && is_rating_value(content[c + 1].text)) add(c + 1);
  }
  return out;
}

TEST(PageReadInvariants, ExpansionMatchesAPlainScan) {
  constexpr std::array<std::string_view, 9> paths{"",
                                                  "main",
                                                  "main > list",
                                                  "main > list > li",
                                                  "aside",
                                                  "aside > x",
                                                  "main > section: A",
                                                  "main > section: A > div",
                                                  "main > sectionx"};
  // Few texts and paths make equal scores and related contexts frequent, which is where ordering
  // and run limits matter.
  constexpr std::array<std::string_view, 6> texts{"alpha", "beta", "alpha beta", "4.5/5", "gamma", "87%"};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Generator g(seed);
    std::vector<ObservationContent> content;
    const std::size_t n = g.below(80);
    for (std::size_t i = 0; i < n; ++i) {
      auto c = page_read_test::item(std::string(g.pick(kinds)), std::string(g.pick(texts)));
      // An empty path becomes either an absent context or a present but empty one, and both should
      // expand alike.
      if (const auto path = g.pick(paths); !path.empty() || g.chance(50)) c.context = std::string(path);
      content.push_back(std::move(c));
    }
    const auto data = page_read_test::observation(std::move(content));
    for (const std::string_view query : {"alpha", "beta gamma", "rating"}) {
      const auto sel = ilvo::client::page_read::select(data.observation, query, 24, false);
      std::vector<std::size_t> got;
      for (const auto& [i, score] : sel.items) got.push_back(i);
      // The plain scan reuses the scores that select computed, so this checks the expansion and
      // its order, not the scoring.
      EXPECT_EQ(got, plain_expansion(data.observation.content, sel.scores)) << "seed " << seed << " " << query;
    }
  }
}

}  // namespace
