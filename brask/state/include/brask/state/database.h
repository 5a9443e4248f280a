// The one opener of the small SQLite state files of the Brask library.
//
// `Database::open` hands out a connection only after it has
//   - created the parent folders and the file (mode 0600, also forced on an
//     existing file and, afterwards, on its -wal and -shm sidecars);
//   - switched the file to write-ahead logging, retrying while another
//     connection holds the file locked, up to a deadline;
//   - set busy timeout, foreign keys on, synchronous NORMAL, autocheckpoint
//     1000 pages and a 64 MiB journal size limit;
//   - inside one BEGIN IMMEDIATE transaction: brought the schema forward with
//     the migrations not yet run (counted in PRAGMA user_version), then proved
//     that the file holds exactly the required tables with at least their
//     required columns, has no dangling foreign key and passes quick_check.
// A failure anywhere rolls the transaction back, so a refused or failed file
// keeps its version, tables and rows; nothing is repaired or deleted.
// Migration is forward only: a file newer than the build is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/sqlite/sqlite.h"

namespace brask_state {

struct StateError {
  enum class Kind : std::uint8_t {
    io,           // folder or file could not be created, opened or made private
    open,         // SQLite could not open the file
    sqlite,       // any other SQLite failure (a busy file past its waits included)
    wal,          // the journal mode could not be made WAL
    newer,        // user_version above the migrations this build knows
    unversioned,  // user_version 0 over existing tables
    tables,       // the table set differs from the required one
    columns,      // a required column is missing
    references,   // foreign_key_check reported a row
    integrity,    // quick_check did not answer "ok"
  };
  Kind kind = Kind::sqlite;
  std::string table;                               // the table that lacks columns (columns)
  std::string io_detail;                           // "<path>: <system message>" (io)
  std::optional<kit::sqlite::SqliteError> sqlite;  // the SQLite error (open, sqlite)

  // The fixed message of the kind; for io and sqlite, the error itself.
  std::string message() const;
  // The message, then ": " and the cause when there is one (open).
  std::string to_string() const;
};

template <class T>
using StateResult = std::expected<T, StateError>;

// A table the file must hold, with columns it must have (more are allowed).
struct TableSpec {
  std::string name;
  std::vector<std::string> columns;
};

// The opener's waits. Production uses these values; tests shorten them.
struct OpenSettings {
  std::chrono::milliseconds wal_deadline{5000};  // retrying the WAL switch on a locked file
  std::chrono::milliseconds wal_retry{10};       // pause between those tries
  std::chrono::milliseconds busy_timeout{5000};  // SQLite's own wait for locks afterwards
};

class Database {
 public:
  // `migrations[k-1]` is the batch that brings the file to version k; the
  // number of migrations is the newest version this build knows.
  static StateResult<Database> open(const std::filesystem::path& path, std::span<const std::string_view> migrations,
                                    std::span<const TableSpec> tables, const OpenSettings& settings = {});

  kit::sqlite::Connection& connection() { return db_; }
  // Hands the connection over; the Database is empty afterwards.
  kit::sqlite::Connection release() && { return std::move(db_); }

 private:
  explicit Database(kit::sqlite::Connection db) : db_(std::move(db)) {}
  kit::sqlite::Connection db_;
};

}  // namespace brask_state
