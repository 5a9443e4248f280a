// Page-read selection: units, tables, the overview and match selections
// with their context expansion, table completion and the links.
//
// Each content item's strings are read in two passes only (its kind and
// context for ItemFacts, its text for the score); every later stage works on
// the facts' arrays, with per-context answers computed once per distinct
// context. The match expansion finds where a run of following items stops
// from precomputed "next index with ..." tables and skips items already
// added with a union-find, so every item is appended at most once however
// many matches share a run, and the nearest related heading comes from
// heading indexes instead of a backward scan. A reading is thus linear in
// the size of the observation (up to a logarithm and the context depth).
#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "kit/text/unicode.h"
#include "page_read_stages.h"

namespace ilvo::client::page_read {

namespace {

bool is_table_kind(Kind k) { return k == Kind::table_row || k == Kind::table_cell; }
bool is_heading_or_landmark(Kind k) { return k == Kind::heading || k == Kind::landmark; }
// The kinds a run of following items may continue with past its first two.
bool is_run_kind(Kind k) { return k == Kind::list_item || k == Kind::paragraph || k == Kind::blockquote; }

// `path` is `parent` followed by " > " and more.
bool is_below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 3 && path.starts_with(parent) && path.substr(parent.size()).starts_with(" > ");
}
bool is_at_or_below(std::string_view path, std::string_view parent) { return path == parent || is_below(path, parent); }

// The segments of `context` up to and including the last one whose label
// passes `is_wanted`, as a prefix of `context`; empty when there is none.
template <class Pred>
std::string_view prefix_through_last(std::string_view context, Pred is_wanted) {
  std::string_view found;
  if (context.empty()) return found;
  for (std::size_t pos = 0; pos != npos;)
    if (const std::string_view segment = next_segment(context, pos); is_wanted(segment_label(segment)))
      found = context.substr(0, static_cast<std::size_t>(segment.data() - context.data()) + segment.size());
  return found;
}

std::string_view row_path(std::string_view context) {
  return prefix_through_last(context, [](std::string_view label) { return label == "row" || label == "tr"; });
}
std::string_view table_path(std::string_view context) {
  return prefix_through_last(context, [](std::string_view label) { return label == "table"; });
}

// Calls `f` with every path `path` lies below: each prefix followed by " > "
// and more.
template <class F>
void for_each_parent(std::string_view path, F f) {
  for (std::size_t at = path.find(" > "); at != std::string_view::npos; at = path.find(" > ", at + 1))
    if (at + 3 < path.size()) f(path.substr(0, at));
}

// A value computed once per distinct context.
template <class T, class Compute>
class PerContext {
 public:
  PerContext(const ItemFacts& facts, Compute compute)
      : facts_(facts), compute_(compute), known_(facts.id_context.size(), false), values_(facts.id_context.size()) {}
  T operator[](std::uint32_t id) {
    if (!known_[id]) {
      values_[id] = compute_(facts_.id_context[id]);
      known_[id] = true;
    }
    return values_[id];
  }

 private:
  const ItemFacts& facts_;
  Compute compute_;
  std::vector<bool> known_;
  std::vector<T> values_;
};

// Context expansion of match entries over one shared set of added indices.
class Expander {
 public:
  Expander(const std::vector<ObservationContent>& content, const ItemFacts& facts, std::vector<Entry>& out)
      : content_(content), facts_(facts), out_(out), n_(content.size()) {
    const auto& kind = facts.kind;
    const auto& id = facts.context_id;
    previous_heading_.assign(n_, npos);
    previous_open_heading_.assign(n_, npos);
    headings_at_.resize(facts.id_context.size());
    for (std::size_t i = 0; i < n_; ++i) {
      previous_heading_[i] = i > 0 ? previous_heading_[i - 1] : npos;
      previous_open_heading_[i] = i > 0 ? previous_open_heading_[i - 1] : npos;
      if (kind[i] != Kind::heading) continue;
      previous_heading_[i] = i;
      if (id[i] == 0) {
        previous_open_heading_[i] = i;
        continue;
      }
      headings_at_[id[i]].push_back(i);
      for_each_parent(facts.context[i], [&](std::string_view parent) { headings_below_[parent].push_back(i); });
    }
    next_stop_.assign(n_ + 1, n_);
    next_off_run_.assign(n_ + 1, n_);
    next_context_.assign(n_ + 1, n_);
    next_other_context_.assign(n_ + 1, n_);
    for (std::size_t i = n_; i-- > 0;) {
      next_stop_[i] = is_heading_or_landmark(kind[i]) ? i : next_stop_[i + 1];
      next_off_run_[i] = is_run_kind(kind[i]) ? next_off_run_[i + 1] : i;
      next_context_[i] = id[i] != 0 ? i : next_context_[i + 1];
      if (id[i] != 0) {
        const std::size_t j = next_context_[i + 1];
        next_other_context_[i] = j == n_ || id[j] != id[i] ? j : next_other_context_[j];
      }
    }
    parent_.resize(n_ + 1);
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    rating_.assign(n_, -1);
    related_.resize(facts.id_context.size());
    related_known_.assign(facts.id_context.size(), false);
  }

  // Appends `i` alone.
  void add(std::size_t i, std::uint64_t score) {
    if (parent_[i] != i) return;
    parent_[i] = i + 1;
    out_.emplace_back(i, score);
  }

  void expand(std::size_t c, std::uint64_t score) {
    const auto& kind = facts_.kind;
    const auto& id = facts_.context_id;
    add(c, score);
    if (c > 0 && !is_heading_or_landmark(kind[c]) && kind[c - 1] == Kind::text && id[c - 1] == id[c]) add(c - 1, score);
    add_related_heading(c, score);
    if (c + 1 < n_) {
      const std::size_t end =
          std::min({next_stop_[c + 1], first_incompatible(c + 1, id[c]), next_off_run_[std::min(c + 3, n_)]});
      for (std::size_t k = free_from(c + 1); k < end; k = free_from(k + 1)) add(k, score);
    }
    if (c > 0 && (is_rating(c) || is_rating(c - 1))) add(c - 1, score);
    if (c + 1 < n_ && is_rating(c + 1)) add(c + 1, score);
  }

 private:
  // Two contexts are related when either is empty, they are equal, or one
  // lies below the other. The nearest related heading at or before `c` is
  // the latest of: the nearest heading without context (any heading when c
  // has none); the nearest at c's context or at a path above it; the
  // nearest below c's context.
  void add_related_heading(std::size_t c, std::uint64_t score) {
    const std::uint32_t mine = facts_.context_id[c];
    std::size_t best = mine == 0 ? previous_heading_[c] : previous_open_heading_[c];
    if (mine != 0) {
      for (const auto* positions : related_headings(mine)) {
        const auto after = std::upper_bound(positions->begin(), positions->end(), c);
        if (after != positions->begin() && (best == npos || *(after - 1) > best)) best = *(after - 1);
      }
    }
    if (best != npos) add(best, score);
  }

  // The heading lists that hold the headings related to a context.
  const std::vector<const std::vector<std::size_t>*>& related_headings(std::uint32_t id) {
    auto& lists = related_[id];
    if (related_known_[id]) return lists;
    related_known_[id] = true;
    const std::string_view context = facts_.id_context[id];
    if (!headings_at_[id].empty()) lists.push_back(&headings_at_[id]);
    for_each_parent(context, [&](std::string_view parent) {
      const std::size_t parent_id = facts_.ids.find(parent, facts_.id_context);
      if (parent_id != npos && !headings_at_[parent_id].empty()) lists.push_back(&headings_at_[parent_id]);
    });
    if (const auto it = headings_below_.find(context); it != headings_below_.end()) lists.push_back(&it->second);
    return lists;
  }

  // The first index from `k` whose context is neither empty nor `id`; none
  // (n) when `id` is empty, as everything is compatible with it.
  std::size_t first_incompatible(std::size_t k, std::uint32_t id) const {
    if (id == 0) return n_;
    const std::size_t j = next_context_[k];
    if (j == n_ || facts_.context_id[j] != id) return j;
    return next_other_context_[j];
  }

  // The first index from `k` not yet added.
  std::size_t free_from(std::size_t k) {
    std::size_t root = k;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[k] != root) k = std::exchange(parent_[k], root);
    return root;
  }

  bool is_rating(std::size_t i) {
    if (rating_[i] < 0) rating_[i] = is_rating_value(content_[i].text) ? 1 : 0;
    return rating_[i] == 1;
  }

  const std::vector<ObservationContent>& content_;
  const ItemFacts& facts_;
  std::vector<Entry>& out_;
  std::size_t n_;
  std::vector<std::size_t> previous_heading_;          // nearest heading at or before each index
  std::vector<std::size_t> previous_open_heading_;     // the same, among headings without context
  std::vector<std::vector<std::size_t>> headings_at_;  // heading positions (ascending) by context id
  std::unordered_map<std::string_view, std::vector<std::size_t>> headings_below_;  // by each path above theirs
  std::vector<std::vector<const std::vector<std::size_t>*>> related_;
  std::vector<bool> related_known_;
  std::vector<std::size_t> next_stop_;           // next heading or landmark
  std::vector<std::size_t> next_off_run_;        // next item of a kind a run cannot continue with
  std::vector<std::size_t> next_context_;        // next item with a non-empty context
  std::vector<std::size_t> next_other_context_;  // next non-empty context that differs from this item's
  std::vector<std::size_t> parent_;              // union-find: i is free when parent_[i] == i
  std::vector<signed char> rating_;
};

void append_length_prefixed(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Two elements are the same link when all of these agree.
std::string link_key(const ObservationElement& e) {
  std::string key;
  append_length_prefixed(key, normalise_white_space(e.name));
  append_length_prefixed(key, trim(*e.destination));
  append_length_prefixed(key, e.role);
  auto states = e.states;
  std::sort(states.begin(), states.end());
  key += std::to_string(states.size());
  for (const auto& s : states) append_length_prefixed(key, s);
  append_length_prefixed(key, trimmed(e.context));
  if (e.value)
    append_length_prefixed(key, *e.value);
  else
    key += '-';
  return key;
}

bool has_token(const Query* query, std::initializer_list<std::string_view> wanted) {
  if (query == nullptr) return false;
  for (const auto& t : query->tokens)
    if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) return true;
  return false;
}

// Context scores by context text: pages repeat the same few paths.
class ContextScores {
 public:
  explicit ContextScores(const Query* query) : query_(query) {}
  std::uint64_t operator()(const std::optional<std::string>& context) {
    if (!context || query_ == nullptr || query_->context_words.empty()) return 0;
    const auto [it, fresh] = known_.try_emplace(*context, 0);
    if (fresh) it->second = context_score(context, query_);
    return it->second;
  }

 private:
  const Query* query_;
  std::unordered_map<std::string_view, std::uint64_t> known_;
};

std::uint64_t link_score(const ObservationElement& e, const Query* query, ContextScores& context_scores) {
  std::uint64_t score = text_score(e.name, query, 0);
  const std::string destination = kit::text::to_ascii_lower(trim(*e.destination));
  if (destination.find("/genres/") != std::string::npos && has_token(query, {"genres", "genre", "style"}))
    score = std::max<std::uint64_t>(score, 6);
  else if (destination.find("/label/") != std::string::npos && has_token(query, {"labels", "label"}))
    score = std::max<std::uint64_t>(score, 6);
  return std::max(score, context_scores(e.context));
}

void select_overview(const ItemFacts& facts, std::uint64_t max_sections, Selection& sel) {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < facts.kind.size(); ++i)
    if (!(sel.auxiliary_omission && sel.auxiliary[i])) eligible.push_back(i);
  const std::size_t e = eligible.size();
  std::vector<std::size_t> positions;
  if (max_sections >= e) {
    positions.resize(e);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
  } else if (max_sections == 1) {
    positions = {0};
  } else {
    const auto s = static_cast<std::size_t>(max_sections);  // below e here
    std::vector<bool> chosen(e, false);
    std::size_t count = 0;
    auto choose = [&](std::size_t p) {
      if (!chosen[p]) chosen[p] = true, ++count;
    };
    choose(0);
    choose(e - 1);
    std::vector<std::size_t> headings;
    for (std::size_t p = 0; p < e; ++p)
      if (facts.kind[eligible[p]] == Kind::heading) headings.push_back(p);
    const std::size_t h = s < 3 ? 1 : std::min<std::size_t>(s / 3, 8);
    for (const std::size_t k : spread(headings.size(), std::min(headings.size(), h))) choose(headings[k]);
    for (const std::size_t p : spread(e, s))
      if (count < s) choose(p);
    for (std::size_t p = 0; count < s; ++p) choose(p);
    for (std::size_t p = 0; p < e; ++p)
      if (chosen[p]) positions.push_back(p);
  }
  for (const std::size_t p : positions) sel.items.emplace_back(eligible[p], 1);
}

void select_matches(const PageObservation& obs, const ItemFacts& facts, Selection& sel) {
  if (!sel.content_matched) return;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sel.scores.size(); ++i)
    if (sel.scores[i] > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return sel.scores[a] > sel.scores[b]; });
  // Field mode expands each non-intact match afresh; sharing the added set
  // only drops repeated items, which the unit stage would drop anyway.
  Expander expander(obs.content, facts, sel.items);
  for (const std::size_t c : order) {
    if (sel.field_mode && sel.units[sel.unit_of[c]].intact)
      expander.add(c, sel.scores[c]);
    else
      expander.expand(c, sel.scores[c]);
  }
}

void build_tables(const ItemFacts& facts, Selection& sel) {
  PerContext<std::string_view, std::string_view (*)(std::string_view)> table_paths(facts, table_path);
  sel.table_of.assign(sel.units.size(), npos);
  std::string_view previous;
  for (std::size_t u = 0; u < sel.units.size(); ++u) {
    const std::size_t f = sel.units[u].first;
    std::string_view path;
    if (facts.kind[f] == Kind::table) {
      const std::string_view c = facts.context[f];
      if (f + 1 < facts.kind.size() && !c.empty()) {
        const std::string_view next = table_paths[facts.context_id[f + 1]];
        if (is_below(next, c)) path = next;
      }
    } else {
      path = table_paths[facts.context_id[f]];
    }
    if (path.empty()) {
      previous = {};
      continue;
    }
    if (path != previous || facts.kind[f] == Kind::table) sel.tables.emplace_back();
    sel.tables.back().units.push_back(u);
    sel.table_of[u] = sel.tables.size() - 1;
    previous = path;
  }
  for (auto& table : sel.tables) {
    for (const std::size_t u : table.units) {
      const Kind kind = facts.kind[sel.units[u].first];
      if (kind == Kind::table || kind == Kind::table_caption) table.context_units.push_back(u);
      if (is_table_kind(kind)) {
        table.context_units.push_back(u);
        break;
      }
    }
  }
}

void select_units(Selection& sel) {
  std::vector<bool> seen(sel.units.size(), false);
  auto any_scored = [&](const ReadUnit& unit) {
    for (std::size_t i = unit.first; i <= unit.last; ++i)
      if (sel.scores[i] > 0) return true;
    return false;
  };
  for (const auto& [c, score] : sel.items) {
    const std::size_t u = sel.unit_of[c];
    if (seen[u]) continue;
    // A skipped unit stays unselected, so table completion can still bring it.
    if (sel.field_mode && sel.units[u].intact && !any_scored(sel.units[u])) continue;
    seen[u] = true;
    sel.selected.emplace_back(u, score);
  }
  if (!sel.query) return;

  for (const auto& table : sel.tables) {
    const bool context_scored = std::any_of(table.context_units.begin(), table.context_units.end(),
                                            [&](std::size_t u) { return any_scored(sel.units[u]); });
    if (!context_scored) continue;
    for (const std::size_t u : table.units)
      if (!seen[u]) seen[u] = true, sel.selected.emplace_back(u, 0);
  }

  std::vector<bool> candidate(sel.units.size(), false);
  std::vector<bool> table_done(sel.tables.size(), false);
  for (const auto& [u, score] : sel.selected) candidate[u] = true;
  for (const auto& [u, score] : sel.selected) {
    const std::size_t t = sel.table_of[u];
    if (t == npos || table_done[t]) continue;
    table_done[t] = true;
    for (const std::size_t cu : sel.tables[t].context_units) {
      candidate[cu] = true;
      sel.units[cu].table_context = true;
    }
  }
  for (std::size_t u = 0; u < sel.units.size(); ++u) {
    if (!candidate[u]) continue;
    sel.available_content += sel.units[u].size();
    if (sel.units[u].intact) ++sel.intact_candidates;
  }
}

void select_links(const PageObservation& obs, std::uint64_t max_sections, Selection& sel) {
  const Query* query = sel.query ? &*sel.query : nullptr;
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(obs.elements.size());  // one table for the page, not a rehash per doubling
  ContextScores context_scores(query);
  std::vector<ReadLink> all;
  for (std::size_t i = 0; i < obs.elements.size(); ++i) {
    const auto& e = obs.elements[i];
    if (!e.destination || trim(*e.destination).empty()) continue;
    const auto [it, fresh] = seen.try_emplace(link_key(e), all.size());
    if (!fresh) {
      all[it->second].in_viewport = all[it->second].in_viewport || e.in_viewport;
      continue;
    }
    all.push_back({i, link_score(e, query, context_scores), e.in_viewport});
  }
  if (query != nullptr) {
    const bool any = std::any_of(all.begin(), all.end(), [](const ReadLink& l) { return l.score > 0; });
    if (any) {
      std::erase_if(all, [](const ReadLink& l) { return l.score == 0; });
      std::stable_sort(all.begin(), all.end(), [](const ReadLink& a, const ReadLink& b) { return a.score > b.score; });
      sel.links_matched = true;
    } else if (sel.content_matched) {
      all.clear();
    }
  }
  sel.available_links = all.size();
  if (sel.auxiliary_omission) {
    const std::size_t before = all.size();
    std::erase_if(all, [&](const ReadLink& l) { return is_auxiliary_context(obs.elements[l.element].context); });
    sel.omitted_links = before - all.size();
  }
  if (all.size() > max_sections) all.resize(static_cast<std::size_t>(max_sections));
  sel.links = std::move(all);
}

}  // namespace

Kind kind_of(std::string_view kind) {
  switch (kind.size()) {
    case 4:
      if (kind == "item") return Kind::list_item;
      if (kind == "text") return Kind::text;
      break;
    case 5:
      if (kind == "table") return Kind::table;
      break;
    case 7:
      if (kind == "heading") return Kind::heading;
      break;
    case 8:
      if (kind == "landmark") return Kind::landmark;
      if (kind == "listitem") return Kind::list_item;
      break;
    case 9:
      if (kind == "paragraph") return Kind::paragraph;
      if (kind == "list_item") return Kind::list_item;
      if (kind == "table_row") return Kind::table_row;
      break;
    case 10:
      if (kind == "blockquote") return Kind::blockquote;
      if (kind == "table_cell") return Kind::table_cell;
      break;
    case 13:
      if (kind == "table_caption") return Kind::table_caption;
      break;
  }
  return Kind::other;
}

namespace {
std::uint32_t context_hash(std::string_view context) {
  const std::uint64_t h = std::hash<std::string_view>{}(context);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}
}  // namespace

std::size_t ContextIds::slot_of(std::string_view context, std::uint32_t hash,
                                const std::vector<std::string_view>& names) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask)
    if (slots_[i].id == 0 || (slots_[i].hash == hash && names[slots_[i].id] == context)) return i;
}

void ContextIds::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : 2 * slots_.size()));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::size_t ContextIds::find(std::string_view context, const std::vector<std::string_view>& names) const {
  if (slots_.empty()) return npos;
  const Slot& s = slots_[slot_of(context, context_hash(context), names)];
  return s.id == 0 ? npos : s.id;
}

std::uint32_t ContextIds::intern(std::string_view context, std::vector<std::string_view>& names) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::uint32_t hash = context_hash(context);
  Slot& s = slots_[slot_of(context, hash, names)];
  if (s.id == 0) {
    s = Slot{hash, static_cast<std::uint32_t>(names.size())};
    names.push_back(context);
    ++used_;
  }
  return s.id;
}

ItemFacts read_facts(const std::vector<ObservationContent>& content) {
  ItemFacts facts;
  const std::size_t n = content.size();
  facts.kind.resize(n);
  facts.context.resize(n);
  facts.context_id.resize(n);
  facts.id_context.emplace_back();
  std::string_view previous;
  std::uint32_t previous_id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    facts.kind[i] = kind_of(content[i].kind);
    const std::string_view c = trimmed(content[i].context);
    facts.context[i] = c;
    if (c.empty()) continue;
    // Neighbours mostly share their context: no hashing for a repeat.
    if (previous_id == 0 || c != previous) {
      previous_id = facts.ids.intern(c, facts.id_context);
      previous = c;
    }
    facts.context_id[i] = previous_id;
  }
  return facts;
}

std::vector<std::size_t> spread(std::size_t n, std::size_t m) {
  std::vector<std::size_t> out;
  if (n == 0 || m == 0) return out;
  if (m == 1) return {0};
  if (m >= n) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
    return out;
  }
  out.reserve(m);
  // k*(n-1) stays far below 2^64 for any list that fits in memory.
  for (std::size_t k = 0; k < m; ++k) out.push_back(k * (n - 1) / (m - 1));
  return out;
}

bool is_auxiliary_path(std::string_view c) {
  if (c.empty()) return false;
  std::size_t pos = 0;
  const std::string_view first = next_segment(c, pos);
  if (first != "aside" && first != "header" && first != "footer" && first != "navigation") return false;
  while (pos != npos)
    if (next_segment(c, pos) == "list") return true;
  return false;
}

bool is_auxiliary_context(const std::optional<std::string>& context) { return is_auxiliary_path(trimmed(context)); }

std::vector<ReadUnit> build_units(const ItemFacts& facts) {
  std::vector<ReadUnit> units;
  const std::size_t n = facts.kind.size();
  PerContext<std::string_view, std::string_view (*)(std::string_view)> row_paths(facts, row_path);
  for (std::size_t i = 0; i < n;) {
    const Kind kind = facts.kind[i];
    const bool list = kind == Kind::list_item;
    const bool table = is_table_kind(kind);
    const std::string_view c = facts.context[i];
    std::string_view path;
    if (table && !c.empty()) path = row_paths[facts.context_id[i]];
    // A list item, or a row without a row segment, takes the next item's
    // context when that item sits one row or list-item level below it.
    if (path.empty() && (list || kind == Kind::table_row) && i + 1 < n && !c.empty()) {
      const std::string_view next = facts.context[i + 1];
      if (is_below(next, c)) {
        const std::string_view rest = next.substr(c.size() + 3);
        const std::string_view s = rest.substr(0, rest.find(" > "));
        const std::string_view label = segment_label(s);
        const bool child =
            table ? (label == "row" || label == "tr") : (label == "li" || label == "listitem" || label == "article");
        if (child) path = next.substr(0, c.size() + 3 + s.size());
      }
    }
    std::size_t last = i;
    if (!path.empty()) {
      while (last + 1 < n) {
        const Kind next = facts.kind[last + 1];
        if (next == Kind::list_item || next == Kind::table_row) break;
        if (!is_at_or_below(facts.context[last + 1], path)) break;
        ++last;
      }
    }
    units.push_back({i, last, list || table, false});
    i = last + 1;
  }
  return units;
}

Selection select(const PageObservation& obs, std::optional<std::string_view> query, std::uint64_t max_sections,
                 bool field_mode) {
  Selection sel;
  sel.field_mode = field_mode;
  sel.query = make_query(query);
  const Query* q = sel.query ? &*sel.query : nullptr;
  const std::size_t n = obs.content.size();
  const ItemFacts facts = read_facts(obs.content);

  sel.scores.resize(n);
  if (field_mode && q != nullptr) {
    const std::string field = normalise_field(q->text);
    for (std::size_t i = 0; i < n; ++i) sel.scores[i] = field_matches(obs.content[i], field) ? 1 : 0;
  } else if (q != nullptr) {
    // The context score is taken once per distinct context; a context with
    // white space at its ends is scored as it stands.
    auto score_path = [q](std::string_view path) { return path_context_score(path, q); };
    PerContext<std::uint64_t, decltype(score_path)> context_scores(facts, score_path);
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& item = obs.content[i];
      const bool exact = !item.context || item.context->size() == facts.context[i].size();
      const std::uint64_t context = exact ? context_scores[facts.context_id[i]] : context_score(item.context, q);
      sel.scores[i] = content_score(item, q, context, scratch);
    }
  } else {
    std::fill(sel.scores.begin(), sel.scores.end(), 1);
  }
  sel.content_matched = q != nullptr && std::any_of(sel.scores.begin(), sel.scores.end(), [](auto s) { return s > 0; });

  PerContext<bool, bool (*)(std::string_view)> auxiliary_paths(facts, is_auxiliary_path);
  sel.auxiliary.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    sel.auxiliary[i] = auxiliary_paths[facts.context_id[i]];
    if (sel.auxiliary[i]) ++sel.auxiliary_blocks;
  }
  sel.auxiliary_omission = q == nullptr && sel.auxiliary_blocks >= 12 && n - sel.auxiliary_blocks > 7;

  sel.units = build_units(facts);
  sel.unit_of.resize(n);
  for (std::size_t u = 0; u < sel.units.size(); ++u)
    for (std::size_t i = sel.units[u].first; i <= sel.units[u].last; ++i) sel.unit_of[i] = u;

  if (q != nullptr) {
    build_tables(facts, sel);
    select_matches(obs, facts, sel);
  } else {
    sel.table_of.assign(sel.units.size(), npos);
    select_overview(facts, max_sections, sel);
  }
  select_units(sel);
  if (q == nullptr) {
    sel.available_content = n;
    for (const auto& unit : sel.units) {
      if (!unit.intact) continue;
      for (std::size_t i = unit.first; i <= unit.last; ++i)
        if (!(sel.auxiliary_omission && sel.auxiliary[i])) {
          ++sel.intact_candidates;
          break;
        }
    }
  }
  if (!field_mode) select_links(obs, max_sections, sel);
  return sel;
}

}  // namespace ilvo::client::page_read
