#include "ilvo/models/recovery/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/integrity.h"

namespace ilvo::models::recovery {

namespace {

using kit::sqlite::Connection;
using workspace::StoredValue;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// SQLite's column affinity of a declared type.
enum class Affinity { integer, text, blob, real, numeric };
Affinity affinity_of(std::string_view declared) {
  const std::string t = upper(declared);
  if (t.find("INT") != std::string::npos) return Affinity::integer;
  if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos || t.find("TEXT") != std::string::npos)
    return Affinity::text;
  if (t.empty() || t.find("BLOB") != std::string::npos) return Affinity::blob;
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos || t.find("DOUB") != std::string::npos)
    return Affinity::real;
  return Affinity::numeric;
}

// The columns of `table` on `db` as PRAGMA table_info gives them.
Result<PageTable> table_shape(Connection& db, std::string name, std::uint32_t root, std::string_view sql) {
  auto columns = table_column_info(db, name);
  if (!columns) return std::unexpected(columns.error());
  PageTable table{std::move(name), root, std::move(*columns), -1,
                  upper(sql).find("AUTOINCREMENT") != std::string::npos};
  const auto keys =
      std::count_if(table.columns.begin(), table.columns.end(), [](const ColumnInfo& c) { return c.primary_key; });
  for (std::size_t i = 0; keys == 1 && i < table.columns.size(); ++i)
    if (table.columns[i].primary_key && upper(table.columns[i].declared_type) == "INTEGER")
      table.rowid_column = static_cast<int>(i);
  return table;
}

// How well a record fits a table's columns: nothing when it cannot be one
// of its rows, else the count of values a row of it would rarely hold.
std::optional<int> misfits(const PageRecord& record, const PageTable& table) {
  const std::size_t k = record.values.size();
  if (k == 0 || k > table.columns.size()) return std::nullopt;
  int soft = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const StoredValue& v = record.values[i];
    const bool null = std::holds_alternative<std::monostate>(v);
    if (static_cast<int>(i) == table.rowid_column) {
      if (!null) return std::nullopt;
      continue;
    }
    const auto& column = table.columns[i];
    if (null) {
      if (column.required) return std::nullopt;
      continue;
    }
    const bool number = std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
    switch (affinity_of(column.declared_type)) {
      case Affinity::text:
        if (number) return std::nullopt;
        break;
      case Affinity::integer:
      case Affinity::real:
      case Affinity::numeric:
        if (!number) ++soft;
        break;
      case Affinity::blob:
        break;
    }
  }
  return soft;
}

// sqlite_sequence as its rows read: a name and a number.
std::vector<ColumnInfo> sequence_columns() { return {{"name", "TEXT", false, {}}, {"seq", "INTEGER", false, {}}}; }

// type, name, tbl_name, rootpage, sql
constexpr std::size_t schema_columns = 5;

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min(),
                       highest_id = std::numeric_limits<std::int64_t>::max();

// The stretches (lo, hi] of a table that pages no path reaches may fill:
// its gaps below pages that did not read (every rowid for a table whose
// tree is unknown), joined where they touch, in order.
struct Holes {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // lowest / highest_id: unbounded

  Holes(const std::vector<TableTree::Gap>& gaps, bool unknown_tree) {
    if (unknown_tree) spans.emplace_back(lowest, highest_id);
    for (const auto& g : gaps)
      if (!g.cells) spans.emplace_back(g.lo.value_or(lowest), g.hi.value_or(highest_id));
    std::sort(spans.begin(), spans.end());
    std::size_t kept = 0;
    for (const auto& span : spans) {
      if (kept > 0 && span.first <= spans[kept - 1].second)
        spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
      else
        spans[kept++] = span;
    }
    spans.resize(kept);
  }
  // Whether one stretch holds every rowid from `first` to `last`.
  bool hold(std::int64_t first, std::int64_t last) const {
    auto it = std::partition_point(spans.begin(), spans.end(), [&](const auto& s) { return s.first < first; });
    if (it == spans.begin()) return false;
    --it;
    return first <= it->second && last <= it->second;
  }
};

// A run of rows that one page gave: its first and last rowid, and whether
// every cell of the page read.
struct PageSpan {
  std::int64_t first = 0, last = 0;
  bool whole = true;
};

// A table's rows as its indexes hold them: per rowid, the values of its
// entries (each entry's values but its rowid).
struct IndexedRows {
  std::unordered_map<std::int64_t, std::vector<std::vector<StoredValue>>> entries;
  bool whole = false;  // every index of the table read whole: a rowid it lacks is no row of the table

  // Whether an entry of `r`'s rowid has values that all stand in it:
  // nothing when no entry has that rowid.
  std::optional<bool> matches(const PageRecord& r) const {
    auto it = entries.find(r.rowid);
    if (it == entries.end()) return std::nullopt;
    return std::any_of(it->second.begin(), it->second.end(), [&](const auto& entry) {
      return !entry.empty() && std::all_of(entry.begin(), entry.end(), [&](const StoredValue& v) {
        return std::find(r.values.begin(), r.values.end(), v) != r.values.end();
      });
    });
  }
  // Every record is one of this table's rows as its indexes hold them.
  bool holds(const std::vector<PageRecord>& records) const {
    return std::all_of(records.begin(), records.end(), [&](const PageRecord& r) { return matches(r) == true; });
  }
  // Some record is not: an entry of its rowid holds other values, or the
  // indexes, read whole, have no entry of its rowid.
  bool refutes(const std::vector<PageRecord>& records) const {
    return std::any_of(records.begin(), records.end(), [&](const PageRecord& r) {
      const auto m = matches(r);
      return m == false || (!m && whole);
    });
  }
};

struct Found {
  TableTree tree;
  std::map<std::int64_t, std::vector<StoredValue>> rows;
  std::vector<PageSpan> spans;  // of the leaves reached and of the pages no path reaches that were taken
};

// The table an orphan leaf page belongs to: of the tables whose shape its
// records fit, with a stretch its rowids could fill and none of those
// rowids taken, the one with the fewest unlikely values. Nothing when no
// table is such, or when several tables are equally so (tables of one
// shape: the page's rows are another table's as likely as this one's, and
// a row given to the wrong table is worse than one kept back and named).
std::optional<std::size_t> owner_of(const std::vector<PageRecord>& records, std::int64_t first, std::int64_t last,
                                    const std::vector<PageTable>& tables, const std::vector<Found>& found,
                                    const std::vector<Holes>& holes, const std::vector<IndexedRows>& indexed) {
  std::optional<std::size_t> best;
  int best_soft = 0;
  bool tied = false;
  std::vector<std::size_t> equal;  // the tables as good as the best
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (!holes[t].hold(first, last)) continue;
    int soft = 0;
    bool fits = true;
    for (const auto& r : records) {
      auto m = misfits(r, tables[t]);
      if (!m) {
        fits = false;
        break;
      }
      soft += *m;
    }
    if (!fits) continue;
    // Rows of one table never share a rowid: a page whose rowids are taken
    // already is not this table's.
    if (std::any_of(records.begin(), records.end(),
                    [&](const PageRecord& r) { return found[t].rows.contains(r.rowid); }))
      continue;
    if (!best || soft < best_soft) {
      best = t;
      best_soft = soft;
      tied = false;
      equal.assign(1, t);
    } else if (soft == best_soft) {
      equal.push_back(t);
      tied = tied || tables[t].name != tables[*best].name;  // two shapes of one table are no doubt about the table
    }
  }
  if (!tied) return best;
  // The file's own indexes may still tell: one table's index entries hold
  // every one of these rows, and each other table's hold other values for
  // one of their rowids.
  std::optional<std::size_t> indexed_by;
  for (std::size_t t : equal)
    if (indexed[t].holds(records)) {
      if (indexed_by && tables[*indexed_by].name != tables[t].name) return std::nullopt;
      if (!indexed_by) indexed_by = t;
    }
  if (!indexed_by) return std::nullopt;
  for (std::size_t t : equal)
    if (tables[t].name != tables[*indexed_by].name && !indexed[t].refutes(records)) return std::nullopt;
  return indexed_by;
}

// The stretches of a table whose rows may not all have been found, named
// by the rows found around them. Rows of cells that did not read are always
// named. A stretch below a page that did not read is filled by the pages no
// path reaches that were given to it, unless `doubt` (some page of the file
// is accounted for by nothing: damaged, or kept back): then every stretch
// between the pages found there, where a page of rows may be missing, is
// named too.
std::vector<UnreadableRows> lost_stretches(const Found& f, const Holes& holes, bool unknown_tree, bool doubt) {
  std::vector<UnreadableRows> lost;
  // The rows found at or below `lo`, and above `hi`, nearest to them.
  auto around = [&](std::optional<std::int64_t> lo, std::optional<std::int64_t> hi) {
    UnreadableRows stretch;
    if (lo)
      if (auto it = f.rows.upper_bound(*lo); it != f.rows.begin()) stretch.after = std::prev(it)->first;
    if (auto it = hi ? f.rows.upper_bound(*hi) : f.rows.end(); it != f.rows.end()) stretch.before = it->first;
    return stretch;
  };
  auto bound = [](std::int64_t v, std::int64_t unbounded) {
    return v == unbounded ? std::nullopt : std::optional<std::int64_t>(v);
  };
  for (const auto& gap : f.tree.gaps)
    if (gap.cells) lost.push_back(around(gap.lo, gap.hi));
  std::vector<PageSpan> spans = f.spans;
  std::sort(spans.begin(), spans.end(), [](const PageSpan& a, const PageSpan& b) { return a.first < b.first; });
  for (const auto& [lo_value, hi_value] : holes.spans) {
    const auto lo = bound(lo_value, lowest), hi = bound(hi_value, highest_id);
    auto inside = lo ? f.rows.upper_bound(*lo) : f.rows.begin();
    const bool any = inside != f.rows.end() && (!hi || inside->first <= *hi);
    if (!any) {
      // A table known only by its shape, with every page of the file
      // accounted for, simply had no rows.
      if (!(unknown_tree && !doubt && holes.spans.size() == 1)) lost.push_back(around(lo, hi));
      continue;
    }
    if (!doubt) continue;
    UnreadableRows stretch = around(lo, lo);
    auto name = [&](std::optional<std::int64_t> before) {
      stretch.before = before;
      if (!stretch.after || !before || *stretch.after + 1 < *before) lost.push_back(stretch);
    };
    auto s = std::partition_point(spans.begin(), spans.end(), [&](const PageSpan& p) { return lo && p.first <= *lo; });
    for (; s != spans.end() && (!hi || s->first <= *hi); ++s) {
      name(s->first);
      if (!s->whole && s->first > lowest) lost.push_back(around(s->first - 1, s->last));
      stretch.after = s->last;
    }
    name(around(hi, hi).before);
  }
  auto key = [](const UnreadableRows& r) { return std::pair{r.after.value_or(lowest), r.before.value_or(highest_id)}; };
  std::sort(lost.begin(), lost.end(), [&](const auto& a, const auto& b) {
    return std::pair{a.after.has_value(), key(a)} < std::pair{b.after.has_value(), key(b)};
  });
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  return lost;
}

kit::sqlite::Result<void> bind_stored(kit::sqlite::Statement& st, int index, const StoredValue& v) {
  return std::visit(
      [&](const auto& x) -> kit::sqlite::Result<void> {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return st.bind(index, nullptr);
        else if constexpr (std::is_same_v<V, workspace::StoredBlob>)
          return st.bind(index, kit::sqlite::Blob(x.bytes.begin(), x.bytes.end()));
        else
          return st.bind(index, x);
      },
      v);
}

// A plain table of `table`'s columns and types: the backup's constraints
// are the rebuild's to apply, row by row. A record written before a column
// was added lacks it, and SQLite reads it there as the column's default:
// the columns' defaults are this program's own (declared_columns), never
// the file's text.
Result<void> create_plain_table(Connection& db, const PageTable& table) {
  std::string columns;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const auto& c = table.columns[i];
    if (i) columns += ", ";
    columns += quote_identifier(c.name);
    if (static_cast<int>(i) == table.rowid_column)
      columns += table.autoincrement ? " INTEGER PRIMARY KEY AUTOINCREMENT" : " INTEGER PRIMARY KEY";
    else if (!c.declared_type.empty())
      columns += " " + quote_identifier(c.declared_type);
    if (c.default_sql) columns += " DEFAULT (" + *c.default_sql + ")";
  }
  auto st = db.prepare(fmt::format("CREATE TABLE {} ({})", quote_identifier(table.name), columns));
  if (st && st->run()) return {};
  return std::unexpected(recovery_error("a table of the backup could not be recreated"));
}

// The columns of a recovery table as this program declared them, in some
// version or in its current schema on `reference`, in place of what a
// file says of them: every column's default, and the type and constraints
// of a column the file's statement only named (`plain`). No text of a
// damaged file ever runs as SQL.
Result<void> declared_columns(Connection& reference, PageTable& table, bool plain) {
  if (!is_recovery_table(table.name)) {
    for (auto& c : table.columns) c.default_sql.reset();
    return {};
  }
  auto current = table_column_info(reference, table.name);
  if (!current) return std::unexpected(current.error());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    auto& c = table.columns[i];
    auto ours = std::find_if(current->begin(), current->end(), [&](const ColumnInfo& o) { return o.name == c.name; });
    if (plain && c.declared_type.empty() && ours != current->end()) {
      c = *ours;
      if (c.primary_key && upper(c.declared_type) == "INTEGER") table.rowid_column = static_cast<int>(i);
    }
    c.default_sql = known_default(table.name, c.name);
    if (!c.default_sql && ours != current->end()) c.default_sql = ours->default_sql;
  }
  auto sql = reference.query_one<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1", table.name);
  if (sql && sql->has_value() && upper(**sql).find("AUTOINCREMENT") != std::string::npos) table.autoincrement = true;
  return {};
}

// The column names of a CREATE TABLE statement, in order, read as text
// (never run); nothing when it does not read as a column list.
std::optional<std::vector<std::string>> column_names(std::string_view sql) {
  const auto open = sql.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // CREATE TABLE name (...): a table made AS the result of a query has no
  // column list to read.
  const std::string head = upper(sql.substr(0, open));
  if (!head.starts_with("CREATE TABLE") || head.find(" AS ") != std::string::npos ||
      head.find('"') != std::string::npos || head.find('\'') != std::string::npos ||
      head.find('`') != std::string::npos || head.find('[') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts{""};
  int depth = 0;
  char quote = 0;
  std::size_t at = open + 1;
  for (; at < sql.size(); ++at) {
    const char c = sql[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  if (at == sql.size()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : parts) {
    std::size_t i = part.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return std::nullopt;
    std::string name;
    if (const char q = part[i]; q == '"' || q == '`' || q == '[') {
      const char close = q == '[' ? ']' : q;
      for (++i; i < part.size(); ++i) {
        if (part[i] == close) {
          if (close != ']' && i + 1 < part.size() && part[i + 1] == close) {
            name += close;
            ++i;
            continue;
          }
          break;
        }
        name += part[i];
      }
    } else {
      while (i < part.size() && (std::isalnum(static_cast<unsigned char>(part[i])) || part[i] == '_' ||
                                 part[i] == '$' || static_cast<unsigned char>(part[i]) >= 0x80))
        name += part[i++];
      const std::string word = upper(name);
      if (word == "CONSTRAINT" || word == "PRIMARY" || word == "UNIQUE" || word == "CHECK" || word == "FOREIGN")
        continue;
    }
    if (name.empty()) return std::nullopt;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

Result<void> insert_rows(Connection& db, const PageTable& table,
                         const std::map<std::int64_t, std::vector<StoredValue>>& rows) {
  std::map<std::size_t, kit::sqlite::Statement> inserts;  // by the number of values
  const auto alias = static_cast<std::size_t>(table.rowid_column);
  for (const auto& [rowid, stored] : rows) {
    const std::size_t k = std::min(stored.size(), table.columns.size());
    const std::size_t n = table.rowid_column >= 0 ? std::max(k, alias + 1) : k;
    auto it = inserts.find(n);
    if (it == inserts.end()) {
      std::string names = table.rowid_column >= 0 ? "" : "rowid", marks = table.rowid_column >= 0 ? "" : "?";
      for (std::size_t i = 0; i < n; ++i) {
        if (!names.empty()) {
          names += ',';
          marks += ',';
        }
        names += quote_identifier(table.columns[i].name);
        marks += '?';
      }
      auto st = db.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_identifier(table.name), names, marks));
      if (!st) return std::unexpected(recovery_error(st.error()));
      it = inserts.emplace(n, std::move(*st)).first;
    }
    auto& st = it->second;
    int index = 0;
    if (table.rowid_column < 0)
      if (auto b = st.bind(++index, rowid); !b) return std::unexpected(recovery_error(b.error()));
    for (std::size_t i = 0; i < n; ++i) {
      ++index;
      auto b = i == alias && table.rowid_column >= 0 ? st.bind(index, rowid)
               : i < k                               ? bind_stored(st, index, stored[i])
                                                     : st.bind(index, nullptr);
      if (!b) return std::unexpected(recovery_error(b.error()));
    }
    (void)st.run();  // a row the plain table refuses stays in the backup
    (void)st.reset();
  }
  return {};
}

}  // namespace

Result<std::vector<PageTable>> source_tables(Connection& source) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> entries;
  {
    auto st = source.prepare("SELECT name, rootpage, coalesce(sql, '') FROM sqlite_schema WHERE type = 'table'");
    if (!st) return std::unexpected(recovery_error(st.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(recovery_error(more.error()));
      if (!*more) break;
      auto name = st->get<std::string>(0);
      auto root = st->get<std::optional<std::int64_t>>(1);
      auto sql = st->get<std::string>(2);
      if (!name || !root || !sql) return std::unexpected(recovery_error("a schema entry does not read"));
      entries.emplace_back(std::move(*name), root->value_or(0), std::move(*sql));
    }
  }
  auto reference = open_reference_database();
  if (!reference) return std::unexpected(reference.error());
  std::vector<PageTable> tables;
  for (auto& [name, root, sql] : entries) {
    if (root <= 0 || root > std::numeric_limits<std::uint32_t>::max()) continue;
    auto shape = table_shape(source, name, static_cast<std::uint32_t>(root), sql);
    if (!shape) return std::unexpected(shape.error());
    if (shape->name == "sqlite_sequence") shape->columns = sequence_columns();
    if (auto r = declared_columns(*reference, *shape, false); !r) return std::unexpected(r.error());
    tables.push_back(std::move(*shape));
  }
  return tables;
}

Result<IndexRoots> source_index_roots(Connection& source) {
  IndexRoots roots;
  auto st = source.prepare("SELECT tbl_name, rootpage FROM sqlite_schema WHERE type = 'index' AND rootpage > 1");
  if (!st) return std::unexpected(recovery_error(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return roots;
    auto table = st->get<std::string>(0);
    auto root = st->get<std::int64_t>(1);
    if (!table || !root || *root > std::numeric_limits<std::uint32_t>::max()) continue;
    roots[*table].push_back(static_cast<std::uint32_t>(*root));
  }
}

Result<Salvage> salvage_pages(const PageFile& file, const std::vector<PageTable>& tables, std::int64_t user_version,
                              const std::set<std::uint32_t>& schema_pages, const IndexRoots& indexes) {
  std::vector<Found> found(tables.size());
  // A record wider than every table (and the schema's five columns) is no
  // row of any of them.
  std::size_t widest = schema_columns;
  for (const auto& t : tables) widest = std::max(widest, t.columns.size());
  bool freelist_sound = false;
  const auto freelist = file.freelist(&freelist_sound);
  // Pages accounted for: the free ones, the schema's, each tree's (and the
  // pages a walk met that did not read: the damage its gaps stand for).
  std::set<std::uint32_t> used = freelist;
  used.insert(schema_pages.begin(), schema_pages.end());
  const auto schema = walk_table(file, 1, schema_columns);
  used.insert(schema.pages.begin(), schema.pages.end());
  used.insert(schema.failed.begin(), schema.failed.end());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].root == 0) continue;
    auto& f = found[t];
    f.tree = walk_table(file, tables[t].root, widest);
    for (std::uint32_t page : f.tree.pages) freelist_sound = freelist_sound && !freelist.contains(page);
    used.insert(f.tree.pages.begin(), f.tree.pages.end());
    used.insert(f.tree.failed.begin(), f.tree.failed.end());
    for (auto& r : f.tree.records) f.rows.try_emplace(r.rowid, std::move(r.values));
    f.tree.records.clear();
    for (const auto& [first, last] : f.tree.leaves) f.spans.push_back({first, last, true});
  }
  // The indexes' pages are accounted for; their entries tell tables of one
  // shape apart.
  std::vector<IndexedRows> indexed(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    auto it = indexes.find(tables[t].name);
    if (it == indexes.end()) continue;
    indexed[t].whole = true;
    for (std::uint32_t root : it->second) {
      auto index = walk_index(file, root);
      indexed[t].whole = indexed[t].whole && index.failed.empty() && index.whole;
      for (std::uint32_t page : index.pages) freelist_sound = freelist_sound && !freelist.contains(page);
      used.insert(index.pages.begin(), index.pages.end());
      used.insert(index.failed.begin(), index.failed.end());
      for (auto& entry : index.entries) {
        const auto* rowid = entry.empty() ? nullptr : std::get_if<std::int64_t>(&entry.back());
        if (!rowid) continue;
        const std::int64_t id = *rowid;
        entry.pop_back();
        indexed[t].entries[id].push_back(std::move(entry));
      }
    }
  }
  std::vector<Holes> holes;
  holes.reserve(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) holes.emplace_back(found[t].tree.gaps, tables[t].root == 0);
  // Leaf pages no path reaches: below a damaged interior page, or of a
  // table whose schema entry did not read. They are taken only when the
  // freelist reads whole: else a free page, with rows deleted long ago,
  // looks just like them. Any page that stays unaccounted for is a doubt
  // on every stretch those pages fill.
  // A freelist that reads whole by the header's fields is still not the
  // whole one when a page nothing accounts for reads as a trunk (the
  // header's fields zeroed, say): that trunk and the pages it names are
  // free too. Every trunk is such a page, so the freelist is whole again
  // unless some page nothing accounts for is no b-tree page (a damaged
  // trunk among them): its pages are then free as likely as not. The
  // overflow pages of the leaves no path reaches are not such pages. A
  // freelist pieced together so is a doubt: a stale page read as a trunk
  // may have named a leaf that was not free.
  bool pieced = false;
  if (freelist_sound) {
    std::set<std::uint32_t> orphan_overflow;
    for (std::uint32_t page = 2; page <= file.page_count(); ++page)
      if (!used.contains(page))
        if (auto tp = file.tree_page(page); tp && tp->kind == TreePage::Kind::table_leaf)
          (void)leaf_records(file, page, &orphan_overflow, widest);
    std::set<std::uint32_t> lost_free;
    for (std::uint32_t page = 2; page <= file.page_count(); ++page)
      if (!used.contains(page) && !orphan_overflow.contains(page))
        if (auto leaves = file.trunk_leaves(page)) {
          lost_free.insert(page);
          lost_free.insert(leaves->begin(), leaves->end());
        }
    if (!lost_free.empty()) {
      pieced = true;
      used.insert(lost_free.begin(), lost_free.end());
      for (std::uint32_t page = 2; page <= file.page_count() && freelist_sound; ++page)
        if (!used.contains(page) && !orphan_overflow.contains(page) && !file.tree_page(page)) freelist_sound = false;
    }
  }
  bool doubt = pieced || !freelist_sound || file.declared_page_count() > file.page_count();
  for (std::uint32_t page = 2; page <= file.page_count(); ++page) {
    if (used.contains(page)) continue;
    auto tp = file.tree_page(page);
    if (!tp || tp->kind != TreePage::Kind::table_leaf) continue;
    std::set<std::uint32_t> overflow;
    auto [records, whole] = leaf_records(file, page, &overflow, widest);
    if (records.empty()) {
      doubt = doubt || !whole;
      continue;
    }
    const auto [low, high] = std::minmax_element(records.begin(), records.end(),
                                                 [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
    const PageSpan span{low->rowid, high->rowid, whole};
    auto owner =
        freelist_sound ? owner_of(records, span.first, span.last, tables, found, holes, indexed) : std::nullopt;
    if (!owner) {
      doubt = true;
      continue;
    }
    used.insert(overflow.begin(), overflow.end());
    // A cell of it that did not read lost its row somewhere near it.
    doubt = doubt || !whole;
    auto& f = found[*owner];
    f.spans.push_back(span);
    for (auto& r : records) {
      f.tree.highest = f.tree.highest ? std::max(*f.tree.highest, r.rowid) : r.rowid;
      f.rows.try_emplace(r.rowid, std::move(r.values));
    }
  }
  // Overflow pages of the cells taken above are accounted for only now.
  for (std::uint32_t page = 2; page <= file.page_count() && !doubt; ++page)
    if (!used.contains(page) && !file.tree_page(page)) doubt = true;

  auto db = Connection::open(":memory:");
  if (!db) return std::unexpected(recovery_error(db.error()));
  Salvage salvage{std::move(*db), {}, {}};
  if (auto r = salvage.db.execute_batch(fmt::format("PRAGMA user_version = {}; BEGIN", user_version)); !r)
    return std::unexpected(recovery_error(r.error()));
  std::optional<std::size_t> sequence;
  // Of two shapes given for one table, the one more rows fit.
  std::map<std::string_view, std::size_t> chosen;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    auto [it, fresh] = chosen.try_emplace(tables[t].name, t);
    if (!fresh && found[t].rows.size() > found[it->second].rows.size()) it->second = t;
  }
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const auto& table = tables[t];
    if (chosen.at(table.name) != t) continue;
    if (table.name.starts_with("sqlite_")) {
      if (table.name == "sqlite_sequence") sequence = t;
      continue;
    }
    // A table known only by its current shape is there only with rows.
    if (table.root == 0 && found[t].rows.empty() && !doubt) continue;
    if (auto r = create_plain_table(salvage.db, table); !r) continue;
    if (auto r = insert_rows(salvage.db, table, found[t].rows); !r) return std::unexpected(r.error());
    if (auto lost = lost_stretches(found[t], holes[t], table.root == 0, doubt); !lost.empty())
      salvage.lost.emplace(table.name, std::move(lost));
    if (found[t].tree.highest) salvage.highest.emplace(table.name, *found[t].tree.highest);
  }
  auto has_sequence = salvage.db.query_one<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'");
  if (sequence && has_sequence && has_sequence->has_value()) {
    auto st = salvage.db.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)");
    if (!st) return std::unexpected(recovery_error(st.error()));
    for (const auto& [rowid, values] : found[*sequence].rows) {
      if (values.size() != 2) continue;
      if (!bind_stored(*st, 1, values[0]) || !bind_stored(*st, 2, values[1])) continue;
      (void)st->run();
      (void)st->reset();
    }
  }
  if (auto r = salvage.db.execute_batch("COMMIT"); !r) return std::unexpected(recovery_error(r.error()));
  return salvage;
}

namespace {

// An error naming the file, with the system's words for `code`.
Error file_error(const std::filesystem::path& path, int code) {
  return Error::message(path.string() + ": " + std::error_code(code, std::generic_category()).message());
}

// Every byte of the file at `path`; none when it does not exist and
// `missing_ok`. A file that cannot be opened or read through (its
// permissions, a descriptor limit, a failing disk, more bytes than memory
// holds) is an error, never a shorter file: what is read here is carried
// once and for all. So is anything in its place, through a link or not, but
// a regular file or a pipe a writer holds open: the open does not wait for
// a writer (O_NONBLOCK), so a pipe nobody writes never holds the start, and
// a device that may never end is not read.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, bool missing_ok) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) return std::optional<std::string>();
    return std::unexpected(file_error(path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_error(path, errno));
  const bool pipe = S_ISFIFO(st.st_mode);
  if (!S_ISREG(st.st_mode) && !pipe) return std::unexpected(Error::message(path.string() + ": not a regular file"));
  std::string bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    bool written = !pipe;  // a writer was there
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && pipe) {
        // A writer holds it open: wait for its bytes.
        if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return std::unexpected(file_error(path, errno));
        written = true;
        continue;
      }
      if (n < 0) return std::unexpected(file_error(path, errno));
      if (n == 0 && !written) return std::unexpected(Error::message(path.string() + ": a pipe no writer holds open"));
      if (n == 0) break;
      written = true;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(file_error(path, ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(file_error(path, ENOMEM));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<std::optional<std::pair<Salvage, std::int64_t>>> salvage_unreadable_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path, false);
  if (!bytes) return std::unexpected(bytes.error());
  // A file set aside with its log: what was committed there is the newest
  // state of its pages.
  auto wal = read_whole_file(path.string() + "-wal", true);
  if (!wal) return std::unexpected(wal.error());
  // A file too big for the memory there is now fails the carry, which a
  // later start with more room makes.
  try {
    if (!*wal) return salvage_unreadable_bytes(std::move(**bytes));
    return salvage_unreadable_bytes(apply_write_ahead_log(std::move(**bytes), std::move(**wal)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(file_error(path, ENOMEM));
  }
}

Result<std::optional<std::pair<Salvage, std::int64_t>>> salvage_unreadable_bytes(std::string bytes) {
  using None = std::optional<std::pair<Salvage, std::int64_t>>;
  auto file = PageFile::read(std::move(bytes));
  if (!file) return None();
  const auto version = file->user_version();
  if (!version || *version < 3 || *version > 53) return None();

  // The schema: its tree from page 1, then schema-shaped leaves nothing reaches.
  auto is_entry = [](const PageRecord& r) {
    if (r.values.size() != schema_columns) return false;
    const auto* type = std::get_if<std::string>(&r.values[0]);
    return type && (*type == "table" || *type == "index" || *type == "view" || *type == "trigger") &&
           std::holds_alternative<std::string>(r.values[1]) && std::holds_alternative<std::string>(r.values[2]) &&
           (std::holds_alternative<std::int64_t>(r.values[3]) || std::holds_alternative<std::monostate>(r.values[3])) &&
           !std::holds_alternative<std::int64_t>(r.values[4]) && !std::holds_alternative<double>(r.values[4]);
  };
  auto tree = walk_table(*file, 1, schema_columns);
  std::vector<PageRecord> entries;
  for (auto& r : tree.records)
    if (is_entry(r)) entries.push_back(std::move(r));
  const auto freelist = file->freelist();
  std::set<std::uint32_t> schema_pages;
  for (std::uint32_t page = 2; page <= file->page_count(); ++page) {
    if (tree.pages.contains(page) || freelist.contains(page)) continue;
    auto [records, whole] = leaf_records(*file, page, nullptr, schema_columns);
    if (records.empty() || !std::all_of(records.begin(), records.end(), is_entry)) continue;
    schema_pages.insert(page);
    for (auto& r : records) entries.push_back(std::move(r));
  }

  // Each table's columns in the order its statement gives them, each as
  // this program declared it: the statement is read, never run.
  auto reference = open_reference_database();
  if (!reference) return std::unexpected(reference.error());
  std::vector<PageTable> tables;
  std::set<std::string> named;
  for (const auto& e : entries) {
    if (std::get<std::string>(e.values[0]) != "table") continue;
    const auto& name = std::get<std::string>(e.values[1]);
    const auto* root = std::get_if<std::int64_t>(&e.values[3]);
    const auto* sql = std::get_if<std::string>(&e.values[4]);
    if (!root || *root < 2 || *root > file->page_count() || named.contains(name)) continue;
    if (name == "sqlite_sequence") {
      tables.push_back({name, static_cast<std::uint32_t>(*root), sequence_columns(), -1, false});
      named.insert(name);
      continue;
    }
    if (name.starts_with("sqlite_")) continue;
    auto names = sql ? column_names(*sql) : std::nullopt;
    std::optional<PageTable> shape;
    if (is_recovery_table(name)) {
      if (names) {
        shape = known_shape(name, *names);
        if (!shape) {
          shape = PageTable{name, 0, {}, -1, false};
          for (const auto& n : *names) shape->columns.push_back({n, "", false, std::nullopt, false});
        }
        if (auto r = declared_columns(*reference, *shape, true); !r) return std::unexpected(r.error());
      }
      // A statement that does not read: the columns its version had.
      if (!shape) {
        const auto past = past_tables(*version);
        auto old = std::find_if(past.begin(), past.end(), [&](const PageTable& p) { return p.name == name; });
        if (old != past.end()) shape = *old;
      }
    } else if (names) {
      // Another program's table: named in the report, never carried.
      shape = PageTable{name, 0, {}, -1, false};
      for (auto& n : *names) shape->columns.push_back({std::move(n), "", false, std::nullopt, false});
    }
    if (!shape || shape->columns.empty()) continue;
    shape->root = static_cast<std::uint32_t>(*root);
    tables.push_back(std::move(*shape));
    named.insert(name);
  }
  if (tables.empty()) return None();
  // The counters' table, when its entry did not read, so that its page is
  // given to no other table.
  if (!named.contains("sqlite_sequence")) tables.push_back({"sqlite_sequence", 0, sequence_columns(), -1, false});
  // A recovery table whose entry did not read takes the shape its version
  // gave it, or the current one (a file made at the current version): the
  // one its pages fit.
  const auto past = past_tables(*version);
  for (std::string_view table : recovery_tables) {
    if (named.contains(std::string(table))) continue;
    auto sql = reference->query_one<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1", table);
    if (!sql) return std::unexpected(recovery_error(sql.error()));
    auto shape = table_shape(*reference, std::string(table), 0, sql->value_or(""));
    if (!shape) return std::unexpected(shape.error());
    auto old = std::find_if(past.begin(), past.end(), [&](const PageTable& p) { return p.name == table; });
    const bool same = old != past.end() &&
                      std::equal(old->columns.begin(), old->columns.end(), shape->columns.begin(), shape->columns.end(),
                                 [](const auto& a, const auto& b) { return a.name == b.name; });
    if (old != past.end()) tables.push_back(*old);
    if (*version == agent::current_schema_version && !same) tables.push_back(std::move(*shape));
  }
  IndexRoots indexes;
  for (const auto& e : entries)
    if (const auto* root = std::get_if<std::int64_t>(&e.values[3]);
        root && std::get<std::string>(e.values[0]) == "index" && *root >= 2 && *root <= file->page_count())
      indexes[std::get<std::string>(e.values[2])].push_back(static_cast<std::uint32_t>(*root));
  auto salvage = salvage_pages(*file, tables, *version, schema_pages, indexes);
  if (!salvage) return std::unexpected(salvage.error());
  return None(std::pair{std::move(*salvage), *version});
}

Salvage* PageFallback::salvage() {
  if (tried_) return salvage_ ? &*salvage_ : nullptr;
  tried_ = true;
  const std::string path = source_.file_name();
  if (path.empty()) return nullptr;
  // Pages cut short by a read error would pass for a shorter file.
  auto bytes = read_whole_file(path, false);
  if (!bytes) return nullptr;
  auto file = PageFile::read(std::move(**bytes));
  if (!file) return nullptr;
  auto tables = source_tables(source_);
  if (!tables) return nullptr;
  auto version = source_.query_one<std::int64_t>("PRAGMA user_version");
  // The pages are a second reader: when they cannot be read, SQLite's
  // reading stands alone.
  auto indexes = source_index_roots(source_);
  if (!indexes) return nullptr;
  auto salvage = salvage_pages(*file, *tables, version ? version->value_or(0) : 0, {}, *indexes);
  if (!salvage) return nullptr;
  salvage_.emplace(std::move(*salvage));
  return &*salvage_;
}

Result<std::vector<UnreadableRows>> PageFallback::read_stretch(std::string_view table, const UnreadableRows& stretch,
                                                               const std::function<Result<void>(RowValues&&)>& each) {
  Salvage* s = salvage();
  if (!s) return std::vector<UnreadableRows>{stretch};
  auto exists = s->db.query_one<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", table);
  if (!exists || !exists->has_value()) return std::vector<UnreadableRows>{stretch};
  constexpr auto low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
  if (stretch.after == high || stretch.before == low) return std::vector<UnreadableRows>{stretch};
  const std::int64_t first = stretch.after ? *stretch.after + 1 : low;
  const std::int64_t last = stretch.before ? *stretch.before - 1 : high;
  auto st = s->db.prepare(
      fmt::format("SELECT * FROM {} WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid", quote_identifier(table)));
  if (!st) return std::unexpected(recovery_error(st.error()));
  if (auto b = st->bind_all(first, last); !b) return std::unexpected(recovery_error(b.error()));
  std::size_t handed = 0;
  if (auto r = for_each_row(*st,
                            [&](RowValues&& row) {
                              ++handed;
                              return each(std::move(row));
                            });
      !r)
    return std::unexpected(r.error());
  if (handed == 0) return std::vector<UnreadableRows>{stretch};
  // What the pages could not give either, as far as it lies in the stretch
  // asked for (the pages name it by the rows they found around it, which
  // may lie beyond).
  std::vector<UnreadableRows> within;
  if (auto it = s->lost.find(table); it != s->lost.end())
    for (const auto& l : it->second) {
      UnreadableRows part = l;
      if (stretch.after && (!part.after || *part.after < *stretch.after)) part.after = stretch.after;
      if (stretch.before && (!part.before || *part.before > *stretch.before)) part.before = stretch.before;
      if (part.after && part.before && *part.after >= *part.before - 1) continue;
      within.push_back(part);
    }
  within.erase(std::unique(within.begin(), within.end()), within.end());
  return within;
}

}  // namespace ilvo::models::recovery
