/*
 * Rewrites one row saved under an older schema version so that it carries newer columns, working
 * on a map from column name to value. upgrade_legacy_row repairs the group identity first and then
 * runs the steps of the row's table, where each `v <= N` test picks the source versions that still
 * need a change. A step returns an empty optional on success or the reason for refusing the row.
 * Edits happen in place and are not rolled back, so a refused row may be half changed.
 * clear_invalid_optional_metadata then nulls bad minor values, and validate_imported_row judges
 * the result.
 */
#include "ilvo/models/recovery/row_upgrade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ilvo/models/agent/settings.h"
#include "ilvo/models/clock.h"
#include "ilvo/models/fingerprint/builtin.h"
#include "ilvo/models/fingerprint/profile.h"
#include "ilvo/models/identifiers.h"
#include "ilvo/models/proxy/legacy.h"
#include "ilvo/models/proxy/provider_options.h"
#include "ilvo/models/recovery/row_validation.h"
#include "ilvo/models/workspace/validate.h"
#include "kit/json/writer.h"
#include "kit/text/replace.h"

namespace ilvo::models::recovery {

namespace {

using kit::json::Value;
using Reason = std::optional<std::string>;

constexpr std::string_view system_tls = R"({"mode":"system"})";
constexpr std::string_view default_asset_cache = R"({"is_enabled":false,"maximum_size_bytes":536870912})";

// Values this upgrade adds go in only where the row has no such key.
void add(RowValues& row, std::string_view column, RowValue value) {
  // try_emplace keeps an existing key even when it holds null, where `replace` would overwrite it.
  row.try_emplace(std::string(column), std::move(value));
}
void replace(RowValues& row, std::string_view column, RowValue value) {
  row.insert_or_assign(std::string(column), std::move(value));
}
// Gives null both for a missing column and for a value that is not text. The pointer leads into
// the row, so copy the text before replacing that same column, as upgrade_group_identity does with
// `old`.
const std::string* text_of(const RowValues& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : std::get_if<std::string>(&it->second);
}

std::string_view group_column(std::string_view table) {
  if (table == "workspace") return "selected_session_id";
  if (table == "browser_profiles" || table == "workspace_sessions" || table == "chat_conversations")
    return "session_id";
  return {};
}

// Older versions wrote group ids in other forms, or session ids in their
// place; the browser storage of such a profile stays under its old name.
Reason upgrade_group_identity(RowValues& row, std::string_view table) {
  // Text that parse_group_number reads as 3 becomes "Group3"; failing that, a session number of 7
  // becomes "Group7". Other text refuses the row, while a missing or non-text id is left for
  // validation to judge.
  const std::string_view column = group_column(table);
  if (column.empty()) return {};
  const std::string* text = text_of(row, column);
  if (!text) return {};
  const std::string old = *text;
  const bool profile = table == "browser_profiles";
  if (auto n = parse_group_number(old)) {
    replace(row, column, fmt::format("Group{}", *n));
    if (profile) add(row, "storage_id", old);
    return {};
  }
  // Unlike the branch above, this overwrites a storage_id the row already has. It also runs before
  // the identity check, so a refused row carries the change too.
  if (profile) replace(row, "storage_id", old);
  auto session = parse_session_number(old);
  if (!normalize_session_id(old) || !session) return "Invalid historical group identity";
  replace(row, column, fmt::format("Group{}", *session));
  return {};
}

// The maximum is refused before the addition because signed overflow is undefined in C++. A null
// or missing generation is an error as well, so the column must be filled before this runs.
Reason bump_generation(RowValues& row, std::int64_t now_seconds) {
  auto it = row.find("fingerprint_generation");
  const auto* generation = it == row.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  if (!generation) return "Invalid fingerprint generation";
  if (*generation == std::numeric_limits<std::int64_t>::max()) return "Fingerprint generation overflow";
  replace(row, "fingerprint_generation", *generation + 1);
  replace(row, "fingerprint_updated_at", now_seconds);
  return {};
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Profiles of Chrome 151 move to the built-in browser version.
Reason upgrade_chrome_version(RowValues& row, bool profile, std::int64_t now_seconds) {
  const std::string* text = text_of(row, "fingerprint_profile_json");
  if (!text) return {};
  auto parsed = parse_json_text(*text);
  if (!parsed) return "Invalid fingerprint JSON";
  const Value* version = parsed->find("browser_version");
  const std::string old_version = version && version->is_string() ? version->as_string() : "";
  // The parts are views into old_version, which must outlive them. A missing version becomes empty
  // text, splits into one empty part and so fails the count of four.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = old_version.find('.', start);
    parts.push_back(std::string_view(old_version).substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != "151" || !is_digits(parts[1]) || !is_digits(parts[2]) || !is_digits(parts[3]))
    return {};
  Value* agent = parsed->as_object().find("user_agent");
  if (!agent || !agent->is_string()) return "Invalid fingerprint user agent";
  const std::string new_version = fingerprint::builtin_fingerprint_profile().browser_version;
  const std::string needle = "Chrome/" + old_version;
  std::string user_agent = agent->as_string();
  if (user_agent.find(needle) == std::string::npos) return "Fingerprint browser version does not match user agent";
  kit::text::replace_all(user_agent, needle, "Chrome/" + new_version);
  parsed->as_object().insert_or_assign("user_agent", user_agent);
  parsed->as_object().insert_or_assign("browser_version", new_version);
  if (!fingerprint::validate_fingerprint_value(*parsed)) return "Invalid migrated fingerprint";
  replace(row, "fingerprint_profile_json", kit::json::to_compact(*parsed));
  return profile ? bump_generation(row, now_seconds) : Reason();
}

// Profiles that follow the engine take its current Chrome identity.
Reason follow_engine(RowValues& row, bool profile, std::int64_t now_seconds) {
  // A false result from fingerprint_chrome_identity leaves the stored text untouched. A browser
  // profile of version 6 or below can go through both upgrade_chrome_version and this step, so its
  // generation may rise by two, say from 4 to 6.
  const std::string* text = text_of(row, "fingerprint_profile_json");
  if (!text) return {};
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return "Invalid fingerprint settings";
  if (!fingerprint::fingerprint_chrome_identity(parsed->as_object())) return {};
  if (!fingerprint::validate_fingerprint_value(*parsed)) return "Invalid migrated Chrome identity";
  replace(row, "fingerprint_profile_json", kit::json::to_compact(*parsed));
  return profile ? bump_generation(row, now_seconds) : Reason();
}

// The proxy options of the flat legacy columns (up to version 12).
Reason rebuild_provider_options(RowValues& row, std::int64_t version) {
  auto it = row.find("oxylabs_enabled");
  const auto* enabled = it == row.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  if (!enabled || (*enabled != 0 && *enabled != 1)) return "Invalid Oxylabs enable setting";
  proxy::BrightDataOptions bright_data;
  // Below version 9 the Bright Data options keep their defaults and no column is asked for; from 9
  // to 12 a missing bright_data_json refuses the row.
  if (version >= 9) {
    auto text = required_text_field(row, "bright_data_json");
    if (!text) return text.error();
    auto parsed = proxy::parse_bright_data_options(*text);
    if (!parsed) return "Invalid Bright Data settings";
    bright_data = *parsed;
  }
  auto parameter = optional_text_field(row, "oxylabs_location_parameter");
  if (!parameter) return parameter.error();
  auto value = optional_text_field(row, "oxylabs_location_value");
  if (!value) return value.error();
  proxy::OxylabsOptions oxylabs;
  oxylabs.enabled = *enabled == 1;
  if (*parameter) oxylabs.targeting.location_parameter = std::string(**parameter);
  if (*value) oxylabs.targeting.location_value = std::string(**value);
  auto chosen = proxy::choose_provider_options(oxylabs, bright_data);
  if (!chosen) return "Invalid or conflicting provider settings";
  replace(row, "provider_json", proxy::write_provider_options(*chosen));
  return {};
}

// What the upgrade of every version up to 51 does to a Webshare Proxy
// Server: no country routing (set to null, as json_set writes it).
void clear_proxy_server_country(RowValues& row) {
  // A mismatch, unreadable JSON included, leaves the row as it is and reports nothing; proxy_rules
  // in the validation refuses bad settings.
  const std::string* text = text_of(row, "provider_json");
  auto options = text ? parse_json_text(*text) : std::nullopt;
  Value* targeting = options && options->is_object() ? options->as_object().find("targeting") : nullptr;
  const Value* mode = options ? options->find("mode") : nullptr;
  const Value* product = targeting ? targeting->find("product") : nullptr;
  if (!mode || *mode != Value("webshare") || !product || *product != Value("proxy_server") || !targeting->is_object())
    return;
  targeting->as_object().insert_or_assign("country", Value());
  replace(row, "provider_json", kit::json::to_compact(*options));
}

// The move to explicit groups (version 46) keeps only the notification
// rules of a profile's HTTP rules, as the column pass does.
void keep_notification_rules(RowValues& row) {
  // The order of the kept rules is preserved, and a rule without an action is dropped. Text that
  // is not a JSON array stays in place for check_http_rules to judge.
  const std::string* text = text_of(row, "http_rules_json");
  auto rules = text ? parse_json_text(*text) : std::nullopt;
  if (!rules || !rules->is_array()) return;
  kit::json::Array kept;
  for (const Value& rule : rules->as_array())
    if (const Value* action = rule.find("action"); action && *action == Value("notification")) kept.push_back(rule);
  replace(row, "http_rules_json", kit::json::to_compact(Value(std::move(kept))));
}

// A version 10 row gains detect_exit_locale 0 and a null locale, gets no tls_json, and has
// provider_json rebuilt from the flat columns. Rows up to version 12 return before the country
// step, as their options are built from Oxylabs and Bright Data alone.
Reason upgrade_proxy(RowValues& row, std::int64_t v) {
  if (v <= 15) add(row, "detect_exit_locale", std::int64_t{0});
  if (v <= 7) add(row, "tls_json", std::string(system_tls));
  if (v <= 11) add(row, "locale", std::monostate{});
  if (v <= 12) return rebuild_provider_options(row, v);
  if (v <= 51) clear_proxy_server_country(row);
  return {};
}

// Order matters: proxy_session_id has to be settled before the session state is built from it, and
// follow_engine comes last so that it reads the fingerprint as upgrade_chrome_version left it.
Reason upgrade_browser_profile(RowValues& row, std::int64_t v, std::int64_t now) {
  if (v <= 47) {
    add(row, "project_id", std::string("ProjectDefault"));
    add(row, "source_profile_id", std::monostate{});
    if (v <= 21) {
      add(row, "inactivity_timeout_seconds", std::monostate{});
      add(row, "last_activity_at", std::int64_t{0});
      if (v == 3) {
        add(row, "fingerprint_profile_json", std::monostate{});
        add(row, "fingerprint_updated_at", std::monostate{});
        add(row, "fingerprint_generation", std::int64_t{0});
      }
      if (v <= 12) {
        if (v >= 6) {
          auto it = row.find("oxylabs_session_id");
          if (it == row.end()) return "Missing proxy session identity";
          replace(row, "proxy_session_id", it->second);
        } else {
          add(row, "proxy_session_id", std::monostate{});
        }
      }
    }
  }
  if (v <= 19) add(row, "default_model_json", std::monostate{});
  if (v <= 33) add(row, "initial_viewport_preset", std::monostate{});
  if (v <= 6)
    if (auto r = upgrade_chrome_version(row, true, now)) return r;
  if (v <= 36) {
    // A version 8 row with oxylabs_session_id "abc" has proxy_session_id "abc" by now, so its
    // state names session "abc" with both times 0. Those times are not known, which is why the
    // state carries an invalid_reason.
    const std::string* session = text_of(row, "proxy_session_id");
    if (session) {
      kit::json::Object state;
      state.insert_or_assign("session_id", *session);
      state.insert_or_assign("started_at", 0);
      state.insert_or_assign("last_activity_at", 0);
      state.insert_or_assign("invalid_reason", "unknown_session_lifetime");
      add(row, "proxy_session_state_json", kit::json::to_compact(Value(std::move(state))));
    } else {
      add(row, "proxy_session_state_json", std::monostate{});
    }
  }
  if (v <= 41) {
    add(row, "asset_cache_profile_id", std::monostate{});
    add(row, "asset_cache_json", std::string(default_asset_cache));
  }
  if (v <= 45) add(row, "explicit_group_id", std::monostate{});
  if (v <= 42) add(row, "session_revision", std::int64_t{0});
  if (v <= 35) add(row, "storage_generation", std::int64_t{0});
  // Up to version 37 the old rotation rules are dropped without conversion and the new list starts
  // empty. Versions 38 to 45 are filtered instead, and from 46 on the rules stay untouched.
  if (v <= 37) {
    row.erase("http_rotation_rules_json");
    add(row, "http_rules_json", std::string("[]"));
  } else if (v <= 45) {
    keep_notification_rules(row);
  }
  if (v <= 32) return follow_engine(row, true, now);
  return {};
}

// The thresholds belong to this table: asset_cache_json is added up to version 40 here but up to
// 41 for browser profiles. Passing false to the fingerprint steps skips the generation bump, so
// `now` has no effect on these rows.
Reason upgrade_session_profile(RowValues& row, std::int64_t v, std::int64_t now) {
  if (v <= 19) add(row, "default_model_json", std::monostate{});
  if (v <= 22) add(row, "setup_json", std::monostate{});
  if (v <= 33) add(row, "viewport_preset", std::monostate{});
  if (v <= 25) add(row, "starting_url", std::monostate{});
  if (v <= 4)
    add(row, "fingerprint_profile_json",
        fingerprint::builtin_fingerprint_json(fingerprint::builtin_fingerprint_profile()));
  if (v <= 6)
    if (auto r = upgrade_chrome_version(row, false, now)) return r;
  if (v <= 46) add(row, "color", std::string("#5B7196"));
  if (v <= 40) add(row, "asset_cache_json", std::string(default_asset_cache));
  if (v <= 37) {
    row.erase("http_rotation_rules_json");
    add(row, "http_rules_json", std::string("[]"));
  } else if (v <= 45) {
    keep_notification_rules(row);
  }
  if (v <= 32) return follow_engine(row, false, now);
  return {};
}

// A bad value in one of these columns costs the value, not the row. Listing a name helps only
// where its column accepts null, since null in a required column is still refused later.
constexpr std::string_view optional_metadata[] = {"error",
                                                  "bytesize",
                                                  "final_url",
                                                  "output_path",
                                                  "completed_at",
                                                  "last_opened_at",
                                                  "explicit_group_id",
                                                  "scroll_message_id",
                                                  "selected_session_id",
                                                  "fingerprint_updated_at",
                                                  "selected_conversation_id"};

// The saved tabs as the tab-session migration will leave them.
Reason preview_saved_tabs(RowValues& copy) {
  // Tabs are renumbered by position from 1: ids "a" and "b" with "b" selected become Session1 and
  // Session2, with Session2 selected. A selection that matches no tab ends as null.
  const std::string* text = text_of(copy, "page_tabs_json");
  if (!text) return {};
  auto document = parse_json_text(*text);
  if (!document) return "Invalid saved tabs";
  auto* object = document->if_object();
  if (!object) return {};
  const Value* old = object->find("selectedPageTabID");
  const std::optional<std::string> old_selection =
      old && old->is_string() ? std::optional<std::string>(old->as_string()) : std::nullopt;
  std::optional<std::string> selection;
  if (auto* tabs = object->find("pageTabs"); tabs && tabs->is_array()) {
    std::size_t k = 0;
    for (Value& tab : tabs->as_array()) {
      ++k;
      const Value* id = tab.find("id");
      const std::string* id_text = id ? id->if_string() : nullptr;
      // With no old selection, a tab without a text id counts as the match. The loop runs on after
      // a match, so the last one wins, and the comparison must come before the id is overwritten
      // below.
      if ((!old_selection && !id_text) || (old_selection && id_text && *id_text == *old_selection))
        selection = fmt::format("Session{}", k);
      auto* fields = tab.if_object();
      if (!fields) return "Invalid saved tab";
      fields->erase_ordered("sessionNumber");
      fields->insert_or_assign("id", fmt::format("Session{}", k));
    }
  }
  object->insert_or_assign("selectedPageTabID", selection ? Value(*selection) : Value());
  replace(copy, "page_tabs_json", kit::json::to_compact(*document));
  return {};
}

}  // namespace

// Reads the clock anew for each row; the overload below lets a caller give many rows the same
// timestamp.
std::optional<std::string> upgrade_legacy_row(RowValues& row, std::string_view table, std::int64_t source_version) {
  const auto now = static_cast<std::int64_t>(unix_time_seconds(std::chrono::system_clock::now()));
  return upgrade_legacy_row(row, table, source_version, now);
}

std::optional<std::string> upgrade_legacy_row(RowValues& row, std::string_view table, std::int64_t v,
                                              std::int64_t now_seconds) {
  if (table == "browser_profiles" && v <= 49) add(row, "proxy_keepalive_enabled", std::int64_t{0});
  if (v <= 39)
    if (auto r = upgrade_group_identity(row, table)) return r;
  if (table == "workspace") {
    if (v <= 46) add(row, "projects_json", std::string("{}"));
    if (v <= 17) add(row, "global_chat_json", std::string("{}"));
  } else if (table == "workspace_sessions") {
    if (v <= 31) add(row, "page_tabs_json", std::string("{}"));
    if (v <= 16) add(row, "last_opened_at", std::monostate{});
  } else if (table == "proxies") {
    return upgrade_proxy(row, v);
  } else if (table == "browser_profiles") {
    return upgrade_browser_profile(row, v, now_seconds);
  } else if (table == "session_profiles") {
    return upgrade_session_profile(row, v, now_seconds);
  }
  return {};
}

// The UUID test comes first because a malformed id is still text and would pass the type test in
// the loop. Once nulled, it fits a nullable column and is not recorded twice.
void clear_invalid_optional_metadata(RowValues& row, const std::vector<ColumnInfo>& columns,
                                     std::vector<std::string>& cleared) {
  if (const std::string* scroll = text_of(row, "scroll_message_id"); scroll && !workspace::is_uuid_text(*scroll)) {
    replace(row, "scroll_message_id", std::monostate{});
    cleared.emplace_back("scroll_message_id");
  }
  for (const auto& c : columns) {
    if (std::find(std::begin(optional_metadata), std::end(optional_metadata), c.name) == std::end(optional_metadata))
      continue;
    auto it = row.find(c.name);
    // A missing key counts as cleared too: it is inserted as null and its name is recorded.
    if (it != row.end() && value_fits_column(it->second, c)) continue;
    replace(row, c.name, std::monostate{});
    cleared.push_back(c.name);
  }
}

// The preview works on a copy, so the caller's row keeps its old tab ids for the migration that
// renumbers them.
std::optional<std::string> validate_imported_row(const RowValues& row, const std::vector<ColumnInfo>& columns,
                                                 std::string_view table, std::int64_t source_version) {
  if (table == "workspace_sessions" && source_version <= 39) {
    RowValues copy = row;
    if (auto r = preview_saved_tabs(copy)) return r;
    return validate_stored_row(copy, columns, table);
  }
  return validate_stored_row(row, columns, table);
}

}  // namespace ilvo::models::recovery
