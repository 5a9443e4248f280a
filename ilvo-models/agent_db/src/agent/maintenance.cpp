/*
 * Keeps one session profile named Default available, trims the request log by age and by count,
 * and stores and loads profile rows. ensure_default_profile decides in C++ from the loaded
 * profiles and then writes through SQL, so both halves have to compare names in the same way.
 * prune_request_log is pure SQL, with its two limits passed in as parameters. Each of these two
 * works inside one transaction, while the save and load functions open none and so can be called
 * within it. SQLite errors leave here as Error values with a fixed text in front.
 */
#include "ilvo/models/agent/maintenance.h"

#include <algorithm>
#include <array>

#include "ilvo/models/clock.h"
#include "ilvo/models/fingerprint/builtin.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "kit/uuid/uuid.h"
#include "migration_support.h"

namespace ilvo::models::agent {

namespace {

using fingerprint::builtin_fingerprint_json;
using fingerprint::builtin_fingerprint_profile;
using kit::sqlite::Connection;

// Folds ASCII letters only, as SQLite's NOCASE collation does, so this test and the COLLATE NOCASE
// statements below agree on which names are equal. Strings of different length are unequal without
// any folding.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && kit::text::to_ascii_lower(a) == kit::text::to_ascii_lower(b);
}

// The arguments fill ?1, ?2 and so on by position, so their order must follow the numbering in the
// statement.
template <class... A>
Result<void> run(Connection& db, std::string_view sql, std::string_view failure, const A&... args) {
  if (auto r = db.execute(sql, args...); !r) return std::unexpected(prefixed(failure, r.error()));
  return {};
}

// The caller passes the time, which makes created_at predictable, but the uuid is new on each
// call. The asset cache starts disabled yet still carries a size.
SessionProfileRecord default_profile(std::chrono::system_clock::time_point now) {
  SessionProfileRecord p;
  p.uuid = kit::uuid::new_v4().to_string();
  p.name = "Default";
  p.adblock_enabled = true;
  p.image_blocking_mode = ImageBlockingMode::none;
  p.image_size_limit_kb = 100;
  p.fingerprint_profile = builtin_fingerprint_profile();
  p.created_at = static_cast<std::int64_t>(unix_time_seconds(now));
  p.asset_cache = AssetCacheSettings{false, default_asset_cache_bytes};
  return p;
}

// Only a failure to prepare gets the prefix here; an error from `read` is passed on as it is.
template <class Record, class Read>
Result<std::vector<Record>> load(Connection& db, std::string_view sql, std::string_view failure, Read read) {
  auto query = db.prepare(sql);
  if (!query) return std::unexpected(prefixed(failure, query.error()));
  return read(*query);
}

}  // namespace

Result<void> ensure_default_profile(Connection& db) {
  return ensure_default_profile(db, std::chrono::system_clock::now());
}

// Both maintenance transactions read before they write. They begin
// IMMEDIATE: a deferred one that another connection overtakes between its
// read and its first write fails at once in WAL mode instead of waiting out
// the busy timeout.
Result<void> ensure_default_profile(Connection& db, std::chrono::system_clock::time_point now) {
  return in_immediate_transaction(
      db, "Could not begin Default profile setup: ", "Could not save Default profile: ", [&]() -> Result<void> {
        // Loaded inside the transaction, so no other connection can add a Default profile between
        // this look and the insert below.
        auto profiles = load_session_profiles(db);
        if (!profiles) return std::unexpected(profiles.error());
        auto named = [&](std::string_view name) {
          return std::find_if(profiles->begin(), profiles->end(),
                              [&](const auto& p) { return equals_ascii_nocase(p.name, name); });
        };
        // A profile spelled "default" counts as found. This block is then skipped and only the two
        // normalizing updates run.
        if (named("Default") == profiles->end()) {
          // Renaming by uuid keeps the settings of an existing 'Ilvo' profile. A new profile is
          // saved only when neither name is present.
          if (auto older = named("Ilvo"); older != profiles->end()) {
            if (auto r = run(db, "UPDATE session_profiles SET name = 'Default' WHERE uuid = ?1",
                             "Could not rename Ilvo profile: ", older->uuid);
                !r)
              return r;
          } else if (auto r = save_session_profile(db, default_profile(now)); !r) {
            return r;
          }
          // Reached only when Default was just renamed or created. With a Default already present,
          // a group labelled 'Custom' keeps its label.
          if (auto r = run(db,
                           "UPDATE browser_profiles SET session_profile_name = 'Default' "
                           "WHERE session_profile_name COLLATE NOCASE IN ('Ilvo', 'Custom')",
                           "Could not update Default group labels: ");
              !r)
            return r;
        }
        // Runs on each call, so a label such as 'DEFAULT' becomes 'Default' even when the profile
        // was there all along.
        if (auto r = run(db,
                         "UPDATE browser_profiles SET session_profile_name = 'Default' "
                         "WHERE session_profile_name = 'Default' COLLATE NOCASE",
                         "Could not normalize Default group labels: ");
            !r)
          return r;
        return run(db, "UPDATE session_profiles SET name = 'Default' WHERE name = 'Default' COLLATE NOCASE",
                   "Could not normalize Default profile name: ");
      });
}

Result<void> prune_request_log(Connection& db) { return prune_request_log(db, std::chrono::system_clock::now()); }

Result<void> prune_request_log(Connection& db, std::chrono::system_clock::time_point now) {
  const auto seconds = static_cast<std::int64_t>(unix_time_seconds(now));
  // The cutoff stays at zero or above: with a maximum age of 100 seconds and a clock at 40, it is
  // 0 and not -60. A request that started exactly at the cutoff is kept, because the statements
  // use a strict comparison.
  const std::int64_t cutoff = std::max<std::int64_t>(0, seconds - request_log_max_age_seconds);
  struct Step {
    std::string_view sql;
    std::string_view failure;
    // Chooses what ?1 receives: the maximum number of requests when true, the cutoff time when
    // false.
    bool by_count;
  };
  // Events go before their requests, because they are found through the request rows; the other
  // way round they would stay behind with no request. Age comes before count, so the count applies
  // to what is left. LIMIT -1 means no limit and OFFSET skips the newest rows: with a maximum of 3
  // and ids 1 to 5, ids 5, 4 and 3 are skipped and 2 and 1 are deleted.
  static constexpr std::array<Step, 4> steps{{
      {"DELETE FROM events WHERE request_id IN (SELECT id FROM requests WHERE started_at < ?1)",
       "Could not expire request events: ", false},
      {"DELETE FROM requests WHERE started_at < ?1", "Could not expire requests: ", false},
      {"DELETE FROM events WHERE request_id IN (SELECT id FROM requests ORDER BY id DESC LIMIT -1 OFFSET ?1)",
       "Could not roll over request events: ", true},
      {"DELETE FROM requests WHERE id IN (SELECT id FROM requests ORDER BY id DESC LIMIT -1 OFFSET ?1)",
       "Could not roll over requests: ", true},
  }};
  return in_immediate_transaction(
      db, "Could not start Ilvo log maintenance: ", "Could not commit Ilvo log maintenance: ", [&]() -> Result<void> {
        for (const auto& step : steps)
          if (auto r = run(db, step.sql, step.failure, step.by_count ? request_log_max_requests : cutoff); !r) return r;
        return {};
      });
}

// A plain INSERT with no conflict clause, so it adds a profile and does not update one.
Result<void> save_session_profile(Connection& db, const SessionProfileRecord& p) {
  constexpr std::string_view insert = R"sql(
INSERT INTO session_profiles (uuid, name, proxy_id, adblock_enabled, image_blocking_mode, image_size_limit_kb,
                              includes_cookies, includes_passwords, fingerprint_profile_json, created_at,
                              default_model_json, setup_json, starting_url, viewport_preset, http_rules_json,
                              asset_cache_json)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
)sql";
  // An absent value stays an empty optional and does not become the JSON text "null".
  auto json_text = [](const std::optional<kit::json::Value>& v) {
    return v ? std::optional<std::string>(kit::json::to_compact(*v)) : std::nullopt;
  };
  const auto fingerprint = p.fingerprint_profile
                               ? std::optional<std::string>(builtin_fingerprint_json(*p.fingerprint_profile))
                               : std::nullopt;
  // These sixteen arguments must stay in the order of the column list above; a new column needs a
  // name, a placeholder and an argument at the same position.
  return run(db, insert, "Could not save profile: ", p.uuid, p.name, p.proxy_id, p.adblock_enabled,
             std::string(image_blocking_mode_name(p.image_blocking_mode)), p.image_size_limit_kb, p.includes_cookies,
             p.includes_passwords, fingerprint, p.created_at, json_text(p.default_model), json_text(p.setup),
             p.starting_url, p.viewport_preset, write_http_rules(p.http_rules), write_asset_cache(p.asset_cache));
}

Result<std::vector<SessionProfileRecord>> load_session_profiles(Connection& db) {
  return load<SessionProfileRecord>(db, session_profile_query, "Could not load profiles: ", read_session_profile_rows);
}

Result<std::vector<BrowserProfileRecord>> load_browser_profiles(Connection& db) {
  return load<BrowserProfileRecord>(db, browser_profile_query,
                                    "Could not load browser profiles: ", read_browser_profile_rows);
}

}  // namespace ilvo::models::agent
