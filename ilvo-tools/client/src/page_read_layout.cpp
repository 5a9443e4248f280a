// Page-read layout: writes what the selection chose as Markdown under the
// character budget (`max_chars`) and the section budget (`max_sections`),
// then fills the counters and flags of `PageReadData`.
//
// Invariants: the text never holds more than `max_chars` characters (every
// block goes through push(), and the one cut fills the body budget exactly);
// at most `max_sections` content items and as many links are written; page
// text is always escaped and every cut is marked by "…" or reported through
// `truncated`.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "ilvo/client/page_read.h"
#include "kit/text/one_line.h"
#include "kit/text/unicode.h"
#include "page_read_stages.h"

namespace ilvo::client {

namespace {

using page_read::npos;
using page_read::Selection;
using page_read::trimmed;

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"
constexpr std::size_t kept_back = 80;                  // room kept for the notes, outline and links

// Page text as Markdown: every line boundary (kit::text::line_boundary_length)
// becomes a space and the characters that would start emphasis, links or
// code are backslash-escaped. "#", "<", ">" and "^" stay as they are.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = kit::text::line_boundary_length(text, i)) {
      out += ' ';
      i += n;
      continue;
    }
    // Going byte by byte is sound in UTF-8: the escaped characters are ASCII, and no byte of a
    // multi-byte character can equal one of them.
    const char c = text[i++];
    switch (c) {
      case '*':
      case '[':
      case ']':
      case '\\':
      case '_':
      case '`':
        // The backslash adds a character ("a_b" becomes "a\_b"), so budgets must be measured on
        // escaped text, as the callers do.
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string link_line(const ObservationElement& e, bool in_viewport) {
  std::string_view label = page_read::trim(e.name);
  // A link without a name shows its destination, so the brackets are empty only when both are
  // missing.
  if (label.empty()) label = e.destination ? std::string_view(*e.destination) : std::string_view{};
  // Role and states are browser words: one that is not a plain token is a
  // JSON string, so that it cannot spell another annotation (", value: ").
  std::string notes = in_viewport ? "in viewport" : "offscreen";
  if (e.role != "link") notes += ", " + kit::text::word_field(e.role);
  // "enabled" is the ordinary state and is left out. A link named "Docs" with no other state ends
  // in "(in viewport)" or "(offscreen)" alone.
  for (const auto& state : e.states)
    if (state != "enabled") notes += ", " + kit::text::word_field(state);
  if (e.value) notes += ", value: " + *e.value;
  // The notes are escaped once, as a whole, so the element's value must not be escaped before it
  // is added.
  return fmt::format("[{}](<{}>) ({})", escape(label), autolink(e.destination.value_or("")), escape(notes));
}

std::string kind_form(const ObservationContent& item, std::string_view body) {
  if (item.kind == "item" || item.kind == "listitem" || item.kind == "list_item") return fmt::format("- {}", body);
  if (item.kind == "heading") {
    // Level 1 is kept for the page title in write_header(), so a level 1 heading is written with
    // "##". A missing level also gives 2, and anything above 6, the deepest in Markdown, gives 6.
    const int level = item.level ? std::clamp<int>(*item.level, 2, 6) : 2;
    return fmt::format("{} {}", std::string(static_cast<std::size_t>(level), '#'), body);
  }
  return std::string(body);
}

// The context of the block written before. `sentinel` stands for a context
// no real one equals: the measuring pre-pass uses it so that every measured
// section pays for its own context line.
struct PreviousContext {
  enum class State { none, sentinel, text } state = State::none;
  std::string_view text;

  // An empty context becomes `none`, so a run of blocks without context gets no context lines.
  static PreviousContext of(std::string_view context) {
    return context.empty() ? PreviousContext{} : PreviousContext{State::text, context};
  }
};

// Adds a context line only where the context changes. For contexts A, A, empty, B the blocks get
// "Context: A", nothing, "Context: unspecified" and "Context: B"; the third line keeps a reader
// from taking that block as still under A.
std::string context_prefix(std::string body, std::string_view context, const PreviousContext& previous) {
  if (!context.empty()) {
    if (previous.state == PreviousContext::State::text && previous.text == context) return body;
    return "Context: " + escape(context) + "\n\n" + body;
  }
  // The sentinel is not `none` either, so a measured block without context is charged for this
  // line.
  if (previous.state != PreviousContext::State::none) return "Context: unspecified\n\n" + body;
  return body;
}

// One unit rendered but not yet placed. `chars` counts characters and not bytes, and must stay in
// step with `text`, since the budgets rely on it. `truncated` means a block inside was shortened.
struct Section {
  std::string text;
  std::size_t chars = 0;
  bool truncated = false;
  std::vector<std::size_t> used_links;  // positions in the selected links
};

// Appends blocks separated by blank lines, each only when it fits a budget.
class Text {
 public:
  std::size_t chars() const { return chars_; }
  std::size_t separator_chars() const { return text_.empty() ? 0 : 2; }

  bool push(std::string_view block, std::uint64_t budget) { return push(block, kit::text::char_count(block), budget); }
  bool push(std::string_view block, std::size_t block_chars, std::uint64_t budget) {
    // The separator is part of the price. With 90 characters written and a budget of 100, a block
    // of 8 fits (2 + 8 + 90) and one of 9 does not. A refused block leaves the text unchanged, so
    // a caller may go on with a smaller one.
    if (separator_chars() + block_chars + chars_ > budget) return false;
    append(block, block_chars);
    return true;
  }
  // Checks no budget: a caller that skips push() must have worked out the room itself, and
  // `block_chars` must be the true count.
  void append(std::string_view block, std::size_t block_chars) {
    if (!text_.empty()) text_ += "\n\n";
    // Counted before the block is added. For the first block `text_` is still empty here and
    // separator_chars() gives 0; after the next line it would give 2.
    chars_ += separator_chars() + block_chars;
    text_ += block;
  }
  // Moves the text out but leaves the count, so this belongs after the last push.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t chars_ = 0;
};

// Writes one page read. It keeps references to the data and the selection, which must both outlive
// it, and its counters build up as it writes, so run() is meant to be called once.
class Layout {
 public:
  // `cap_` is a third of the budget within 128..2048: 300 characters give 128, 3000 give 1000 and
  // 9000 give 2048. The body gives up `kept_back` characters only when there are intact
  // candidates, so 1000 leaves 920 for header and sections.
  Layout(const ObservationOperationData& data, const Selection& sel, std::uint64_t max_chars,
         std::uint64_t max_sections)
      : obs_(data.observation),
        page_(data.page),
        sel_(sel),
        max_chars_(max_chars),
        max_sections_(max_sections),
        cap_(static_cast<std::size_t>(std::clamp<std::uint64_t>(max_chars / 3, 128, 2048))),
        body_budget_(sel.intact_candidates > 0 ? (max_chars > kept_back ? max_chars - kept_back : 0) : max_chars),
        written_links_(sel.links.size(), false),
        written_headings_(obs_.content.size(), false) {
    // Links with the same name and context share one key, which lets section() see that a match is
    // ambiguous.
    for (std::size_t k = 0; k < sel.links.size(); ++k) {
      const auto& e = obs_.elements[sel.links[k].element];
      links_by_text_[match_key(e.name, e.context)].push_back(k);
    }
  }

  // The order of the steps is the order of claim on the budget: header and sections draw on the
  // body budget, then the notes, the outline and the links take what is left up to `max_chars_`.
  PageReadData run() {
    if (!sel_.field_mode) write_header();
    write_sections(units_to_write());
    if (intact_written_ < sel_.intact_candidates) {
      text_.push(fmt::format("Omitted {} intact record(s): section/character budget.",
                             sel_.intact_candidates - intact_written_),
                 max_chars_);
      // Set whether or not the note itself found room, so the omission is still reported in the
      // result.
      truncated_ = true;
    }
    if (sel_.field_mode && sel_.query && !sel_.content_matched)
      text_.push("No exact field match in captured content.", max_chars_);
    write_outline();
    write_links();

    PageReadData out;
    out.page = page_;
    out.observation_id = obs_.id;
    out.title = std::string(page_read::trim(obs_.title));
    if (sel_.query) out.query = sel_.query->text;
    out.markdown = text_.take();
    out.selected_outline_count = outline_written_;
    out.selected_content_count = items_written_;
    out.selected_link_count = links_written_;
    out.available_content_count = sel_.available_content;
    out.available_link_count = sel_.available_links;
    out.source_truncated = obs_.truncated;
    // Compares what was written with all that was available, so links or items the selection
    // itself left out count as truncation too.
    out.truncated = links_written_ < sel_.available_links || items_written_ < sel_.available_content || truncated_;
    out.matched_query = sel_.content_matched || sel_.links_matched;
    return out;
  }

  // The section of a unit as it would be written after `previous`, with the
  // links in `written` already shown elsewhere.
  Section section(std::size_t u, PreviousContext previous, const std::vector<bool>& written) const {
    const auto& unit = sel_.units[u];
    Section s;
    // Adds the two separator characters to the count along with the block, as Text does for whole
    // sections.
    auto add_block = [&](std::string block, std::size_t chars) {
      if (!s.text.empty()) {
        s.text += "\n\n";
        s.chars += 2;
      }
      s.text += block;
      s.chars += chars;
    };
    if (unit.table_context) {
      const std::string_view kind = obs_.content[unit.first].kind;
      const std::string_view note = kind == "table_row" || kind == "table_cell"
                                        ? "Table context: first captured row (cell roles unspecified)."
                                        : "Table context: captured caption/name.";
      add_block(std::string(note), kit::text::char_count(note));
    }
    for (std::size_t i = unit.first; i <= unit.last; ++i) {
      const auto& item = obs_.content[i];
      std::string body;
      // An item becomes a link only if exactly one selected link shares its text and context. With
      // two equal names there is no telling which is meant, so the item stays plain text and the
      // links remain for the list at the end.
      if (const auto it = links_by_text_.find(match_key(item.text, item.context));
          it != links_by_text_.end() && it->second.size() == 1) {
        const std::size_t k = it->second.front();
        std::string linked =
            kind_form(item, link_line(obs_.elements[sel_.links[k].element], sel_.links[k].in_viewport));
        // `written` covers earlier sections and `used_links` this one, so a link is not shown
        // inline twice.
        const bool used = written[k] || std::find(s.used_links.begin(), s.used_links.end(), k) != s.used_links.end();
        // A linked form over the cap is dropped for plain text, because shortening it could cut
        // through the URL. The link stays unused and can still appear under "## Links".
        if (!used && kit::text::char_count(linked) <= cap_) {
          body = std::move(linked);
          s.used_links.push_back(k);
        }
      }
      if (body.empty()) body = kind_form(item, escape(page_read::trim(item.text)));
      const std::string_view context = trimmed(item.context);
      std::string block = context_prefix(std::move(body), context, previous);
      // Moves on block by block, so a context line appears inside a section only where the context
      // changes.
      previous = PreviousContext::of(context);
      std::size_t chars = kit::text::char_count(block);
      // Intact and table-context units keep their full blocks; their sections are written whole or
      // not at all.
      if (!unit.intact && !unit.table_context && chars > cap_) {
        block = kit::text::shorten(block, cap_);
        // Taken as the new count without measuring, so it relies on shorten() filling the cap
        // exactly.
        chars = cap_;
        s.truncated = true;
      }
      add_block(std::move(block), chars);
    }
    return s;
  }

 private:
  static std::string match_key(std::string_view text, const std::optional<std::string>& context) {
    std::string key = page_read::normalise_white_space(text);
    // The separator keeps text and context apart; without it "ab" in context "c" and "a" in
    // context "bc" would share a key.
    key += '\0';
    key += trimmed(context);
    return key;
  }

  // Each line is pushed on its own, so one that is too long is left out while a later, shorter one
  // may still be written.
  void write_header() {
    const std::string_view title = page_read::trim(obs_.title);
    text_.push("# " + escape(title.empty() ? std::string_view(page_.url) : title), body_budget_);
    text_.push("Source: <" + autolink(page_.url) + ">", body_budget_);
    if (sel_.query) {
      text_.push(query_line(sel_.query->text), body_budget_);
      text_.push(fmt::format("Query scope: {} candidate blocks of {} captured blocks. Counts describe matches and "
                             "structural context, not whole-page coverage.",
                             sel_.available_content, obs_.content.size()),
                 body_budget_);
    }
    const auto& v = obs_.viewport;
    text_.push(fmt::format("Snapshot: {} / document {}. Viewport: {}\u00D7{} at {},{} of {}\u00D7{}.",
                           escape(obs_.captured_at), obs_.document_sequence, v.css_width, v.css_height, v.scroll_x,
                           v.scroll_y, v.document_width, v.document_height),
               body_budget_);
    if (sel_.auxiliary_omission)
      text_.push(fmt::format("Overview omits {} navigation/sidebar list blocks and {} links. These auxiliary regions "
                             "remain available through a literal query; omission is included in selection counts.",
                             sel_.auxiliary_blocks, sel_.omitted_links),
                 body_budget_);
  }

  // Without a query, the overview's units. With one, the units whose groups
  // (a table unit comes with its table's context units) fit what is left of
  // the body budget and of the section budget, measured section by section.
  std::vector<std::size_t> units_to_write() {
    std::vector<std::size_t> out;
    if (!sel_.query) {
      for (const auto& [u, score] : sel_.selected) out.push_back(u);
      return out;
    }
    const std::uint64_t used = text_.chars();
    // The values are unsigned, so the comparison prevents a wrap to a huge budget when the header
    // has used everything.
    std::uint64_t remaining = body_budget_ > used ? body_budget_ - used : 0;
    std::uint64_t items = 0;
    std::vector<bool> accepted(sel_.units.size(), false);
    std::vector<std::size_t> cost(sel_.units.size(), npos);
    const std::vector<bool> none_written(sel_.links.size(), false);
    auto cost_of = [&](std::size_t u) {
      // Measured once per unit and then kept, since context units are shared by the rows of a
      // table. The 2 is the separator before the section.
      if (cost[u] == npos)
        cost[u] = section(u, PreviousContext{PreviousContext::State::sentinel, {}}, none_written).chars + 2;
      return cost[u];
    };
    std::vector<std::size_t> group;
    for (const auto& [u, score] : sel_.selected) {
      // Every group costs at least 2 and holds at least one item.
      if (remaining < 2 || items >= max_sections_) break;
      group.clear();
      if (const std::size_t t = sel_.table_of[u]; t != npos) {
        const auto& context_units = sel_.tables[t].context_units;
        group = context_units;
        // The chosen unit may itself be one of the context units; it must not be counted and paid
        // for twice.
        if (std::find(context_units.begin(), context_units.end(), u) == context_units.end()) group.push_back(u);
      } else {
        group.push_back(u);
      }
      // Context units accepted with an earlier row of the table are free for the next one.
      std::erase_if(group, [&](std::size_t g) { return accepted[g]; });
      if (group.empty()) continue;
      std::uint64_t group_items = 0;
      for (const std::size_t g : group) group_items += sel_.units[g].size();
      if (items + group_items > max_sections_) continue;
      std::uint64_t group_cost = 0;
      for (const std::size_t g : group) group_cost += cost_of(g);
      // A group is taken whole or skipped, and the search goes on. With 500 left, context of 300
      // plus a row of 250 is skipped, and a later group of 120 can still be taken, leaving 380.
      if (group_cost > remaining) continue;
      for (const std::size_t g : group) accepted[g] = true;
      items += group_items;
      remaining -= group_cost;
    }
    for (std::size_t u = 0; u < sel_.units.size(); ++u)
      if (accepted[u]) out.push_back(u);  // units are in content order
    return out;
  }

  void write_sections(const std::vector<std::size_t>& units) {
    PreviousContext previous;
    for (const std::size_t u : units) {
      const auto& unit = sel_.units[u];
      // Skips instead of stopping, because a later unit with fewer items may still fit the section
      // budget.
      if (items_written_ + unit.size() > max_sections_) continue;
      Section s = section(u, previous, written_links_);
      bool whole = text_.push(s.text, s.chars, body_budget_);
      if (!whole) {
        if (unit.intact || unit.table_context) continue;  // never cut
        const std::size_t taken = text_.chars() + text_.separator_chars();
        const std::size_t room = body_budget_ > taken ? static_cast<std::size_t>(body_budget_ - taken) : 0;
        truncated_ = true;
        if (room < 2) continue;
        // Fills the budget exactly. With a body budget of 920 and 850 written, 852 are taken with
        // the separator and the room is 68: 67 characters and the ellipsis. The failed push proves
        // that the section is longer than the room. A room below 2 would hold only the ellipsis.
        std::string cut(kit::text::prefix_chars(s.text, room - 1));
        cut += ellipsis;
        text_.append(cut, room);
      }
      if (s.truncated) truncated_ = true;
      items_written_ += unit.size();
      if (unit.intact) ++intact_written_;
      // Updated only for units that were written, so a skipped one cannot suppress the context
      // line of the next.
      previous = PreviousContext::of(trimmed(obs_.content[unit.last].context));
      // A cut section may have lost its headings or links, so they are not marked as written and
      // can still appear in the outline and the link list.
      if (!whole || s.truncated) continue;
      for (std::size_t i = unit.first; i <= unit.last; ++i)
        if (obs_.content[i].kind == "heading") written_headings_[i] = true;
      for (const std::size_t k : s.used_links) {
        if (written_links_[k]) continue;
        written_links_[k] = true;
        ++links_written_;
      }
    }
  }

  void write_outline() {
    std::vector<std::size_t> headings;
    for (std::size_t i = 0; i < obs_.content.size(); ++i)
      if (obs_.content[i].kind == "heading") headings.push_back(i);
    // At most 16 headings and no more than the section budget; field mode has no outline.
    const std::size_t n =
        sel_.field_mode ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>({max_sections_, headings.size(), 16}));
    std::vector<std::size_t> shown;
    for (const std::size_t p : page_read::spread(headings.size(), n)) {
      const std::size_t i = headings[p];
      // The positions from spread() index `headings`, not the content. Headings already shown in
      // the body, or belonging to an intact unit, are left out after the spread, so fewer than `n`
      // may remain.
      if (!written_headings_[i] && !sel_.units[sel_.unit_of[i]].intact) shown.push_back(i);
    }
    if (shown.empty() || !text_.push("## Other page headings", max_chars_)) return;
    for (const std::size_t i : shown) {
      const auto& item = obs_.content[i];
      // Two spaces for each level below 2, so a level 4 heading is indented by 4. The test comes
      // first because the subtraction is unsigned.
      const std::size_t indent = item.level && *item.level > 2 ? 2 * (*item.level - 2u) : 0;
      if (!text_.push(fmt::format("{}- {}", std::string(indent, ' '), escape(page_read::trim(item.text))), max_chars_))
        return;
      ++outline_written_;
    }
  }

  void write_links() {
    std::vector<std::size_t> rest;
    for (std::size_t k = 0; k < sel_.links.size(); ++k)
      if (!written_links_[k]) rest.push_back(k);
    if (rest.empty()) return;
    if (!text_.push("## Links", max_chars_)) {
      truncated_ = true;
      return;
    }
    // Starts afresh, so the first link under this heading states its context even if the last
    // section had the same one.
    PreviousContext previous;
    for (const std::size_t k : rest) {
      const auto& link = sel_.links[k];
      const auto& e = obs_.elements[link.element];
      const std::string_view context = trimmed(e.context);
      // Ends the list at the first link that does not fit, so the links written are an unbroken
      // run from the front of `rest`.
      if (!text_.push(context_prefix("- " + link_line(e, link.in_viewport), context, previous), max_chars_)) {
        truncated_ = true;
        return;
      }
      ++links_written_;
      previous = PreviousContext::of(context);
    }
  }

  const PageObservation& obs_;
  const Page& page_;
  const Selection& sel_;
  std::uint64_t max_chars_;
  std::uint64_t max_sections_;
  std::size_t cap_;  // the most characters one block of a plain unit may take
  // Limit for the header and sections; everything after them is pushed against `max_chars_`.
  std::uint64_t body_budget_;
  std::unordered_map<std::string, std::vector<std::size_t>> links_by_text_;

  Text text_;
  std::size_t items_written_ = 0;
  std::size_t intact_written_ = 0;
  std::size_t links_written_ = 0;
  std::size_t outline_written_ = 0;
  // Indexed like the selected links, while `written_headings_` is indexed by content position.
  std::vector<bool> written_links_;
  std::vector<bool> written_headings_;
  bool truncated_ = false;
};

}  // namespace

std::string query_line(std::string_view query) { return "Query: " + escape(query); }

// Makes a URL fit between "<" and ">": those two characters would end or break the form, and so
// would a line break, so they are percent-encoded. A line feed inside becomes "%0A"; white space
// at the ends is trimmed.
std::string autolink(std::string_view url) {
  const std::string_view trimmed = page_read::trim(url);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    if (const std::size_t n = kit::text::line_boundary_length(trimmed, i)) {
      for (std::size_t k = 0; k < n; ++k) out += fmt::format("%{:02X}", static_cast<unsigned char>(trimmed[i + k]));
      i += n;
      continue;
    }
    const char c = trimmed[i++];
    if (c == '<')
      out += "%3C";
    else if (c == '>')
      out += "%3E";
    else
      out += c;
  }
  return out;
}

// Takes the data by value, so the selection's indexes and the layout's references stay valid until
// run() returns, whatever the caller does with its own copy.
PageReadData render_page_read_markdown(ObservationOperationData data, std::optional<std::string_view> query,
                                       std::uint64_t max_chars, std::uint64_t max_sections, bool field_mode) {
  const Selection sel = page_read::select(data.observation, query, max_sections, field_mode);
  Layout layout(data, sel, max_chars, max_sections);
  return layout.run();
}

}  // namespace ilvo::client
