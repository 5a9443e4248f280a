// Internal stages of the page-read renderer, shared by its source files and
// its tests.
//
// The renderer runs in two halves. Selection (page_read_score.cpp,
// page_read_select.cpp) decides what to show: query tokens, per-item scores,
// the grouping of content items into units, tables, the overview or match
// selection with its context expansion, and the links. Layout
// (page_read_layout.cpp) writes what was chosen as Markdown under the
// character and section budgets.
//
// Invariants: units are runs of consecutive content items that cover every
// item exactly once, in content order; every index below addresses the
// observation's `content` or `elements` list; no stage allocates per
// character or rescans the whole observation per item, so one reading is
// linear in the observation's size apart from the nearest-heading search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ilvo/client/observation.h"

namespace ilvo::client::page_read {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// ------------------------------------------------------------------ text

// The Unicode White_Space property, with ASCII answered without a lookup.
bool is_space(char32_t c);
// White space trimmed from both ends; no lookup when both ends are ASCII.
std::string_view trim(std::string_view s);
// The pieces between runs of white space, none empty.
std::vector<std::string_view> split_space(std::string_view s);
// The full lower-case mapping; ASCII runs are mapped in place.
std::string lower(std::string_view s);
void lower_into(std::string& out, std::string_view s);  // replaces `out`
// Letters and digits, "_".
bool is_word_char(char32_t c);
// The character that ends just before byte `i` (0 when `i` is 0).
char32_t char_before(std::string_view s, std::size_t i);
// Runs of white space become one space; the ends are trimmed.
std::string normalise_white_space(std::string_view s);
// The trimmed context, empty when absent.
std::string_view trimmed(const std::optional<std::string>& s);
// A context path split at " > ".
std::vector<std::string_view> segments(std::string_view path);
// The segment of `path` that starts at `pos`, moving `pos` past it (to npos
// after the last one). Walks a path without building a list:
//   for (std::size_t pos = 0; pos != npos;) { auto seg = next_segment(path, pos); ... }
std::string_view next_segment(std::string_view path, std::size_t& pos);
// The part of a segment before its first ":" (the whole segment without one).
std::string_view segment_label(std::string_view segment);

// ----------------------------------------------------------------- query

struct Query {
  std::string text;                 // trimmed, as given
  std::string lower;                // `text` lower-cased
  std::vector<std::string> tokens;  // distinct, ascending byte order
  bool rating = false;              // some token asks for a rating or score
  // The query's plain words, lower-cased; empty when every one of them is a
  // structural word (the context score is then always 0).
  std::vector<std::string> context_words;
};

// Trims `raw`; absent or blank gives no query.
std::optional<Query> make_query(std::optional<std::string_view> raw);
// The token set of a (trimmed) query, with its derived additions.
std::vector<std::string> query_tokens(std::string_view query);

// ---------------------------------------------------------------- scores

// 1 without a query; else 128 for the whole query as a word, 64 or 8 per
// token found as a word, 1 per token that only begins a word; doubled
// `shift` times.
std::uint64_t text_score(std::string_view text, const Query* query, unsigned shift);
// The same, lower-casing into `scratch` to spare an allocation per text.
std::uint64_t text_score(std::string_view text, const Query* query, unsigned shift, std::string& scratch);
// 12 when the query names a form, table, region or section of the path.
std::uint64_t context_score(const std::optional<std::string>& context, const Query* query);
std::uint64_t path_context_score(std::string_view context, const Query* query);
// A score-like value: a small integer, a percentage, "a/b" or a decimal.
bool is_rating_value(std::string_view text);
// The normal-mode score of a content item.
std::uint64_t content_score(const ObservationContent& item, const Query* query);
// The same with the item's context score already known.
std::uint64_t content_score(const ObservationContent& item, const Query* query, std::uint64_t context_score,
                            std::string& scratch);
// Whether the literal field (normalised: see normalise_field) occurs in the
// item's text, or in the name part of a context segment, as an exact token.
bool field_matches(const ObservationContent& item, std::string_view normalised_field);
// White space normalised and lower-cased.
std::string normalise_field(std::string_view s);
// Whether `needle` occurs in `haystack` as an exact token (both normalised).
bool contains_exact_token(std::string_view haystack, std::string_view needle);

// ------------------------------------------------------------- selection

// The kinds the stages tell apart; every other kind is `other`.
enum class Kind : std::uint8_t {
  other,
  heading,
  landmark,
  text,
  paragraph,
  blockquote,
  list_item,  // "item", "listitem" or "list_item"
  table,
  table_caption,
  table_row,
  table_cell,
};
Kind kind_of(std::string_view kind);

// The ids of distinct contexts: one flat table of 8-byte slots, so that a
// page of many items costs no allocation per context and its lookups stay
// in cache. `names` gives each id's context; the caller keeps it.
class ContextIds {
 public:
  // The id of `context` when it has one, else npos.
  std::size_t find(std::string_view context, const std::vector<std::string_view>& names) const;
  // The id of `context`; when it has none, it takes names.size() and is
  // appended to `names`.
  std::uint32_t intern(std::string_view context, std::vector<std::string_view>& names);

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = 0;  // 0: empty slot (0 is never an interned id)
  };
  std::size_t slot_of(std::string_view context, std::uint32_t hash, const std::vector<std::string_view>& names) const;
  void grow();
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// What the stages need of each content item, read in one pass so that they
// work on small arrays instead of revisiting every item's strings.
struct ItemFacts {
  std::vector<Kind> kind;
  std::vector<std::string_view> context;  // trimmed; empty when absent
  std::vector<std::uint32_t> context_id;  // equal contexts share an id; 0 is the empty one
  std::vector<std::string_view> id_context;
  ContextIds ids;
};
ItemFacts read_facts(const std::vector<ObservationContent>& content);

struct ReadUnit {
  std::size_t first = 0;  // content indices [first, last]
  std::size_t last = 0;
  bool intact = false;         // a list item, table row or cell, with its nested items
  bool table_context = false;  // shown as the context of a selected table unit
  std::size_t size() const { return last - first + 1; }
};

struct ReadTable {
  std::vector<std::size_t> units;          // unit indices, in order
  std::vector<std::size_t> context_units;  // caption and name units, then the first row unit
};

struct ReadLink {
  std::size_t element = 0;  // the first element that produced the link
  std::uint64_t score = 0;
  bool in_viewport = false;  // OR-ed over every element that is the same link
};

using Entry = std::pair<std::size_t, std::uint64_t>;  // (content or unit index, score)

// Everything the layout needs, decided from the observation alone.
struct Selection {
  std::optional<Query> query;
  bool field_mode = false;
  std::vector<std::uint64_t> scores;  // per content item
  bool content_matched = false;
  bool links_matched = false;
  std::size_t auxiliary_blocks = 0;
  bool auxiliary_omission = false;
  std::vector<bool> auxiliary;  // per content item: an auxiliary list block
  std::vector<ReadUnit> units;
  std::vector<std::size_t> unit_of;  // per content item
  std::vector<ReadTable> tables;
  std::vector<std::size_t> table_of;  // per unit: its table, or npos
  std::vector<Entry> items;           // the item selection (overview or matches)
  std::vector<Entry> selected;        // units of the selection, completed tables included
  std::size_t available_content = 0;
  std::size_t intact_candidates = 0;
  std::vector<ReadLink> links;  // after the omission and the max_sections cap
  std::size_t available_links = 0;
  std::size_t omitted_links = 0;
};

// Every selection stage, from the query to the links.
Selection select(const PageObservation& observation, std::optional<std::string_view> query, std::uint64_t max_sections,
                 bool field_mode);

// The stages on their own, for tests.
std::vector<ReadUnit> build_units(const ItemFacts& facts);
inline std::vector<ReadUnit> build_units(const std::vector<ObservationContent>& content) {
  return build_units(read_facts(content));
}
// Positions floor(k*(n-1)/(m-1)), k = 0..m-1 (all of 0..n-1 when m >= n).
std::vector<std::size_t> spread(std::size_t n, std::size_t m);
// Whether a context is that of an auxiliary list block (navigation, aside,
// header or footer list).
bool is_auxiliary_context(const std::optional<std::string>& context);
bool is_auxiliary_path(std::string_view trimmed_context);

}  // namespace ilvo::client::page_read
