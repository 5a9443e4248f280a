/*
 * Wraps SQLite connections, statements, backups, transactions and savepoints in objects that own
 * their handle or pending work and end it in their destructor. Connection::open() comes first: it
 * loads the library, and the other calls go through the function table filled then. SQL text runs
 * through prepare, step and finalize, and failures come back as SqliteError values in a Result.
 * Backup, Transaction and Savepoint keep a pointer to their Connection, which must therefore
 * outlive them and stay in place.
 */
#include "kit/sqlite/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>

#include "kit/sys/library.h"
#include "kit/text/utf8.h"

namespace kit::sqlite {

namespace {

// libsqlite3, loaded when the first connection opens: linked directly, it
// would be relocated at the start of every program that links kit, which
// costs short commands more than their own work. Every other call needs a
// connection, so runs after a successful load.
#define KIT_SQLITE_FUNCTIONS(X) \
  X(backup_finish)              \
  X(backup_init)                \
  X(backup_step)                \
  X(bind_blob64)                \
  X(bind_double)                \
  X(bind_int64)                 \
  X(bind_null)                  \
  X(bind_parameter_count)       \
  X(bind_text64)                \
  X(bind_zeroblob)              \
  X(busy_timeout)               \
  X(changes64)                  \
  X(close_v2)                   \
  X(column_blob)                \
  X(column_bytes)               \
  X(column_count)               \
  X(column_double)              \
  X(column_int64)               \
  X(column_name)                \
  X(column_text)                \
  X(column_type)                \
  X(db_config)                  \
  X(db_filename)                \
  X(db_handle)                  \
  X(errcode)                    \
  X(errmsg)                     \
  X(errstr)                     \
  X(extended_errcode)           \
  X(extended_result_codes)      \
  X(finalize)                   \
  X(get_autocommit)             \
  X(last_insert_rowid)          \
  X(open_v2)                    \
  X(prepare_v2)                 \
  X(reset)                      \
  X(step)                       \
  X(total_changes64)

// One pointer per listed function, typed from the declaration in sqlite3.h. decltype does not
// evaluate its operand, so naming the functions here creates no link dependency.
struct SqliteApi {
#define X(name) decltype(&::sqlite3_##name) name = nullptr;
  KIT_SQLITE_FUNCTIONS(X)
#undef X
};

struct LoadedSqlite {
  SqliteApi api;
  std::string error;  // empty once loaded
};

LoadedSqlite load_sqlite() {
  LoadedSqlite l;
  kit::sys::Library lib("libsqlite3.so.0", "libsqlite3");
// Each list entry becomes a symbol name, so step binds "sqlite3_step". A function used through
// api() must be in the list.
#define X(name) lib.bind(l.api.name, "sqlite3_" #name);
  KIT_SQLITE_FUNCTIONS(X)
#undef X
  l.error = lib.error();
  return l;
}

// The outcome is kept for the life of the process, failure included: after a failed load every
// later open() reports the same error without trying again.
const LoadedSqlite& loaded_sqlite() {
  static const LoadedSqlite loaded = load_sqlite();  // thread-safe, once
  return loaded;
}

const SqliteApi& api() { return loaded_sqlite().api; }

std::string_view type_name(Type t) {
  switch (t) {
    case Type::integer:
      return "integer";
    case Type::real:
      return "real";
    case Type::text:
      return "text";
    case Type::blob:
      return "blob";
    case Type::null:
      return "null";
  }
  // Reachable, because column_type() casts SQLite's integer to Type unchecked.
  return "unknown";
}

}  // namespace

// open() turns extended result codes on, so a code can carry detail above its low byte:
// SQLITE_BUSY_SNAPSHOT is 517, that is 5 + 2 * 256. Comparing the full code with SQLITE_BUSY (5)
// would miss it, hence primary() in these tests.
bool SqliteError::busy() const { return primary() == SQLITE_BUSY; }
bool SqliteError::locked() const { return primary() == SQLITE_LOCKED; }
bool SqliteError::constraint() const { return primary() == SQLITE_CONSTRAINT; }
bool SqliteError::damaged() const { return primary() == SQLITE_CORRUPT || primary() == SQLITE_NOTADB; }

SqliteError SqliteError::conversion_failure(int index, Type kind, std::string cause) {
  // Formatted before cause is moved into the ColumnConversion below. Type text, index 2 and cause
  // "bad date" give "Conversion error from type text at index: 2, bad date".
  std::string message = fmt::format("Conversion error from type {} at index: {}, {}", type_name(kind), index, cause);
  return SqliteError{SQLITE_MISMATCH, std::move(message), ColumnConversion{index, kind, std::move(cause)}};
}

// ------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path, Options options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // create is ignored for a read-only open, since SQLite does not accept that pair of flags.
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  if (const auto& l = loaded_sqlite(); !l.error.empty()) return std::unexpected(SqliteError{SQLITE_CANTOPEN, l.error});
  sqlite3* db = nullptr;
  const int rc = api().open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle (for its message) even when the open failed.
    SqliteError e{rc, db ? api().errmsg(db) : api().errstr(rc)};
    // Closed only after the error is built, because the message text belongs to the handle.
    // Closing a null handle does nothing.
    api().close_v2(db);
    return std::unexpected(std::move(e));
  }
  api().extended_result_codes(db, 1);
  return Connection(db);
}

// Closes the handle held so far and leaves the source null, which its destructor may close
// harmlessly. The self check keeps an object from closing the handle it is about to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    api().close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { api().close_v2(db_); }

// Call it right after the failing call, since another call on the same connection can replace the
// message.
SqliteError Connection::error(int code) const {
  // The message SQLite keeps belongs to the last call; without one, name the code.
  const char* message = db_ && api().errcode(db_) != SQLITE_OK ? api().errmsg(db_) : api().errstr(code);
  return SqliteError{code, message};
}

// Runs the statements in order and discards their rows. It stops at the first failure and does not
// undo the earlier statements; a caller that needs all or nothing opens a transaction first. Empty
// text succeeds.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text; prepare each statement instead.
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Each statement is prepared only after the one before it has run, so "CREATE TABLE t(x);
    // INSERT INTO t VALUES(1)" works: the INSERT would not compile before the table exists.
    const int rc = api().prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    rest = tail;
    if (!stmt) continue;  // only blanks or comments were left
    Statement s(stmt);
    if (auto r = s.run(); !r) return r;
  }
  return {};
}

// Accepts exactly one statement. After it only blanks and semicolons may follow, so "SELECT 1; "
// passes, while "SELECT 1; -- note" is refused at the first dash.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = api().prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Takes ownership before the checks below, so their early returns finalize the statement too.
  Statement s(stmt);
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement to prepare"});
  for (const char* p = tail; p < sql.data() + sql.size(); ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return std::unexpected(SqliteError{SQLITE_MISUSE, "more than one statement to prepare"});
  return s;
}

// A timeout of zero or less turns waiting off, and a locked database then fails at once with
// SQLITE_BUSY.
Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = api().busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Connection::set_checkpoint_on_close(bool on) {
  // The SQLite option is the negative one, "no checkpoint on close", so on maps to 0.
  const int rc = api().db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// Autocommit is off while a transaction is open, also one that a savepoint started outside any
// BEGIN.
bool Connection::in_transaction() const { return api().get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return api().last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return api().changes64(db_); }
std::int64_t Connection::total_changes() const { return api().total_changes64(db_); }
std::string Connection::file_name() const {
  const char* name = api().db_filename(db_, "main");
  return name ? name : "";
}

// -------------------------------------------------------------- Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    api().finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// The result of finalize only repeats a failure that step() has already returned, so it is
// dropped. A null statement is a no-op, which covers moved-from objects.
Statement::~Statement() { api().finalize(stmt_); }

SqliteError Statement::error(int code) const { return SqliteError{code, api().errmsg(api().db_handle(stmt_))}; }

// Reads the type from the current row, so call it before the next step. The message reads like
// "column 0 (id) holds text, not integer".
SqliteError Statement::mismatch(int index, std::string_view wanted) const {
  return SqliteError{SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, not {}", index, column_name(index),
                                                  type_name(column_type(index)), wanted)};
}

std::unexpected<SqliteError> Statement::out_of_range(int index) const {
  return std::unexpected(
      SqliteError{SQLITE_MISMATCH, fmt::format("parameter {} is above the signed 64-bit integer range", index)});
}

// Returns from the enclosing function on success as well as on failure, so nothing after it runs.
#define KIT_SQLITE_BIND(call)                               \
  do {                                                      \
    const int rc = (call);                                  \
    if (rc != SQLITE_OK) return std::unexpected(error(rc)); \
    return {};                                              \
  } while (0)

// Parameter indexes start at 1, column indexes at 0. SQLite refuses a bind on a statement that has
// been stepped and not reset.
Result<void> Statement::bind(int index, std::int64_t value) { KIT_SQLITE_BIND(api().bind_int64(stmt_, index, value)); }
Result<void> Statement::bind(int index, double value) { KIT_SQLITE_BIND(api().bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need not
// live until step().
Result<void> Statement::bind(int index, std::string_view text) {
  KIT_SQLITE_BIND(api().bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, const Blob& blob) {
  // An empty vector has no data pointer, which SQLite would bind as NULL.
  if (blob.empty()) KIT_SQLITE_BIND(api().bind_zeroblob(stmt_, index, 0));
  KIT_SQLITE_BIND(api().bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, std::nullptr_t) { KIT_SQLITE_BIND(api().bind_null(stmt_, index)); }

#undef KIT_SQLITE_BIND

// True means a row is ready for the column getters, false that the statement has finished.
Result<bool> Statement::step() {
  const int rc = api().step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// SQLite returns the failure of the last step here again, so an error need not mean that the reset
// itself failed. Bound values survive a reset and apply to the next run.
Result<void> Statement::reset() {
  const int rc = api().reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::parameter_count() const { return api().bind_parameter_count(stmt_); }
int Statement::column_count() const { return api().column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = api().column_name(stmt_, index);
  return name ? name : "";
}

// The cast holds only while the enumerators of Type equal SQLite's own type codes. Ask before
// reading the column in another type, because a conversion can make the reported type undefined.
Type Statement::column_type(int index) const { return static_cast<Type>(api().column_type(stmt_, index)); }

Result<std::int64_t> Statement::get_int(int index) const {
  // Refused rather than converted: SQLite would turn the text 'abc' into 0 without any error.
  if (column_type(index) != Type::integer) return std::unexpected(mismatch(index, "integer"));
  return api().column_int64(stmt_, index);
}

Result<double> Statement::get_real(int index) const {
  const Type t = column_type(index);
  // An integer is accepted too, so a stored 3 reads as 3.0.
  if (t != Type::real && t != Type::integer) return std::unexpected(mismatch(index, "real"));
  return api().column_double(stmt_, index);
}

// The view points into memory owned by SQLite and lasts until the next step, reset or finalize, or
// a converting read of the same column. Copy the text to keep it longer.
Result<std::string_view> Statement::get_text_view(int index) const {
  if (column_type(index) != Type::text) return std::unexpected(mismatch(index, "text"));
  // Fetched before the byte count, so that column_bytes() measures the UTF-8 form. Taking the
  // length from there also keeps text with embedded NUL bytes whole.
  const auto* p = reinterpret_cast<const char*>(api().column_text(stmt_, index));
  return std::string_view(p ? p : "", static_cast<std::size_t>(api().column_bytes(stmt_, index)));
}

Result<Blob> Statement::get_blob(int index) const {
  if (column_type(index) != Type::blob) return std::unexpected(mismatch(index, "blob"));
  const auto* p = static_cast<const std::uint8_t*>(api().column_blob(stmt_, index));
  // SQLite gives a null pointer for an empty blob; with a count of 0 the range is empty and so is
  // the result.
  return Blob(p, p + api().column_bytes(stmt_, index));
}

// Reads a column by its stored type and copies the data, so the result outlives the row. Unlike
// the typed getters it reports no mismatch.
Value Statement::value(int index) const {
  switch (column_type(index)) {
    case Type::integer:
      return api().column_int64(stmt_, index);
    case Type::real:
      return api().column_double(stmt_, index);
    case Type::text: {
      const auto* p = reinterpret_cast<const char*>(api().column_text(stmt_, index));
      std::string_view bytes(p ? p : "", static_cast<std::size_t>(api().column_bytes(stmt_, index)));
      // SQLite does not check that text is valid UTF-8. Bytes that are not come back as a Blob, so
      // a string from here is always valid UTF-8, and binding such a value again stores a blob
      // instead of text.
      if (kit::text::is_valid_utf8(bytes)) return std::string(bytes);
      return Blob(bytes.begin(), bytes.end());
    }
    case Type::blob: {
      const auto* p = static_cast<const std::uint8_t*>(api().column_blob(stmt_, index));
      return Blob(p, p + api().column_bytes(stmt_, index));
    }
    case Type::null:
      break;
  }
  return std::monostate{};
}

// Picks the overload for the alternative the variant holds; the empty state has no overload of its
// own and is bound as NULL.
Result<void> Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return bind(index, nullptr);
        else
          return bind(index, v);
      },
      value);
}

// ---------------------------------------------------- online backup

Result<Backup> Backup::begin(Connection& destination, Connection& source) {
  sqlite3_backup* b = api().backup_init(destination.handle(), "main", source.handle(), "main");
  // SQLite records a failed start on the destination connection, so code and message are read
  // there.
  if (!b) return std::unexpected(destination.error(api().extended_errcode(destination.handle())));
  return Backup(b, destination);
}

// Destroying an unfinished backup abandons it: SQLite rolls back what was written to the
// destination.
Backup::~Backup() {
  if (backup_) api().backup_finish(backup_);
}

// Copies up to the given number of pages, or all the rest if negative. True means the copy is
// complete, false that pages remain. SQLITE_BUSY and SQLITE_LOCKED arrive as errors but leave the
// backup usable, so the same step can be tried again.
Result<bool> Backup::step(int pages) {
  if (!backup_) return std::unexpected(SqliteError{SQLITE_MISUSE, "the backup has already finished"});
  const int rc = api().backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_OK) return false;
  return std::unexpected(SqliteError{rc, api().errstr(rc)});
}

// Success here does not prove a complete copy; only a step() that returned true does. A second
// call does nothing and succeeds.
Result<void> Backup::finish() {
  if (!backup_) return {};
  // Cleared in the same expression, so the destructor cannot finish the backup twice.
  const int rc = api().backup_finish(std::exchange(backup_, nullptr));
  if (rc != SQLITE_OK) return std::unexpected(dest_->error(rc));
  return {};
}

// ---------------------------------------------------- transactions

Result<Transaction> Transaction::begin(Connection& db, Mode mode) {
  // Plain BEGIN takes no lock until the first read or write, so SQLITE_BUSY can surface later; the
  // immediate form claims the write lock here.
  const char* sql = mode == Mode::immediate ? "BEGIN IMMEDIATE" : mode == Mode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto r = db.execute_batch(sql); !r) return std::unexpected(r.error());
  return Transaction(db);
}

// An object that was neither committed nor rolled back undoes its work here, for instance on an
// early return. The outcome is dropped because a destructor cannot report it.
Transaction::~Transaction() {
  if (db_) (void)rollback();
}

SqliteError finished() { return SqliteError{SQLITE_MISUSE, "the transaction or savepoint has already ended"}; }

Result<void> Transaction::commit() {
  // Cleared before COMMIT runs, so the object is spent even if that fails: a second call gets the
  // finished() error and the destructor does nothing.
  Connection* db = std::exchange(db_, nullptr);
  if (!db) return std::unexpected(finished());
  auto r = db->execute_batch("COMMIT");
  // A COMMIT that fails, for instance with SQLITE_BUSY, can leave the transaction open. It is
  // rolled back so that the connection is free for the next BEGIN, and the caller still gets the
  // COMMIT error.
  if (db->in_transaction()) (void)db->execute_batch("ROLLBACK");
  return r;
}

Result<void> Transaction::rollback() {
  Connection* db = std::exchange(db_, nullptr);
  if (!db) return std::unexpected(finished());
  if (!db->in_transaction()) return {};  // SQLite already rolled back (after some errors it does)
  return db->execute_batch("ROLLBACK");
}

// The one name every savepoint uses: SQLite resolves a name to the innermost
// savepoint that carries it, which is the right one for properly nested use.
constexpr std::string_view savepoint_name = "kit_savepoint";

// Outside a transaction the savepoint starts one itself, and releasing it then commits. Nested
// savepoints must end innermost first, as they share one name.
Result<Savepoint> Savepoint::begin(Connection& db) {
  if (auto r = db.execute_batch(fmt::format("SAVEPOINT {}", savepoint_name)); !r) return std::unexpected(r.error());
  return Savepoint(db);
}

Savepoint::~Savepoint() {
  if (db_) (void)rollback();
}

Result<void> Savepoint::release() {
  Connection* db = std::exchange(db_, nullptr);
  if (!db) return std::unexpected(finished());
  return db->execute_batch(fmt::format("RELEASE {}", savepoint_name));
}

Result<void> Savepoint::rollback() {
  Connection* db = std::exchange(db_, nullptr);
  if (!db) return std::unexpected(finished());
  auto r = db->execute_batch(fmt::format("ROLLBACK TO {}", savepoint_name));
  // ROLLBACK TO undoes the changes but leaves the savepoint open. Without this RELEASE it would
  // stay the innermost one, and the next end of an outer savepoint would hit it instead.
  auto released = db->execute_batch(fmt::format("RELEASE {}", savepoint_name));
  // The first failure wins; the RELEASE result counts only when the rollback succeeded.
  return r ? released : r;
}

}  // namespace kit::sqlite
