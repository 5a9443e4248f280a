/*
 * Settles what row copying leaves behind in a rebuilt database. One part turns the names of
 * storage folders on disk back into numbers and lifts the browser_profiles counter to the highest
 * of them. The other works on the target once its tables are filled: it restores a lost workspace
 * row, then clears selections that point at sessions or conversations that did not survive, adding
 * an issue for each change. Both write straight to the database and hand failures back as recovery
 * errors.
 */
#include "ilvo/models/recovery/repair.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "ilvo/models/agent/sessions.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/text/base64.h"
#include "kit/text/utf8.h"

namespace ilvo::models::recovery {

namespace {

namespace fs = std::filesystem;
using kit::sqlite::Connection;

// Rewrites the URL-safe alphabet to the standard one and restores the padding, so the ordinary
// decoder can read it: "YQ" becomes "YQ==". Input that already has '+', '/' or '=' is refused, so
// it can't pass as the URL-safe form.
std::optional<std::string> decode_url_safe_unpadded(std::string_view text) {
  // A single leftover character carries only 6 bits, less than one byte, so no encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-')
      standard.push_back('+');
    else if (c == '_')
      standard.push_back('/');
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
    else
      standard.push_back(c);
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return kit::text::base64_decode(standard);
}

// Takes an optional sign and decimal digits, nothing else. The digit check runs before the '+' is
// removed, so "+-5" is refused instead of being read as -5; it also rejects empty text before
// text[0] is touched.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes no "+"; a "-" it reads itself.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number outside the 64-bit range sets ec and gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs a yes/no query; a result without a value counts as no.
Result<bool> ask(Connection& db, std::string_view sql) {
  auto r = db.query_one<std::int64_t>(sql);
  if (!r) return std::unexpected(recovery_error(r.error()));
  return r->value_or(0) != 0;
}

Result<void> run(Connection& db, std::string_view sql) {
  if (auto r = db.execute(sql); !r) return std::unexpected(recovery_error(r.error()));
  return {};
}

}  // namespace

// The name is "Tab-" followed by the encoded id, and the id is "Session" or "Group" followed by a
// number. "Tab-U2Vzc2lvbjEy" decodes to "Session12" and gives 12. A name that breaks the pattern
// at any stage gives no number, so unrelated folders are passed over.
std::optional<std::int64_t> storage_folder_number(std::string_view name) {
  if (!kit::text::is_valid_utf8(name) || !name.starts_with("Tab-")) return std::nullopt;
  auto decoded = decode_url_safe_unpadded(name.substr(4));
  if (!decoded || !kit::text::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view id = *decoded;
  if (id.starts_with("Session"))
    id.remove_prefix(7);
  else if (id.starts_with("Group"))
    id.remove_prefix(5);
  else
    return std::nullopt;
  return parse_signed(id);
}

// Keeps new profiles from being given a number whose folder is still on disk: with a highest
// folder number of 12, the counter ends at 12 or more and the next automatic id is at least 13. A
// missing folder means there is nothing to protect, so the counter is left alone.
Result<void> raise_profile_sequence(Connection& db, const fs::path& database_path) {
  const fs::path folder = database_path.parent_path() / "Chromium";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  const auto folder_error = [&] { return std::unexpected(Error::message(folder.string() + ": " + ec.message())); };
  if (ec) return folder_error();
  // Starting at 0 means negative numbers from folder names have no effect.
  std::int64_t highest = 0;
  // A failed increment sets ec and moves the iterator to the end, so the loop simply stops; the
  // check after it tells a failure from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = storage_folder_number(it->path().filename().native()); n && *n <= agent::largest_carried_number)
      highest = std::max(highest, *n);
  }
  if (ec) return folder_error();
  // SQLite puts no unique key on sqlite_sequence, so the existence test is what prevents a second
  // row for the table. The update that follows covers a row already there, and max() keeps it from
  // ever lowering the counter.
  if (auto r = db.execute("INSERT INTO sqlite_sequence (name, seq) SELECT 'browser_profiles', ?1 WHERE NOT EXISTS "
                          "(SELECT 1 FROM sqlite_sequence WHERE name = 'browser_profiles')",
                          highest);
      !r)
    return std::unexpected(recovery_error(r.error()));
  if (auto r = db.execute("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'browser_profiles'", highest); !r)
    return std::unexpected(recovery_error(r.error()));
  return {};
}

// Selections are compared byte for byte, as the workspace validation compares
// them: a selection differing only in letter case would fail it at every
// start.
Result<void> repair_workspace_metadata(Connection& target, Connection& source,
                                       const std::set<std::string>& source_tables, std::vector<RecoveryIssue>& issues) {
  // Tells a workspace row that was lost from one that never existed; only the first, or surviving
  // sessions, calls for a new row.
  bool source_had_row = false;
  if (source_tables.contains("workspace")) {
    // A workspace table the backup cannot read had its row, as far as
    // anyone can tell.
    auto r = source.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM workspace)");
    if (!r && !r.error().damaged()) return std::unexpected(recovery_error(r.error()));
    source_had_row = !r || r->value_or(0) != 0;
  }
  auto has_sessions = ask(target, "SELECT EXISTS(SELECT 1 FROM workspace_sessions)");
  if (!has_sessions) return std::unexpected(has_sessions.error());
  // Read before the insert below and not refreshed, so it keeps meaning "the row was carried over"
  // for the revision step at the end.
  auto has_row = ask(target, "SELECT EXISTS(SELECT 1 FROM workspace)");
  if (!has_row) return std::unexpected(has_row.error());

  if (!*has_row && (source_had_row || *has_sessions)) {
    if (auto r = run(target, "INSERT INTO workspace (id, revision, selected_session_id) VALUES (1, 1, NULL)"); !r)
      return r;
    issues.push_back(RecoveryIssue::for_record("workspace", 1, RecoveryIssue::Action::recreated_record,
                                               "Workspace metadata recreated; surviving chats preserved"));
  }
  // The session must exist and also have a position, since a row without one is not an open tab. A
  // row recreated just above has a NULL selection and passes.
  auto stale_selection = ask(target,
                             "SELECT EXISTS(SELECT 1 FROM workspace WHERE selected_session_id IS NOT NULL AND NOT "
                             "EXISTS(SELECT 1 FROM workspace_sessions WHERE session_id = "
                             "workspace.selected_session_id COLLATE BINARY AND position IS NOT NULL))");
  if (!stale_selection) return std::unexpected(stale_selection.error());
  if (*stale_selection) {
    if (auto r = run(target, "UPDATE workspace SET selected_session_id = NULL"); !r) return r;
    issues.push_back(RecoveryIssue::reset("workspace", 1, "selected_session_id",
                                          "Selected session was not recovered as an open tab"));
  }
  // The conversation must belong to the same session; a matching id under another session still
  // counts as lost.
  auto st = target.prepare(
      "SELECT session_id FROM workspace_sessions WHERE selected_conversation_id IS NOT NULL AND NOT EXISTS(SELECT 1 "
      "FROM chat_conversations WHERE id = workspace_sessions.selected_conversation_id COLLATE BINARY AND session_id "
      "= workspace_sessions.session_id COLLATE BINARY)");
  if (!st) return std::unexpected(recovery_error(st.error()));
  // The ids are collected first, so the updates don't change the table while the query is still
  // stepping through it.
  std::vector<std::string> sessions;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) break;
    auto id = st->get<std::string>(0);
    if (!id) return std::unexpected(recovery_error(id.error()));
    sessions.push_back(std::move(*id));
  }
  for (const auto& id : sessions) {
    if (auto r =
            target.execute("UPDATE workspace_sessions SET selected_conversation_id = NULL WHERE session_id = ?1", id);
        !r)
      return std::unexpected(recovery_error(r.error()));
    issues.push_back(RecoveryIssue::reset("workspace_sessions", id, "selected_conversation_id",
                                          "Selected conversation was not recovered"));
  }
  // The list is the caller's, so issues from the earlier table copies count too. The revision
  // rises by one however many there are, say from 7 to 8; a recreated row stays at 1.
  if (*has_row && !issues.empty())
    if (auto r = run(target, "UPDATE workspace SET revision = revision + 1"); !r) return r;
  return {};
}

}  // namespace ilvo::models::recovery
