// A thin RAII layer over SQLite's C API: a connection, prepared statements
// with typed binds and typed reads, transactions and savepoints.
//
// Every failure is an `SqliteError` with SQLite's extended result code and
// its message. Reads are strict: a column is read only as the type it holds
// (an integer is not text, text is not an integer; a real may be read from an
// integer), and a mismatch is an error with the code SQLITE_MISMATCH, never a
// silent conversion.
//
// A connection belongs to one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace kit::sqlite {

// The storage class of a column value.
enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

// A column whose stored value could not become what its reader wanted: the
// column's index, the kind of the stored value and why.
struct ColumnConversion {
  int index = 0;
  Type kind = Type::null;
  std::string cause;
  friend bool operator==(const ColumnConversion&, const ColumnConversion&) = default;
};

struct SqliteError {
  int code = 0;                                // extended result code; `primary()` gives the SQLITE_* family
  std::string message;                         // SQLite's words, or ours for a type mismatch
  std::optional<ColumnConversion> conversion;  // set for a column conversion failure

  // A conversion failure of column `index` (code SQLITE_MISMATCH); its
  // message names the three parts.
  static SqliteError conversion_failure(int index, Type kind, std::string cause);

  int primary() const { return code & 0xff; }
  bool busy() const;    // SQLITE_BUSY: the database is locked by another connection
  bool locked() const;  // SQLITE_LOCKED: a table is locked by this process
  // SQLITE_CONSTRAINT: a UNIQUE, NOT NULL, CHECK, PRIMARY KEY or FOREIGN KEY
  // rule refused the change.
  bool constraint() const;
  // SQLITE_CORRUPT or SQLITE_NOTADB: pages of the file do not read as a
  // database (a damaged page, or a file that is not SQLite at all).
  bool damaged() const;
  std::string to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, SqliteError>;

using Blob = std::vector<std::uint8_t>;

// A column value by its storage class, as stored: NULL, INTEGER, REAL, TEXT
// (valid UTF-8 only) or BLOB. TEXT holding other bytes comes as a Blob, so a
// caller never sees text that is not UTF-8.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Statement;

class Connection {
 public:
  struct Options {
    bool read_only = false;
    bool create = true;     // create the file when missing (read-write only)
    bool uri = false;       // accept "file:" URI names
    bool no_mutex = false;  // no per-connection mutex: the caller keeps it on one thread
  };

  static Result<Connection> open(const std::string& path, Options options);
  static Result<Connection> open(const std::string& path) { return open(path, Options{}); }

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in turn; rows are discarded.
  Result<void> execute_batch(std::string_view sql);
  // Prepares one statement (text after it is an error).
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds `args` to ?1.., and steps to the end; gives the number of
  // rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args);
  // Prepares, binds, and reads column 0 of the first row as T; nullopt when
  // there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_one(std::string_view sql, const A&... args);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Whether the last connection to close a file in WAL mode checkpoints its
  // log into it and deletes the log (SQLite's default: on).
  Result<void> set_checkpoint_on_close(bool on);
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // The path of the main database file; empty for an in-memory or temporary database.
  std::string file_name() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection opened.
  std::int64_t total_changes() const;

  // The error SQLite holds for this connection now, with `code`.
  SqliteError error(int code) const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (from 1).
  Result<void> bind(int index, std::int64_t value);
  // Other integers (bool as 0 or 1); an unsigned value above the signed
  // 64-bit range is refused with SQLITE_MISMATCH.
  template <std::integral T>
  requires(!std::is_same_v<T, std::int64_t>) Result<void> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return out_of_range(index);
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const Blob& blob);
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, const Value& value);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int index = 0;
    Result<void> r;
    (void)((r = bind(++index, args), r.has_value()) && ...);
    return r;
  }

  // Runs to the next row: true when a row is ready, false at the end.
  Result<bool> step();
  // Steps to the end, discarding rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings are kept.
  Result<void> reset();

  // The number of parameters (?N) the statement takes.
  int parameter_count() const;
  int column_count() const;
  std::string column_name(int index) const;
  Type column_type(int index) const;

  // Column `index` (from 0) of the current row, strictly typed: T is
  // std::int64_t, double, std::string, Blob, or std::optional of one of them
  // (NULL reads as nullopt). std::string_view reads text without a copy; it
  // holds until the statement steps, resets or is destroyed.
  template <class T>
  Result<T> get(int index) const;
  // Column `index` by its storage class (see Value); never a mismatch.
  Value value(int index) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqliteError error(int code) const;
  SqliteError mismatch(int index, std::string_view wanted) const;
  std::unexpected<SqliteError> out_of_range(int index) const;
  Result<std::int64_t> get_int(int index) const;
  Result<double> get_real(int index) const;
  Result<std::string_view> get_text_view(int index) const;
  Result<Blob> get_blob(int index) const;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> Statement::get(int index) const {
  if constexpr (is_optional<T>::value) {
    if (column_type(index) == Type::null) return T();
    auto inner = get<typename T::value_type>(index);
    if (!inner) return std::unexpected(inner.error());
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return get_int(index);
  } else if constexpr (std::is_same_v<T, double>) {
    return get_real(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto text = get_text_view(index);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return get_text_view(index);
  } else {
    static_assert(std::is_same_v<T, Blob>,
                  "columns read as std::int64_t, double, std::string, std::string_view, Blob or optionals");
    return get_blob(index);
  }
}

template <class... A>
Result<std::int64_t> Connection::execute(std::string_view sql, const A&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return changes();
}

template <class T, class... A>
Result<std::optional<T>> Connection::query_one(std::string_view sql, const A&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  auto value = stmt->get<T>(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// SQLite's online backup from `source`'s main database into
// `destination`'s, finished (released) when dropped.
//
//   auto copy = Backup::begin(destination, source);
//   while (!*copy->step(100)) {}   // true once every page is copied
class Backup {
 public:
  static Result<Backup> begin(Connection& destination, Connection& source);

  Backup(Backup&& other) noexcept : backup_(std::exchange(other.backup_, nullptr)), dest_(other.dest_) {}
  Backup& operator=(Backup&&) = delete;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup();

  // Copies up to `pages` pages (-1: all): true when the copy is complete,
  // false when pages remain. SQLITE_BUSY and SQLITE_LOCKED come as errors.
  Result<bool> step(int pages);
  // Releases the backup; gives the error of the copy, if any.
  Result<void> finish();

 private:
  Backup(sqlite3_backup* backup, Connection& dest) : backup_(backup), dest_(&dest) {}
  sqlite3_backup* backup_ = nullptr;
  Connection* dest_ = nullptr;
};

// A transaction that rolls back when dropped unfinished.
class Transaction {
 public:
  enum class Mode { deferred, immediate, exclusive };

  static Result<Transaction> begin(Connection& db, Mode mode = Mode::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. When it fails, or leaves the connection inside a transaction,
  // the transaction is rolled back (errors of that rollback are ignored)
  // and the commit's error returned.
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_ = nullptr;  // null once finished
};

// A savepoint (nestable, inside or outside a transaction) that rolls back to
// where it began and is released when dropped unfinished.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& db);

  Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the changes made since the savepoint began.
  Result<void> release();
  // Undoes them and ends the savepoint.
  Result<void> rollback();

 private:
  explicit Savepoint(Connection& db) : db_(&db) {}
  Connection* db_ = nullptr;  // null once finished
};

}  // namespace kit::sqlite
