/*
 * Turns rows of the agent database into browser profile, session profile and proxy records. The
 * SQL texts fix the order of the result columns, and the row readers fetch nearly all of them by
 * position, so a column added or moved in a query must be matched by the indexes in its reader.
 * Small column readers check storage class, UTF-8, JSON and the stored formats. A row reader stops
 * at its first bad column, and the list readers step a prepared statement to its end, giving up
 * the whole list when one row fails.
 */
#include "ilvo/models/agent/profile_rows.h"

#include <sqlite3.h>

#include "kit/json/json.h"
#include "kit/text/quoted.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::models::agent {

// Read by position in read_browser_profile_row: profile.id is column 0, the JSON list of sessions
// is 27 and proxy_keepalive_enabled is 33. The LEFT JOIN keeps a profile that has no proxy, so the
// proxy columns (4 and 16 to 19) can be NULL. The outer EXISTS drops a profile whose sessions are
// all archived or that has none; its condition repeats the one inside the session list, and the
// two must stay alike or a profile could appear with an empty list.
const std::string_view browser_profile_query = R"sql(
SELECT profile.id, profile.session_id, profile.name, profile.proxy_id, proxy.name, profile.adblock_enabled,
       profile.image_blocking_mode, profile.image_size_limit_kb, profile.created_at, profile.explicit_group_id,
       profile.session_profile_name, profile.session_profile_data_id, profile.fingerprint_profile_json,
       profile.fingerprint_updated_at, profile.fingerprint_generation, profile.proxy_session_id, proxy.tls_json,
       proxy.locale, proxy.provider_json, proxy.detect_exit_locale, profile.default_model_json,
       profile.inactivity_timeout_seconds, profile.last_activity_at, profile.initial_viewport_preset,
       profile.http_rules_json, profile.storage_generation, profile.storage_id,
       (SELECT COALESCE(json_group_array(json_object('id', 'Session' || session.id,
                                                     'group_id', profile.explicit_group_id,
                                                     'created_at', session.created_at,
                                                     'name', session.name)), '[]')
          FROM (SELECT s.id, s.created_at, s.name FROM browser_sessions s
                 WHERE s.group_id = profile.id
                   AND NOT EXISTS (SELECT 1 FROM archived_sessions a WHERE a.session_id = s.id)
                 ORDER BY s.id) AS session),
       profile.asset_cache_profile_id, profile.asset_cache_json, profile.session_revision, profile.project_id,
       profile.source_profile_id, profile.proxy_keepalive_enabled
FROM browser_profiles AS profile
LEFT JOIN proxies AS proxy ON proxy.id = profile.proxy_id
WHERE EXISTS (SELECT 1 FROM browser_sessions s
               WHERE s.group_id = profile.id
                 AND NOT EXISTS (SELECT 1 FROM archived_sessions a WHERE a.session_id = s.id))
ORDER BY profile.id
)sql";

// Read by position in read_session_profile_row, from uuid at 0 to asset_cache_json at 16. NOCASE
// folds ASCII letters only, so "alpha" sorts before "Beta", while accented letters are still
// ordered by their bytes.
const std::string_view session_profile_query = R"sql(
SELECT profile.uuid, profile.name, profile.proxy_id, proxy.name, profile.adblock_enabled,
       profile.image_blocking_mode, profile.image_size_limit_kb, profile.includes_cookies,
       profile.includes_passwords, profile.fingerprint_profile_json, profile.created_at,
       profile.default_model_json, profile.setup_json, profile.starting_url, profile.viewport_preset,
       profile.http_rules_json, profile.asset_cache_json
FROM session_profiles AS profile
LEFT JOIN proxies AS proxy ON proxy.id = profile.proxy_id
ORDER BY profile.name COLLATE NOCASE
)sql";

// Has no ORDER BY, so the order of the rows is not defined and callers can't rely on it.
// read_proxy_row uses these positions, except for provider_json, which it finds by name.
const std::string_view proxy_query =
    "SELECT id, uuid, name, upstream_host, upstream_port, tls_json, provider_json, locale, detect_exit_locale "
    "FROM proxies";

namespace {

using kit::sqlite::SqliteError;
using namespace fingerprint;
using namespace proxy;
using kit::sqlite::Statement;
using kit::sqlite::Type;
// Row-level results carry a SqliteError; read_rows turns that into the Error of the plain Result
// returned to callers.
template <class T>
using RowResult = kit::sqlite::Result<T>;

// Reports a value that SQLite delivered but that did not decode. The index is the column's
// position in the query, so a reader must pass on the index it read from.
std::unexpected<SqliteError> conversion(int index, Type kind, std::string cause) {
  return std::unexpected(SqliteError::conversion_failure(index, kind, std::move(cause)));
}

// Column readers. Types are strict (kit::sqlite's mismatch error for a wrong
// storage class, NULL included); text must be UTF-8.
RowResult<std::int64_t> integer(const Statement& row, int i) { return row.get<std::int64_t>(i); }
// Unlike integer(), takes NULL as an empty value; another wrong storage class is still an error.
RowResult<std::optional<std::int64_t>> optional_integer(const Statement& row, int i) {
  return row.get<std::optional<std::int64_t>>(i);
}
// Any nonzero integer counts as true, so a stored 2 reads as true. NULL is an error here, not
// false.
RowResult<bool> boolean(const Statement& row, int i) {
  auto v = row.get<std::int64_t>(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}
// Tests for NULL first because boolean() refuses it. An empty result means the column held
// nothing, which is different from a stored 0.
RowResult<std::optional<bool>> optional_boolean(const Statement& row, int i) {
  if (row.column_type(i) == Type::null) return std::optional<bool>();
  auto v = boolean(row, i);
  if (!v) return std::unexpected(v.error());
  return std::optional<bool>(*v);
}
RowResult<std::string> text(const Statement& row, int i) {
  auto v = row.get<std::string>(i);
  // A mismatch error in v skips this check and is returned unchanged below.
  if (v && !kit::text::is_valid_utf8(*v)) return conversion(i, Type::text, "invalid UTF-8");
  return v;
}
RowResult<std::optional<std::string>> optional_text(const Statement& row, int i) {
  // Only NULL becomes an empty optional; an empty string comes back as a present, empty text.
  if (row.column_type(i) == Type::null) return std::optional<std::string>();
  auto v = text(row, i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// NULL is refused by text() before any parsing, so a nullable column needs optional_json_column
// instead.
template <class T>
RowResult<T> json_column(const Statement& row, int i) {
  auto t = text(row, i);
  if (!t) return std::unexpected(t.error());
  auto v = kit::json::from_text<T>(*t);
  if (!v) return conversion(i, Type::text, v.error().to_string());
  return std::move(*v);
}

// Only an SQL NULL gives an empty optional. A column holding the JSON text null goes through the
// parser like other text and does not count as absent here.
template <class T>
RowResult<std::optional<T>> optional_json_column(const Statement& row, int i) {
  if (row.column_type(i) == Type::null) return std::optional<T>();
  auto v = json_column<T>(row, i);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// A NULL column means no fingerprint, while text that does not parse fails the row. The parser's
// own message is kept as the cause of the conversion failure.
RowResult<std::optional<FingerprintProfile>> fingerprint_column(const Statement& row, int i) {
  auto t = optional_text(row, i);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<FingerprintProfile>();
  auto profile = parse_stored_fingerprint(**t);
  if (!profile) return conversion(i, Type::text, profile.error().render_for_stderr());
  return std::optional<FingerprintProfile>(std::move(*profile));
}

// Works in two stages: the text must first be JSON, then the parsed value must pass
// validate_http_rules. Since json_column refuses NULL, a row without stored rules fails before
// validation.
RowResult<std::vector<HttpRule>> read_http_rules_column(const Statement& row, int i) {
  auto value = json_column<kit::json::Value>(row, i);
  if (!value) return std::unexpected(value.error());
  auto rules = validate_http_rules(&*value);
  if (!rules) return conversion(i, Type::text, rules.error().render_for_stderr());
  return std::move(*rules);
}

// Gives an empty optional for NULL only, so the caller can tell a proxy without stored TLS
// settings from one whose settings do not parse.
RowResult<std::optional<ProxyTls>> read_proxy_tls_column(const Statement& row, int i) {
  auto t = optional_text(row, i);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<ProxyTls>();
  auto tls = parse_stored_proxy_tls(**t);
  if (!tls) return conversion(i, Type::text, tls.error().render_for_stderr());
  return std::optional<ProxyTls>(std::move(*tls));
}

RowResult<std::optional<std::string>> read_proxy_locale_column(const Statement& row, int i) {
  auto t = optional_text(row, i);
  // The tag is checked only when the read worked and the column was not NULL; a read error or an
  // empty value falls through to the return as it is.
  if (t && *t && !is_valid_locale_tag(**t)) return conversion(i, Type::text, "Invalid stored proxy locale");
  return t;
}

// Finds a column by its result name, so its position may change without breaking the reader. Only
// the column's side is lowered, so `name` must be given in lower case. The first match wins, and a
// missing column is an error, not an index of -1.
RowResult<int> column_named(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    const auto column = row.column_name(i);
    if (column.size() == name.size() && kit::text::to_ascii_lower(column) == name) return i;
  }
  return std::unexpected(SqliteError{SQLITE_MISMATCH, "Invalid column name: " + std::string(name)});
}

// Needs a column that is not NULL. A caller whose column may be NULL has to test for that first,
// as read_browser_profile_row does.
RowResult<ProxyProviderOptions> provider_options(const Statement& row, int i) {
  auto t = text(row, i);
  if (!t) return std::unexpected(t.error());
  auto options = parse_provider_options(*t);
  if (!options) return conversion(i, Type::text, options.error().to_string());
  return std::move(*options);
}

// Depends on the query naming a result column provider_json; an alias there would make each row
// fail.
RowResult<ProxyProviderOptions> read_provider_options_column(const Statement& row) {
  auto i = column_named(row, "provider_json");
  if (!i) return std::unexpected(i.error());
  return provider_options(row, *i);
}

// Matches the stored spelling exactly, including case, so "None" is refused like an unknown mode.
// A new mode must be added here before rows that hold it can be read.
RowResult<ImageBlockingMode> read_image_blocking_mode_column(const Statement& row, int i) {
  auto t = text(row, i);
  if (!t) return std::unexpected(t.error());
  if (*t == "none") return ImageBlockingMode::none;
  if (*t == "all") return ImageBlockingMode::all;
  if (*t == "over_limit") return ImageBlockingMode::over_limit;
  return conversion(i, Type::text, "Unsupported image blocking mode " + kit::text::quoted(*t));
}

// Reads one column into `out`, or returns its error from the caller.
#define ILVO_READ(out, expr)                           \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return std::unexpected(read_.error()); \
    out = std::move(*read_);                           \
  } while (false)

// Steps until the statement has no more rows. One failed step or one undecodable row discards the
// records gathered so far and returns an error, so a caller never gets a partial list. `failure`
// is put straight in front of the cause and must bring its own separator, as in "Could not read
// profile: ".
template <class Record, class Decode>
Result<std::vector<Record>> read_rows(Statement& query, std::string_view failure, Decode decode) {
  std::vector<Record> records;
  for (;;) {
    auto more = query.step();
    if (!more) return std::unexpected(Error::message(std::string(failure) + more.error().to_string()));
    if (!*more) return records;
    auto record = decode(query);
    if (!record) return std::unexpected(Error::message(std::string(failure) + record.error().to_string()));
    records.push_back(std::move(*record));
  }
}

}  // namespace

// The order of the reads decides which error is reported when several columns of a row are bad:
// the fingerprint is looked at first and created_at last. A half-filled record is dropped on
// return.
RowResult<BrowserProfileRecord> read_browser_profile_row(const Statement& row) {
  BrowserProfileRecord r;
  ILVO_READ(r.fingerprint_profile, fingerprint_column(row, 12));
  ILVO_READ(r.fingerprint_generation, integer(row, 14));
  // 0 is accepted and -1 fails the row, naming column 14.
  if (r.fingerprint_generation < 0) return conversion(14, Type::integer, "fingerprint generation cannot be negative");
  auto keepalive = column_named(row, "proxy_keepalive_enabled");
  if (!keepalive) return std::unexpected(keepalive.error());
  ILVO_READ(r.proxy_keepalive_enabled, boolean(row, *keepalive));
  ILVO_READ(r.project_id, text(row, 31));
  ILVO_READ(r.source_profile_id, optional_text(row, 32));
  ILVO_READ(r.inactivity_timeout_seconds, optional_integer(row, 21));
  ILVO_READ(r.last_activity_at, integer(row, 22));
  ILVO_READ(r.http_rules, read_http_rules_column(row, 24));
  ILVO_READ(r.storage_generation, integer(row, 25));
  ILVO_READ(r.session_revision, integer(row, 30));
  ILVO_READ(r.initial_viewport_preset, optional_text(row, 23));
  ILVO_READ(r.id, integer(row, 0));
  ILVO_READ(r.session_id, text(row, 1));
  ILVO_READ(r.storage_id, text(row, 26));
  // Decodes the array that the subquery builds with json_object, so the keys written there must
  // match what BrowserSessionRecord expects.
  ILVO_READ(r.sessions, json_column<std::vector<BrowserSessionRecord>>(row, 27));
  ILVO_READ(r.name, text(row, 2));
  ILVO_READ(r.explicit_group_id, optional_text(row, 9));
  ILVO_READ(r.default_model, optional_json_column<kit::json::Value>(row, 20));
  ILVO_READ(r.session_profile_name, text(row, 10));
  ILVO_READ(r.session_profile_data_id, optional_text(row, 11));
  ILVO_READ(r.asset_cache_profile_id, optional_text(row, 28));
  ILVO_READ(r.asset_cache, json_column<AssetCacheSettings>(row, 29));
  ILVO_READ(r.fingerprint_updated_at, optional_integer(row, 13));
  ILVO_READ(r.proxy_session_id, optional_text(row, 15));
  ILVO_READ(r.proxy_id, optional_integer(row, 3));
  ILVO_READ(r.proxy_name, optional_text(row, 4));
  ILVO_READ(r.proxy_locale, read_proxy_locale_column(row, 17));
  ILVO_READ(r.proxy_detect_exit_locale, optional_boolean(row, 19));
  // Without a joined proxy this column is NULL, which provider_options would refuse. The exit
  // country and the masque flag are derived from the options, so in that case they keep the
  // record's initial values.
  if (row.column_type(18) != Type::null) {
    ILVO_READ(r.proxy_provider, provider_options(row, 18));
    r.proxy_exit_country = exit_country_code(*r.proxy_provider);
    r.proxy_masque_enabled = oxylabs_masque_enabled(*r.proxy_provider);
  }
  ILVO_READ(r.proxy_tls, read_proxy_tls_column(row, 16));
  // Runs even without stored TLS settings, using a default ProxyTls, so the certificate list is
  // set on one path for both cases. A failure is charged to column 16, where the settings came
  // from.
  auto anchors = proxy_tls_ca_certificates(r.proxy_tls.value_or(ProxyTls{}));
  if (!anchors) return conversion(16, Type::text, anchors.error().render_for_stderr());
  r.proxy_ca_certificates = std::move(*anchors);
  ILVO_READ(r.adblock_enabled, boolean(row, 5));
  ILVO_READ(r.image_blocking_mode, read_image_blocking_mode_column(row, 6));
  ILVO_READ(r.image_size_limit_kb, integer(row, 7));
  ILVO_READ(r.created_at, integer(row, 8));
  return r;
}

// Positions follow session_profile_query. NULL is accepted for the proxy, model, setup, starting
// URL and viewport columns, and fails the row for the plain integer, boolean, text, HTTP rules and
// asset cache ones.
RowResult<SessionProfileRecord> read_session_profile_row(const Statement& row) {
  SessionProfileRecord r;
  ILVO_READ(r.fingerprint_profile, fingerprint_column(row, 9));
  ILVO_READ(r.uuid, text(row, 0));
  ILVO_READ(r.name, text(row, 1));
  ILVO_READ(r.proxy_id, optional_integer(row, 2));
  ILVO_READ(r.proxy_name, optional_text(row, 3));
  ILVO_READ(r.adblock_enabled, boolean(row, 4));
  ILVO_READ(r.image_blocking_mode, read_image_blocking_mode_column(row, 5));
  ILVO_READ(r.image_size_limit_kb, integer(row, 6));
  ILVO_READ(r.includes_cookies, boolean(row, 7));
  ILVO_READ(r.includes_passwords, boolean(row, 8));
  ILVO_READ(r.default_model, optional_json_column<kit::json::Value>(row, 11));
  ILVO_READ(r.setup, optional_json_column<kit::json::Value>(row, 12));
  ILVO_READ(r.starting_url, optional_text(row, 13));
  ILVO_READ(r.viewport_preset, optional_text(row, 14));
  ILVO_READ(r.http_rules, read_http_rules_column(row, 15));
  ILVO_READ(r.asset_cache, json_column<AssetCacheSettings>(row, 16));
  ILVO_READ(r.created_at, integer(row, 10));
  return r;
}

// Positions follow proxy_query. Unlike the joined proxy columns of a browser profile,
// provider_json and detect_exit_locale must not be NULL here.
RowResult<ProxyRecord> read_proxy_row(const Statement& row) {
  ProxyRecord r;
  std::int64_t port = 0;
  ILVO_READ(port, integer(row, 4));
  // The range is tested before the cast, which would otherwise wrap: 70000 would become 4464, a
  // port nobody stored. A value outside 0 to 65535 reads as 0 and does not fail the row.
  r.upstream_port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  ILVO_READ(r.id, integer(row, 0));
  ILVO_READ(r.uuid, text(row, 1));
  ILVO_READ(r.name, text(row, 2));
  ILVO_READ(r.upstream_host, text(row, 3));
  ILVO_READ(r.tls, read_proxy_tls_column(row, 5));
  ILVO_READ(r.provider, read_provider_options_column(row));
  ILVO_READ(r.locale, read_proxy_locale_column(row, 7));
  ILVO_READ(r.detect_exit_locale, boolean(row, 8));
  return r;
}

#undef ILVO_READ

// `query` must be prepared with the column layout of browser_profile_query, because the reader
// goes by index.
Result<std::vector<BrowserProfileRecord>> read_browser_profile_rows(Statement& query) {
  return read_rows<BrowserProfileRecord>(query, "Could not read browser profile: ", read_browser_profile_row);
}

// Same contract as above, with the column layout of session_profile_query.
Result<std::vector<SessionProfileRecord>> read_session_profile_rows(Statement& query) {
  return read_rows<SessionProfileRecord>(query, "Could not read profile: ", read_session_profile_row);
}

}  // namespace ilvo::models::agent
