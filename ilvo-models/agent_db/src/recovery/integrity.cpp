#include "ilvo/models/recovery/integrity.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ilvo/models/agent/maintenance.h"
#include "ilvo/models/agent/profile_rows.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/row_validation.h"
#include "ilvo/models/recovery/tables.h"
#include "ilvo/models/workspace/loading.h"
#include "kit/text/unicode.h"

namespace ilvo::models::recovery {

namespace {

using kit::sqlite::Connection;
using kit::sqlite::Statement;

std::string render_row(const Statement& st) {
  std::string out;
  for (int i = 0; i < st.column_count(); ++i) {
    if (i) out += '|';
    const auto v = st.value(i);
    switch (v.index()) {
      case 0:
        out += "null";
        break;
      case 1:
        out += fmt::format("i{}", std::get<std::int64_t>(v));
        break;
      case 2:
        out += fmt::format("r{}", std::get<double>(v));
        break;
      case 3:
        out += fmt::format("t{}:{}", std::get<std::string>(v).size(), std::get<std::string>(v));
        break;
      default:
        out += fmt::format("b{}", std::get<kit::sqlite::Blob>(v).size());
        break;
    }
  }
  return out;
}

// Every row of a PRAGMA, rendered; `each` sees the statement at each row.
Result<void> pragma_rows(Connection& db, const std::string& sql,
                         const std::function<Result<void>(const Statement&)>& each) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(recovery_error(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return {};
    if (auto r = each(*st); !r) return r;
  }
}

constexpr std::string_view check_texts[] = {"check(json_valid(provider_json))", "check(json_valid(report_json))",
                                            "check(id=1)", "check(image_blocking_modein('none','all','over_limit'))"};

Error fail(std::string message) { return Error::message(std::move(message)); }

// The schema objects of each table (the table, its indexes and triggers) in
// the order SQLite reads them: type, name and statement of each.
using SchemaObjects = std::map<std::string, std::vector<std::array<std::optional<std::string>, 3>>, std::less<>>;

// Nothing when the connection holds temporary objects, which could shadow a
// table of the same name, or when the schema cannot be read this way (the
// table signatures then judge it).
std::optional<SchemaObjects> schema_objects(Connection& db) {
  auto temporary = db.query_one<std::int64_t>("SELECT count(*) FROM sqlite_temp_schema");
  if (!temporary || temporary->value_or(0) != 0) return std::nullopt;
  auto st = db.prepare("SELECT tbl_name, type, name, sql FROM sqlite_schema ORDER BY rowid");
  if (!st) return std::nullopt;
  SchemaObjects objects;
  for (;;) {
    auto more = st->step();
    if (!more) return std::nullopt;
    if (!*more) return objects;
    auto table = st->get<std::string>(0);
    auto type = st->get<std::optional<std::string>>(1);
    auto name = st->get<std::optional<std::string>>(2);
    auto sql = st->get<std::optional<std::string>>(3);
    if (!table || !type || !name || !sql) return std::nullopt;
    objects[*table].push_back({std::move(*type), std::move(*name), std::move(*sql)});
  }
}

// The current schema, as the structure check and the row check read it.
struct ReferenceSchema {
  SchemaObjects objects;
  // Whether validate_schema_columns accepts the reference itself.
  bool columns_current = false;
  std::map<std::string_view, std::vector<std::string>> signatures;
  // A table whose signature matches has exactly these columns: the
  // signature holds every table_info row.
  std::map<std::string_view, std::vector<ColumnInfo>> columns;
};

// The current schema does not change within a process: it is read once from
// an in-memory reference database and kept.
Result<const ReferenceSchema*> reference_schema() {
  static std::mutex mutex;
  static std::optional<ReferenceSchema> cached;
  std::lock_guard lock(mutex);
  if (cached) return &*cached;
  auto reference = open_reference_database();
  if (!reference) return std::unexpected(reference.error());
  ReferenceSchema schema;
  if (auto objects = schema_objects(*reference)) schema.objects = std::move(*objects);
  schema.columns_current = agent::validate_schema_columns(*reference, "").has_value();
  for (std::string_view table : recovery_tables) {
    auto lines = table_signature(*reference, table);
    if (!lines) return std::unexpected(lines.error());
    schema.signatures.emplace(table, std::move(*lines));
    auto columns = table_column_info(*reference, table);
    if (!columns) return std::unexpected(columns.error());
    schema.columns.emplace(table, std::move(*columns));
  }
  cached = std::move(schema);
  return &*cached;
}

Result<void> check_structure(Connection& db, const ReferenceSchema& reference) {
  const auto objects = schema_objects(db).value_or(SchemaObjects{});
  for (std::string_view table : recovery_tables) {
    // A table's signature is read from its schema objects alone, so a table
    // whose objects equal the reference's has the reference's signature.
    // That is every sound file, and it spares a hundred statements.
    const auto known = objects.find(table);
    const auto current = reference.objects.find(table);
    if (known != objects.end() && current != reference.objects.end() && known->second == current->second) continue;
    auto mine = table_signature(db, table);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != reference.signatures.at(table))
      return std::unexpected(fail(fmt::format("Database structure is not current for {}", table)));
  }
  return {};
}

Result<void> check_proxies(Connection& db) {
  auto st = db.prepare(agent::proxy_query);
  if (!st) return std::unexpected(recovery_error(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return {};
    auto proxy = agent::read_proxy_row(*st);
    if (!proxy) return std::unexpected(recovery_error(proxy.error()));
    if (proxy->upstream_port == 0 || kit::text::trim(proxy->upstream_host).empty())
      return std::unexpected(fail("Database contains an invalid proxy endpoint"));
  }
}

// The first failing row of some tables, with the table's place in
// recovery_tables, so that failures found apart can be put in order.
struct RowFailure {
  std::size_t table = 0;
  Error error;
};

// Runs after the structure check passed, so each table has the reference's
// columns. Only the tables `include` accepts are read.
std::expected<void, RowFailure> check_rows(Connection& db, const ReferenceSchema& reference,
                                           const std::function<bool(std::string_view)>& include) {
  // The checks run in one transaction, so a parent found once stays found.
  ReferenceResolver references(db, ReferenceResolver::Answers::remember);
  for (std::size_t i = 0; i < recovery_tables.size(); ++i) {
    const std::string_view table = recovery_tables[i];
    if (!include(table)) continue;
    const auto& columns = reference.columns.at(table);
    auto stored = stored_columns(db, table);
    if (!stored) return std::unexpected(RowFailure{i, stored.error()});
    auto st = db.prepare(fmt::format("SELECT {} FROM {} NOT INDEXED", *stored, quote_identifier(table)));
    if (!st) return std::unexpected(RowFailure{i, recovery_error(st.error())});
    auto r = for_each_row(*st, [&](RowValues&& row) -> Result<void> {
      if (auto reason = validate_stored_row(row, columns, table)) return std::unexpected(fail(std::move(*reason)));
      auto resolved = references.resolves(table, row);
      if (!resolved) return std::unexpected(resolved.error());
      if (!*resolved) return std::unexpected(fail("Database contains unresolved record references"));
      return {};
    });
    if (!r) return std::unexpected(RowFailure{i, std::move(r.error())});
  }
  return {};
}

Result<void> check_quick(Connection& db) {
  auto quick = db.query_one<std::string>("PRAGMA quick_check");
  if (!quick) return std::unexpected(recovery_error(quick.error()));
  if (quick->value_or("") != "ok") return std::unexpected(fail("Database integrity validation failed"));
  return {};
}

Result<void> check_foreign_keys(Connection& db) {
  auto foreign = db.prepare("PRAGMA foreign_key_check");
  if (!foreign) return std::unexpected(recovery_error(foreign.error()));
  auto any = foreign->step();
  if (!any) return std::unexpected(recovery_error(any.error()));
  if (*any) return std::unexpected(fail("Database contains unresolved record references"));
  return {};
}

Result<void> check_loaders(Connection& db) {
  if (auto r = agent::load_browser_profiles(db); !r) return std::unexpected(r.error());
  if (auto r = agent::load_session_profiles(db); !r) return std::unexpected(r.error());
  return workspace::load_workspace(db);
}

// The checks after the structure check, in their order.
constexpr IntegrityCheck later_checks[] = {IntegrityCheck::quick_check, IntegrityCheck::foreign_keys,
                                           IntegrityCheck::proxies, IntegrityCheck::loaders, IntegrityCheck::rows};

// The messages hold most of a large file's bytes: their rows are read on a
// connection of their own.
bool is_message_table(std::string_view table) { return table == "chat_messages"; }

// Connections to the same file whose read transactions see the state the
// main connection's does. Each check after the structure check runs on one
// of them, on a thread of its own; a failed check does not stop the others,
// and the failures are put in check order afterwards, so the outcome is the
// one the checks give one after another.
struct Readers {
  Connection loaders;
  Connection messages;
  Connection other_rows;
};

// `at_once` is cleared when the readers' threads could not start.
Result<void> run_checks(Connection& db, const std::function<void(IntegrityCheck)>& after, Readers* readers,
                        bool* at_once) {
  auto note = [&](IntegrityCheck c) {
    if (after) after(c);
  };
  auto reference = reference_schema();
  if (!reference) return std::unexpected(reference.error());
  if (auto r = check_structure(db, **reference); !r) return r;
  note(IntegrityCheck::structure);

  auto all_rows = [&](Connection& on) -> Result<void> {
    auto r = check_rows(on, **reference, [](std::string_view) { return true; });
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
  };
  // In the order of later_checks.
  const std::function<Result<void>(Connection&)> checks[] = {check_quick, check_foreign_keys, check_proxies,
                                                             check_loaders, all_rows};
  std::optional<Result<void>> outcomes[std::size(later_checks)];
  if (readers) {
    // A job on another thread must not end the process with an exception.
    auto guarded = [](auto&& job) -> std::expected<void, RowFailure> {
      try {
        return job();
      } catch (const std::exception& e) {
        return std::unexpected(RowFailure{0, recovery_error(e.what())});
      }
    };
    std::expected<void, RowFailure> loaders, messages, other_rows;
    try {
      std::jthread loading([&] {
        loaders = guarded([&]() -> std::expected<void, RowFailure> {
          if (auto r = check_loaders(readers->loaders); !r) return std::unexpected(RowFailure{0, std::move(r.error())});
          return {};
        });
      });
      std::jthread reading_messages(
          [&] { messages = guarded([&] { return check_rows(readers->messages, **reference, is_message_table); }); });
      std::jthread reading_rows([&] {
        other_rows = guarded([&] {
          return check_rows(readers->other_rows, **reference, [](std::string_view t) { return !is_message_table(t); });
        });
      });
      // The main connection's checks run here meanwhile, each only while the
      // ones before it pass, as they would alone.
      for (std::size_t i = 0; i < 3 && (i == 0 || *outcomes[i - 1]); ++i) outcomes[i] = checks[i](db);
    } catch (const std::system_error&) {
      // A thread that could not start (no memory for its stack, a thread
      // limit): the threads that did have ended here, and every check runs
      // on this connection, which reads the same state, one after another.
      readers = nullptr;
      if (at_once) *at_once = false;
      for (auto& outcome : outcomes) outcome.reset();
    }
    if (readers) {
      // The first failing row in table order, whichever connection read it.
      auto rows = other_rows;
      if (!messages && (rows || messages.error().table < rows.error().table)) rows = messages;
      outcomes[3] = loaders ? Result<void>() : std::unexpected(loaders.error().error);
      outcomes[4] = rows ? Result<void>() : std::unexpected(rows.error().error);
    }
  }
  for (std::size_t i = 0; i < std::size(later_checks); ++i) {
    auto r = outcomes[i] ? std::move(*outcomes[i]) : checks[i](db);
    if (!r) return r;
    note(later_checks[i]);
  }
  return {};
}

// Opens the connections of Readers when the file is large enough to gain
// from them, and begins every read transaction, the main connection's
// included, while a lock connection holds the file's write lock: no writer
// can commit in between, so all of them read one state. Nothing, with no
// transaction begun, when that cannot be done (a memory database, temporary
// objects the others would not see, a writer holding the lock, a failure).
std::optional<Readers> begin_readers(Connection& db, std::uint64_t parallel_from_bytes) {
  const std::string path = db.file_name();
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < parallel_from_bytes) return std::nullopt;
  auto temporary = db.query_one<std::int64_t>("SELECT count(*) FROM sqlite_temp_schema");
  if (!temporary || temporary->value_or(0) != 0) return std::nullopt;
  auto open = [&]() -> std::optional<Connection> {
    auto c = Connection::open(path, {.read_only = false, .create = false, .uri = false, .no_mutex = true});
    if (!c || !agent::configure_connection(*c)) return std::nullopt;
    return std::move(*c);
  };
  auto lock = open();
  auto loaders = open();
  auto messages = open();
  auto other_rows = open();
  if (!lock || !loaders || !messages || !other_rows) return std::nullopt;
  // A writer in the middle of a transaction: the checks run one after another.
  if (!lock->set_busy_timeout(std::chrono::milliseconds(0)) || !lock->execute_batch("BEGIN IMMEDIATE"))
    return std::nullopt;
  constexpr std::string_view begin = "BEGIN DEFERRED; SELECT count(*) FROM sqlite_schema;";
  for (Connection* c : {&db, &*loaders, &*messages, &*other_rows})
    if (!c->execute_batch(begin)) {
      for (Connection* open : {&db, &*loaders, &*messages, &*other_rows})
        if (open->in_transaction()) (void)open->execute_batch("ROLLBACK");
      return std::nullopt;
    }
  (void)lock->execute_batch("ROLLBACK");
  return Readers{std::move(*loaders), std::move(*messages), std::move(*other_rows)};
}

}  // namespace

kit::sqlite::Result<std::int64_t> count_table_triggers(Connection& db, std::string_view table) {
  auto r =
      db.query_one<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1", table);
  if (!r) return std::unexpected(r.error());
  return r->value_or(0);
}

kit::sqlite::Result<bool> has_user_tables(Connection& db) {
  auto r = db.query_one<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%')");
  if (!r) return std::unexpected(r.error());
  return r->value_or(0) != 0;
}

Result<Connection> open_memory_database() {
  auto db = Connection::open(":memory:", {.read_only = false, .create = true, .uri = true, .no_mutex = true});
  if (!db) return std::unexpected(recovery_error(db.error()));
  if (auto r = agent::configure_connection(*db); !r) return std::unexpected(recovery_error(r.error()));
  return std::move(*db);
}

Result<Connection> open_reference_database() {
  auto db = open_memory_database();
  if (!db) return db;
  auto tx = kit::sqlite::Transaction::begin(*db, kit::sqlite::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(recovery_error(tx.error()));
  if (auto r = agent::create_schema(*db); !r) return std::unexpected(recovery_error(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(recovery_error(r.error()));
  return db;
}

Result<std::vector<std::string>> table_signature(Connection& db, std::string_view table) {
  std::vector<std::string> lines;
  const std::string quoted = quote_identifier(table);
  for (std::string_view pragma : {"table_info", "foreign_key_list", "index_list"}) {
    auto r = pragma_rows(db, fmt::format("PRAGMA {}({})", pragma, quoted), [&](const Statement& row) -> Result<void> {
      lines.push_back(fmt::format("{}:{}", pragma, render_row(row)));
      if (pragma != "index_list") return {};
      auto name = row.get<std::string>(1);
      if (!name) return std::unexpected(recovery_error(name.error()));
      return pragma_rows(db, fmt::format("PRAGMA index_xinfo({})", quote_identifier(*name)),
                         [&](const Statement& info) -> Result<void> {
                           lines.push_back(fmt::format("index:{}:{}", *name, render_row(info)));
                           return {};
                         });
    });
    if (!r) return std::unexpected(r.error());
  }
  auto sql = db.query_one<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1 AND type = 'table'", table);
  if (!sql) return std::unexpected(recovery_error(sql.error()));
  if (!*sql) return std::unexpected(recovery_error(fmt::format("no table {}", table)));
  std::string folded;
  for (char c : **sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view text : check_texts)
    if (folded.find(text) != std::string::npos) lines.emplace_back(text);
  auto triggers = count_table_triggers(db, table);
  if (!triggers) return std::unexpected(recovery_error(triggers.error()));
  lines.push_back(fmt::format("triggers:{}", *triggers));
  std::sort(lines.begin(), lines.end());
  return lines;
}

Result<void> conform_to_current_schema(Connection& db) {
  auto reference = reference_schema();
  if (!reference) return std::unexpected(reference.error());
  if ((*reference)->objects.empty()) return std::unexpected(recovery_error("the current schema cannot be read"));
  const auto objects = schema_objects(db).value_or(SchemaObjects{});
  std::vector<std::string_view> stale;
  for (std::string_view table : recovery_tables) {
    const auto known = objects.find(table);
    const auto current = (*reference)->objects.find(table);
    // Any other statement text counts as stale, not only another
    // structure: the candidate is installed page for page, so what it holds
    // is the live file's schema afterwards, as a new database's is.
    if (known != objects.end() && current != (*reference)->objects.end() && known->second == current->second) continue;
    stale.push_back(table);
  }
  if (stale.empty()) return {};
  // Each stale table is made again from the current statements and its rows
  // copied by column name; the old table's rows wait in a scratch table.
  constexpr std::string_view scratch = "\"ilvo_conform_rows\"";
  auto rebuild = [&](std::string_view table) -> Result<void> {
    auto columns = table_column_info(db, table);
    if (!columns) return std::unexpected(columns.error());
    std::string names;
    for (const auto& c : *columns) names += (names.empty() ? "" : ",") + quote_identifier(c.name);
    const std::string quoted = quote_identifier(table);
    // Dropping the table drops its AUTOINCREMENT high water too.
    std::optional<std::int64_t> sequence;
    auto has_sequence = db.query_one<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'");
    if (!has_sequence) return std::unexpected(recovery_error(has_sequence.error()));
    if (*has_sequence) {
      auto seq = db.query_one<std::int64_t>(
          "SELECT seq FROM sqlite_sequence WHERE name = ?1 AND typeof(seq) = 'integer'", table);
      if (!seq) return std::unexpected(recovery_error(seq.error()));
      sequence = *seq;
    }
    if (auto r = db.execute_batch(
            fmt::format("CREATE TABLE {} AS SELECT {} FROM {}; DROP TABLE {};", scratch, names, quoted, quoted));
        !r)
      return std::unexpected(recovery_error(r.error()));
    // The table, its rows, then its indexes and triggers: a trigger made
    // first would judge every copied row again.
    const auto& statements = (*reference)->objects.find(table)->second;
    auto make = [&](bool tables) -> Result<void> {
      for (const auto& [type, name, sql] : statements)
        if (sql && (type == "table") == tables)
          if (auto r = db.execute_batch(*sql); !r) return std::unexpected(recovery_error(r.error()));
      return {};
    };
    if (auto r = make(true); !r) return r;
    if (auto r = db.execute_batch(
            fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2}; DROP TABLE {2};", quoted, names, scratch));
        !r)
      return std::unexpected(recovery_error(r.error()));
    if (auto r = make(false); !r) return r;
    if (sequence)
      for (std::string_view sql : {"UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1",
                                   "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
                                   "(SELECT 1 FROM sqlite_sequence WHERE name = ?1)"})
        if (auto r = db.execute(sql, table, *sequence); !r) return std::unexpected(recovery_error(r.error()));
    return {};
  };
  auto foreign_keys = db.query_one<std::int64_t>("PRAGMA foreign_keys");
  if (!foreign_keys) return std::unexpected(recovery_error(foreign_keys.error()));
  if (auto r = db.execute_batch("PRAGMA foreign_keys = 0"); !r) return std::unexpected(recovery_error(r.error()));
  Result<void> result;
  {
    auto tx = kit::sqlite::Transaction::begin(db, kit::sqlite::Transaction::Mode::immediate);
    if (!tx) {
      result = std::unexpected(recovery_error(tx.error()));
    } else {
      for (std::string_view table : stale)
        if (result) result = rebuild(table);
      if (result)
        if (auto r = tx->commit(); !r) result = std::unexpected(recovery_error(r.error()));
    }
  }
  auto restored = db.execute_batch(fmt::format("PRAGMA foreign_keys = {}", foreign_keys->value_or(0)));
  if (result && !restored) return std::unexpected(recovery_error(restored.error()));
  return result;
}

bool has_current_schema(Connection& db) {
  auto reference = reference_schema();
  if (!reference || !(*reference)->columns_current || (*reference)->objects.empty()) return false;
  auto objects = schema_objects(db);
  return objects && *objects == (*reference)->objects;
}

Result<void> validate_database_integrity(Connection& db) { return validate_database_integrity(db, {}); }

Result<void> validate_database_integrity(Connection& db, const std::function<void(IntegrityCheck)>& after_check) {
  return validate_database_integrity(db, after_check, IntegrityOptions{});
}

Result<void> validate_database_integrity(Connection& db, const std::function<void(IntegrityCheck)>& after_check,
                                         const IntegrityOptions& options) {
  if (options.checked_at_once) *options.checked_at_once = false;
  if (db.in_transaction()) return run_checks(db, after_check, nullptr, nullptr);
  // One read transaction: a writer committing between two checks cannot
  // make the checks see two different files.
  auto readers = begin_readers(db, options.parallel_from_bytes);
  if (options.checked_at_once) *options.checked_at_once = readers.has_value();
  if (!readers)
    if (auto r = db.execute_batch("BEGIN DEFERRED; SELECT count(*) FROM sqlite_schema;"); !r)
      return std::unexpected(recovery_error(r.error()));
  auto result = run_checks(db, after_check, readers ? &*readers : nullptr, options.checked_at_once);
  (void)db.execute_batch("COMMIT");
  if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return result;
}

}  // namespace ilvo::models::recovery
