#include "kit/sqlite/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "kit/text/utf8.h"

namespace kit::sqlite {

namespace {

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
  return "unknown";
}

}  // namespace

bool SqliteError::busy() const { return primary() == SQLITE_BUSY; }
bool SqliteError::locked() const { return primary() == SQLITE_LOCKED; }
bool SqliteError::constraint() const { return primary() == SQLITE_CONSTRAINT; }

SqliteError SqliteError::conversion_failure(int index, Type kind, std::string cause) {
  std::string message = fmt::format("Conversion error from type {} at index: {}, {}", type_name(kind), index, cause);
  return SqliteError{SQLITE_MISMATCH, std::move(message), ColumnConversion{index, kind, std::move(cause)}};
}

// ------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path, Options options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle (for its message) even when the open failed.
    SqliteError e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

SqliteError Connection::error(int code) const {
  // The message SQLite keeps belongs to the last call; without one, name the code.
  const char* message = db_ && sqlite3_errcode(db_) != SQLITE_OK ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return SqliteError{code, message};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text; prepare each statement instead.
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    rest = tail;
    if (!stmt) continue;  // only blanks or comments were left
    Statement s(stmt);
    if (auto r = s.run(); !r) return r;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  Statement s(stmt);
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement to prepare"});
  for (const char* p = tail; p < sql.data() + sql.size(); ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return std::unexpected(SqliteError{SQLITE_MISUSE, "more than one statement to prepare"});
  return s;
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

// -------------------------------------------------------------- Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteError Statement::error(int code) const { return SqliteError{code, sqlite3_errmsg(sqlite3_db_handle(stmt_))}; }

SqliteError Statement::mismatch(int index, std::string_view wanted) const {
  return SqliteError{SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, not {}", index, column_name(index),
                                                  type_name(column_type(index)), wanted)};
}

std::unexpected<SqliteError> Statement::out_of_range(int index) const {
  return std::unexpected(
      SqliteError{SQLITE_MISMATCH, fmt::format("parameter {} is above the signed 64-bit integer range", index)});
}

#define KIT_SQLITE_BIND(call)                               \
  do {                                                      \
    const int rc = (call);                                  \
    if (rc != SQLITE_OK) return std::unexpected(error(rc)); \
    return {};                                              \
  } while (0)

Result<void> Statement::bind(int index, std::int64_t value) {
  KIT_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) { KIT_SQLITE_BIND(sqlite3_bind_double(stmt_, index, value)); }
Result<void> Statement::bind(int index, std::string_view text) {
  KIT_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, const Blob& blob) {
  // An empty vector has no data pointer, which SQLite would bind as NULL.
  if (blob.empty()) KIT_SQLITE_BIND(sqlite3_bind_zeroblob(stmt_, index, 0));
  KIT_SQLITE_BIND(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, std::nullptr_t) { KIT_SQLITE_BIND(sqlite3_bind_null(stmt_, index)); }

#undef KIT_SQLITE_BIND

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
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

Result<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

Type Statement::column_type(int index) const { return static_cast<Type>(sqlite3_column_type(stmt_, index)); }

Result<std::int64_t> Statement::get_int(int index) const {
  if (column_type(index) != Type::integer) return std::unexpected(mismatch(index, "integer"));
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::get_real(int index) const {
  const Type t = column_type(index);
  if (t != Type::real && t != Type::integer) return std::unexpected(mismatch(index, "real"));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string_view> Statement::get_text_view(int index) const {
  if (column_type(index) != Type::text) return std::unexpected(mismatch(index, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<Blob> Statement::get_blob(int index) const {
  if (column_type(index) != Type::blob) return std::unexpected(mismatch(index, "blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return Blob(p, p + sqlite3_column_bytes(stmt_, index));
}

Value Statement::value(int index) const {
  switch (column_type(index)) {
    case Type::integer:
      return sqlite3_column_int64(stmt_, index);
    case Type::real:
      return sqlite3_column_double(stmt_, index);
    case Type::text: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
      if (kit::text::is_valid_utf8(bytes)) return std::string(bytes);
      return Blob(bytes.begin(), bytes.end());
    }
    case Type::blob: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      return Blob(p, p + sqlite3_column_bytes(stmt_, index));
    }
    case Type::null:
      break;
  }
  return std::monostate{};
}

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
  sqlite3_backup* b = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (!b) return std::unexpected(destination.error(sqlite3_extended_errcode(destination.handle())));
  return Backup(b, destination);
}

Backup::~Backup() {
  if (backup_) sqlite3_backup_finish(backup_);
}

Result<bool> Backup::step(int pages) {
  if (!backup_) return std::unexpected(SqliteError{SQLITE_MISUSE, "the backup has already finished"});
  const int rc = sqlite3_backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_OK) return false;
  return std::unexpected(SqliteError{rc, sqlite3_errstr(rc)});
}

Result<void> Backup::finish() {
  if (!backup_) return {};
  const int rc = sqlite3_backup_finish(std::exchange(backup_, nullptr));
  if (rc != SQLITE_OK) return std::unexpected(dest_->error(rc));
  return {};
}

// ---------------------------------------------------- transactions

Result<Transaction> Transaction::begin(Connection& db, Mode mode) {
  const char* sql = mode == Mode::immediate ? "BEGIN IMMEDIATE" : mode == Mode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto r = db.execute_batch(sql); !r) return std::unexpected(r.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

SqliteError finished() { return SqliteError{SQLITE_MISUSE, "the transaction or savepoint has already ended"}; }

Result<void> Transaction::commit() {
  Connection* db = std::exchange(db_, nullptr);
  if (!db) return std::unexpected(finished());
  auto r = db->execute_batch("COMMIT");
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
  auto released = db->execute_batch(fmt::format("RELEASE {}", savepoint_name));
  return r ? released : r;
}

}  // namespace kit::sqlite
