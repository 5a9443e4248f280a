// Whether one stored row still meets every current rule, and whether its
// references point at existing parents. Both judge one row at a time; the
// open-time validation fails on the first reason, the rebuild quarantines
// the row with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ilvo/models/recovery/tables.h"

namespace ilvo::models::recovery {

// Whether a value fits its column: text in "TEXT", an integer in "INTEGER",
// a finite real in "REAL", null in an optional column; never a blob.
bool value_fits_column(const RowValue& value, const ColumnInfo& column);

// The first failing rule's reason, or nothing. No side effects.
std::optional<std::string> validate_stored_row(const RowValues& row, const std::vector<ColumnInfo>& columns,
                                               std::string_view table);

// True when the row's parent exists in `db` (at most two queries).
Result<bool> row_references_resolve(kit::sqlite::Connection& db, std::string_view table, const RowValues& row);

// The same check over many rows of one connection: each query is prepared
// once and run again for every row.
class ReferenceResolver {
 public:
  // A database that does not change while the resolver lives (one read
  // transaction) lets each distinct parent value be asked once: thousands of
  // messages share a conversation. A database being filled must not.
  enum class Answers { ask_every_time, remember };
  explicit ReferenceResolver(kit::sqlite::Connection& db, Answers answers = Answers::ask_every_time)
      : db_(db), remember_(answers == Answers::remember) {}
  Result<bool> resolves(std::string_view table, const RowValues& row);
  // Whether a browser profile's `project_id` names a project row (text
  // only; anything else never does).
  Result<bool> project_resolves(const RowValue& project_id);

 private:
  struct Query {
    kit::sqlite::Statement statement;
    std::unordered_map<std::string, bool> text_answers;
    std::unordered_map<std::int64_t, bool> integer_answers;
  };
  kit::sqlite::Result<bool> ask(std::string_view sql, const RowValue& value);
  kit::sqlite::Result<bool> run(kit::sqlite::Statement& statement, const RowValue& value);
  kit::sqlite::Connection& db_;
  bool remember_;
  std::map<std::string, Query, std::less<>> queries_;
};

// "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)": an exact match.
kit::sqlite::Result<bool> project_exists(kit::sqlite::Connection& db, std::string_view project_id);

// One JSON value with only white space around it.
std::optional<kit::json::Value> parse_json_text(std::string_view text);

}  // namespace ilvo::models::recovery
