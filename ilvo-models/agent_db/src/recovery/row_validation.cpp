/*
 * Decides whether a row may be kept, in two separate stages. validate_stored_row looks at the row
 * alone: column types first, then identity, flags, settings shared between tables, and the rules
 * of its own table, stopping at the first failure and returning its reason. Workspace tables leave
 * that path after the type check and go to their own checker. ReferenceResolver then asks the
 * database whether the parents a row points to exist, reusing prepared statements and, if told to,
 * earlier answers. The first stage reports an empty optional for success; the second returns true
 * or false, or a database error.
 */
#include "ilvo/models/recovery/row_validation.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brask/config/connection.h"
#include "ilvo/models/agent/profile_setup.h"
#include "ilvo/models/agent/projects.h"
#include "ilvo/models/agent/settings.h"
#include "ilvo/models/fingerprint/profile.h"
#include "ilvo/models/identifiers.h"
#include "ilvo/models/proxy/legacy.h"
#include "ilvo/models/proxy/provider_options.h"
#include "ilvo/models/proxy/tls.h"
#include "ilvo/models/workspace/validate.h"
#include "kit/json/json.h"
#include "kit/json/reader.h"
#include "kit/text/unicode.h"

namespace ilvo::models::recovery {

namespace {

using kit::json::Value;
using Reason = std::optional<std::string>;

const RowValue* find(const RowValues& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &it->second;
}
// Null, a missing column and a value of another type look the same to the caller. Checks written
// as `v && ...` therefore let null pass as "not set", while those written as `!v || ...` demand a
// value. This relies on validate_stored_row having compared the column types beforehand.
const std::int64_t* find_int(const RowValues& row, std::string_view column) {
  const RowValue* v = find(row, column);
  return v ? std::get_if<std::int64_t>(v) : nullptr;
}
const std::string* find_text(const RowValues& row, std::string_view column) {
  const RowValue* v = find(row, column);
  return v ? std::get_if<std::string>(v) : nullptr;
}

}  // namespace

// The case numbers are positions in the RowValue variant: null, integer, real, text. Reordering
// its alternatives would change the meaning here without a compile error in each case. Nothing is
// converted, so the integer 5 does not fit a REAL column, and NaN or infinity fits no column.
bool value_fits_column(const RowValue& v, const ColumnInfo& c) {
  switch (v.index()) {
    case 0:
      return !c.required;
    case 1:
      return c.declared_type == "INTEGER";
    case 2:
      return c.declared_type == "REAL" && std::isfinite(std::get<double>(v));
    case 3:
      return c.declared_type == "TEXT";
    default:
      return false;
  }
}

namespace {

bool positive_id(const RowValues& row) {
  const auto* id = find_int(row, "id");
  return id && *id > 0;
}

bool is_absolute_path(const Value* v) { return v && v->is_string() && v->as_string().starts_with('/'); }

// Runs `check` on the required text column, or gives "Invalid or missing {}".
template <class F>
Reason with_required_text(const RowValues& row, std::string_view column, F&& check) {
  auto text = required_text_field(row, column);
  if (!text) return text.error();
  return check(*text);
}

Reason check_http_rules(const RowValues& row) {
  return with_required_text(row, "http_rules_json", [](std::string_view text) -> Reason {
    auto v = parse_json_text(text);
    if (!v || !agent::validate_http_rules(&*v)) return "Invalid HTTP rules";
    return {};
  });
}

Reason check_asset_cache(const RowValues& row) {
  return with_required_text(row, "asset_cache_json", [](std::string_view text) -> Reason {
    // Two steps, because JSON of the right shape can still hold a size out of range: from_text
    // fills the struct and validate_asset_cache judges the size together with the switch.
    auto s = kit::json::from_text<agent::AssetCacheSettings>(text);
    if (!s || !agent::validate_asset_cache(s->maximum_size_bytes, s->is_enabled)) return "Invalid asset cache settings";
    return {};
  });
}

// Tables with a key of another kind return early; those that reach the end need a positive integer
// `id`. Browser and session profiles have their JSON settings checked on the way and still fall
// through to that id test. model_locations is let through because model_location_rules checks its
// model_id.
Reason identity(const RowValues& row, std::string_view table) {
  if (table == "providers")
    return with_required_text(row, "id", [](std::string_view id) -> Reason {
      if (!workspace::is_uuid_text(id)) return "Invalid provider identity";
      return {};
    });
  if (table == "provider_migrations")
    return with_required_text(row, "id", [](std::string_view id) -> Reason {
      // The limit of 200 counts bytes, not characters, and an id of blanks alone is refused.
      if (id.size() > 200 || kit::text::trim(id).empty()) return "Invalid Models migration identity";
      return {};
    });
  if (table == "projects")
    return with_required_text(row, "id", [](std::string_view id) -> Reason {
      if (!agent::validate_project_id(id)) return "Invalid Project ID";
      return {};
    });
  if (table == "archived_sessions") {
    const auto* session = find_int(row, "session_id");
    const auto* at = find_int(row, "archived_at");
    if (!session || *session < 1 || !at || *at < 0) return "Invalid archive identity or timestamp";
    return with_required_text(row, "page_json", [](std::string_view text) -> Reason {
      auto v = parse_json_text(text);
      if (!v || !v->is_object()) return "Invalid archived page state";
      return {};
    });
  }
  if (table == "browser_profiles" || table == "session_profiles") {
    if (auto r = check_http_rules(row)) return r;
    if (auto r = check_asset_cache(row)) return r;
  }
  if (table == "model_locations") return {};
  if (!positive_id(row)) return "Invalid record identity";
  return {};
}

// A table without one of these columns passes, but a column that is present must hold 0 or 1. Null
// is refused here, unlike in shared_settings.
Reason flags(const RowValues& row) {
  for (std::string_view column : {"adblock_enabled", "includes_cookies", "includes_passwords", "detect_exit_locale"}) {
    const RowValue* v = find(row, column);
    if (!v) continue;
    const auto* i = std::get_if<std::int64_t>(v);
    if (!i || (*i != 0 && *i != 1)) return fmt::format("Invalid {}", column);
  }
  return {};
}

// Runs for each table outside the workspace group and finds its work by column name, so a new
// column that reuses one of these names is held to the same rule. Null means "not set" and passes.
// The lifetime goes from 1 to the largest unsigned 32-bit number; the image limit goes from 0 to
// 1048576 KB, which is 1 GiB.
Reason shared_settings(const RowValues& row) {
  if (const auto* v = find_int(row, "inactivity_timeout_seconds"); v && (*v < 1 || *v > 4294967295LL))
    return "Invalid session lifetime";
  if (const auto* v = find_int(row, "fingerprint_generation"); v && *v < 0) return "Invalid fingerprint generation";
  if (const auto* v = find_int(row, "image_size_limit_kb"); v && (*v < 0 || *v > 1048576))
    return "Invalid image size limit";
  if (const auto* v = find_text(row, "image_blocking_mode"); v && !agent::parse_image_blocking_mode(*v))
    return "Invalid image blocking mode";
  if (const auto* v = find_text(row, "fingerprint_profile_json"); v && !fingerprint::parse_stored_fingerprint(*v))
    return "Invalid fingerprint settings";
  if (const auto* v = find_text(row, "setup_json")) {
    auto parsed = parse_json_text(*v);
    if (!parsed) return "Invalid Profile setup JSON";
    if (!agent::validate_profile_setup(&*parsed)) return "Invalid Profile setup";
  }
  if (const auto* v = find_text(row, "default_model_json")) {
    auto parsed = parse_json_text(*v);
    if (!parsed) return "Invalid default model JSON";
    if (!agent::parse_default_model(&*parsed)) return "Invalid default model settings";
  }
  // `viewport_preset` wins whenever the key exists, whatever it holds.
  const RowValue* preset = find(row, "viewport_preset");
  if (!preset) preset = find(row, "initial_viewport_preset");
  if (const auto* text = preset ? std::get_if<std::string>(preset) : nullptr) {
    // The column holds plain text, not JSON, so it is wrapped in a JSON string for a parser that
    // takes a JSON value.
    const Value value(*text);
    if (!agent::parse_viewport_preset(&value)) return "Invalid session viewport preset";
  }
  if (const auto* v = find_text(row, "starting_url")) {
    const Value value(*v);
    if (!agent::parse_starting_url(&value)) return "Invalid profile starting URL";
  }
  return {};
}

// Writes the options back in the old flat form and folds them again: a
// combination the old columns could not express is refused.
bool provider_options_consistent(const proxy::ProxyProviderOptions& options) {
  // The enabled flag comes from the kind of options held, while the Oxylabs and Bright Data fields
  // are filled in whatever the kind; webshare is null if there are no such options. The key names
  // have to match those that provider_options_from_legacy_fields reads.
  const auto oxylabs = proxy::oxylabs_options(options);
  kit::json::Object flat;
  auto optional_text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  flat.insert_or_assign("oxylabs_enabled", std::holds_alternative<proxy::OxylabsMode>(options));
  flat.insert_or_assign("oxylabs_masque_enabled", oxylabs.targeting.masque_enabled);
  flat.insert_or_assign("oxylabs_isp_ip_count", static_cast<unsigned>(oxylabs.targeting.isp_ip_count));
  flat.insert_or_assign("oxylabs_isp_page_limit", static_cast<unsigned>(oxylabs.targeting.isp_page_limit));
  flat.insert_or_assign("oxylabs_location_parameter", optional_text(oxylabs.targeting.location_parameter));
  flat.insert_or_assign("oxylabs_location_value", optional_text(oxylabs.targeting.location_value));
  flat.insert_or_assign("bright_data", proxy::bright_data_options_to_json_value(proxy::bright_data_options(options)));
  auto webshare = proxy::webshare_options(options);
  flat.insert_or_assign("webshare", webshare ? proxy::webshare_options_to_json_value(*webshare) : Value());
  return proxy::provider_options_from_legacy_fields(flat, std::nullopt).has_value();
}

// The range test on the port has to come before the endpoint check at the end, which narrows it to
// 16 bits: 65536 would turn into 0 there. The same first test guarantees that `host` is not null
// when it is dereferenced later.
Reason proxy_rules(const RowValues& row) {
  const auto* port = find_int(row, "upstream_port");
  const auto* host = find_text(row, "upstream_host");
  if (!port || *port < 1 || *port > 65535 || !host || kit::text::trim(*host).empty()) return "Invalid proxy endpoint";
  if (auto r = with_required_text(row, "name", [](std::string_view name) -> Reason {
        if (!agent::validate_proxy_alias(name)) return "Invalid proxy alias";
        return {};
      }))
    return r;
  if (auto r = with_required_text(row, "tls_json", [](std::string_view text) -> Reason {
        auto tls = proxy::parse_stored_proxy_tls(text);
        if (!tls) return "Invalid proxy TLS settings";
        // The profile loader turns a custom bundle into trust anchors and
        // fails the whole validation on a bad one; judged here, the row
        // alone is left behind.
        if (std::holds_alternative<ilvo::client::CustomTls>(*tls) && !proxy::proxy_tls_ca_certificates(*tls))
          return "Invalid proxy TLS settings";
        return {};
      }))
    return r;
  auto provider_text = required_text_field(row, "provider_json");
  if (!provider_text) return provider_text.error();
  auto options = proxy::parse_provider_options(*provider_text);
  if (!options) return "Invalid provider settings";
  if (!provider_options_consistent(*options)) return "Invalid provider targeting";
  if (!proxy::check_upstream_endpoint(*options, *host, static_cast<std::uint16_t>(*port)))
    return "Invalid ISP port range";
  // A null locale passes; only text has to be a valid tag.
  if (const auto* locale = find_text(row, "locale"); locale && !fingerprint::is_valid_locale_tag(*locale))
    return "Invalid proxy locale";
  return {};
}

Reason project_rules(const RowValues& row) {
  if (auto r = with_required_text(row, "name", [](std::string_view name) -> Reason {
        if (!agent::validate_project_name(Value(name))) return "Invalid Project name";
        return {};
      }))
    return r;
  if (const auto* model = find_text(row, "model_json")) {
    auto v = parse_json_text(*model);
    if (!v || !agent::parse_project_model(&*v)) return "Invalid Project model";
  }
  return {};
}

// The payload may carry just the five listed keys, so one extra key such as "region" refuses the
// row instead of being dropped. Its id must equal the id column byte for byte, which makes a
// difference in letter case a mismatch. Only then is the payload read as a Connection and its
// settings validated.
Reason provider_rules(const RowValues& row) {
  auto payload = required_text_field(row, "payload");
  if (!payload) return payload.error();
  auto v = parse_json_text(*payload);
  if (!v || !v->is_object()) return "Invalid provider metadata";
  for (const auto& [key, _] : v->as_object())
    if (key != "id" && key != "name" && key != "provider" && key != "baseUrl" && key != "modelId")
      return "Unsupported provider metadata field";
  auto id = required_text_field(row, "id");
  if (!id) return id.error();
  const Value* payload_id = v->find("id");
  if (!payload_id || !payload_id->is_string() || payload_id->as_string() != *id || !workspace::is_uuid_text(*id))
    return "Invalid provider identity";
  auto connection = kit::json::from_value<brask::config::Connection>(*v);
  if (!connection) return "Invalid provider metadata";
  if (!connection->validate()) return "Invalid provider configuration";
  return {};
}

// The id may take 1 to 512 bytes and the directory must be an absolute path. Whether that
// directory exists on disk is not looked at.
Reason model_location_rules(const RowValues& row) {
  const auto* id = find_text(row, "model_id");
  if (!id || id->empty() || id->size() > 512) return "Invalid model identity";
  const auto* directory = find_text(row, "directory");
  if (!directory || !directory->starts_with('/')) return "Invalid model download location";
  return {};
}

// The session_id column must hold a group id here, which is the form upgrade_group_identity
// writes, such as "Group3". storage_generation must be present, while a null
// fingerprint_generation passes in shared_settings.
Reason browser_profile_rules(const RowValues& row) {
  if (auto r = with_required_text(row, "project_id", [](std::string_view id) -> Reason {
        if (!agent::validate_project_id(id)) return "Invalid Project ID";
        return {};
      }))
    return r;
  if (const auto* g = find_int(row, "storage_generation"); !g || *g < 0) return "Invalid browser storage generation";
  if (auto r = with_required_text(row, "session_id", [](std::string_view id) -> Reason {
        if (!normalize_group_id(id)) return "Invalid group identity";
        return {};
      }))
    return r;
  return with_required_text(row, "name", [](std::string_view name) -> Reason {
    if (!agent::validate_browser_profile_name(name)) return "Invalid session name";
    return {};
  });
}

Reason recovery_report_rules(const RowValues& row) {
  auto text = required_text_field(row, "report_json");
  if (!text) return text.error();
  auto v = parse_json_text(*text);
  const Value* issues = v ? v->find("issues") : nullptr;
  const Value* retained = v ? v->find("retained") : nullptr;
  const Value* profiles = retained ? retained->find("browser_profiles") : nullptr;
  const auto* count = profiles ? profiles->if_number() : nullptr;
  // `issues` is null when the text did not parse, so testing it first keeps `v` from being
  // dereferenced while empty. The profile count must be unsigned and still fit a signed 64-bit
  // integer.
  if (!issues || !issues->is_array() || !is_absolute_path(v->find("backup_path")) ||
      !is_absolute_path(v->find("report_path")) || !retained->is_object() || !count || !count->is_u64() ||
      count->u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return "Invalid recovery report";
  return {};
}

// The payload must be an object with connectionIds as its single key, mapping UUID text to UUID
// text. An empty mapping, {"connectionIds":{}}, passes.
Reason provider_migration_rules(const RowValues& row) {
  auto text = required_text_field(row, "payload");
  if (!text) return text.error();
  auto v = parse_json_text(*text);
  if (!v) return "Invalid Models migration";
  const auto* object = v->if_object();
  if (!object || object->size() != 1 || !object->contains("connectionIds")) return "Invalid Models migration";
  const auto* ids = object->find("connectionIds")->if_object();
  if (!ids) return "Invalid Models identity mapping";
  for (const auto& [from, to] : *ids)
    if (!workspace::is_uuid_text(from) || !to.is_string() || !workspace::is_uuid_text(to.as_string()))
      return "Invalid Models identity mapping";
  return {};
}

// A table without a branch, such as browser_sessions, has no rules beyond identity, flags and
// shared settings, and passes.
Reason table_rules(const RowValues& row, std::string_view table) {
  if (table == "events")
    return with_required_text(row, "payload_json", [](std::string_view text) -> Reason {
      if (!parse_json_text(text)) return "Invalid event JSON";
      return {};
    });
  if (table == "proxies") return proxy_rules(row);
  if (table == "projects") return project_rules(row);
  if (table == "providers") return provider_rules(row);
  if (table == "model_locations") return model_location_rules(row);
  if (table == "browser_profiles") return browser_profile_rules(row);
  if (table == "session_profiles")
    return with_required_text(row, "name", [](std::string_view name) -> Reason {
      if (!agent::validate_profile_name(name)) return "Invalid profile name";
      return {};
    });
  if (table == "recovery_reports") return recovery_report_rules(row);
  if (table == "provider_migrations") return provider_migration_rules(row);
  return {};
}

bool is_workspace_table(std::string_view table) {
  return table == "workspace" || table == "workspace_sessions" || table == "chat_conversations" ||
         table == "chat_messages";
}

// A query that yields no row or a null counts as "not there"; only a database failure becomes an
// error.
kit::sqlite::Result<bool> exists(kit::sqlite::Connection& db, const std::string& sql, const auto& value) {
  auto r = db.query_one<std::int64_t>(sql, value);
  if (!r) return std::unexpected(r.error());
  return r->value_or(0) != 0;
}

// `text` decides two things at once: the type the reference value must have and which form of
// query reference_queries builds for it.
struct Reference {
  std::string_view table, column, parent, parent_column;
  bool text;
};
// Each table appears once, and resolves() returns at its first match, so a second entry for the
// same table would be ignored. That is why the project of a browser profile is checked separately
// there. Parents can be children themselves: chat_conversations points to workspace_sessions,
// which points to browser_profiles, so parent rows must be in the database before their children
// are asked about.
constexpr Reference references[] = {
    {"events", "request_id", "requests", "id", false},
    {"session_profiles", "proxy_id", "proxies", "id", false},
    {"browser_profiles", "proxy_id", "proxies", "id", false},
    {"browser_sessions", "group_id", "browser_profiles", "id", false},
    {"archived_sessions", "session_id", "browser_sessions", "id", false},
    {"chat_messages", "conversation_id", "chat_conversations", "id", true},
    {"workspace_sessions", "session_id", "browser_profiles", "session_id", true},
    {"chat_conversations", "session_id", "workspace_sessions", "session_id", true},
};

// The parent lookup of each entry of `references`, in the same order.
const std::vector<std::string>& reference_queries() {
  // Built once, on first use. Text parents are compared without regard to ASCII letter case, so
  // "group3" finds "Group3". The integer form searches by `id` and does not use parent_column,
  // which fits the present entries; an integer reference to another column would need a new form.
  static const std::vector<std::string> queries = [] {
    std::vector<std::string> out;
    for (const auto& ref : references)
      out.push_back(ref.text
                        ? fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?1 COLLATE NOCASE)",
                                      quote_identifier(ref.parent), quote_identifier(ref.parent_column))
                        : fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id = ?1)", quote_identifier(ref.parent)));
    return out;
  }();
  return queries;
}

}  // namespace

// Valid JSON need not be an object: the text "[]" succeeds here too, so callers test the kind of
// value themselves. The parser's error details are dropped.
std::optional<kit::json::Value> parse_json_text(std::string_view text) {
  Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) return std::nullopt;
  return v;
}

// Project ids are compared exactly, with no NOCASE as in the text references.
// ReferenceResolver::project_resolves uses the same SQL, so a change to the comparison has to be
// made in both.
kit::sqlite::Result<bool> project_exists(kit::sqlite::Connection& db, std::string_view project_id) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id);
}

// The type pass has to come first, since later checks read a null pointer from find_int or
// find_text as "not set" and would let a wrongly typed value through. It walks the columns and not
// the row, so a row key without a matching column is not reported.
std::optional<std::string> validate_stored_row(const RowValues& row, const std::vector<ColumnInfo>& columns,
                                               std::string_view table) {
  for (const auto& c : columns) {
    const RowValue* v = find(row, c.name);
    if (!v) return fmt::format("Missing {}", c.name);
    if (!value_fits_column(*v, c)) return fmt::format("Invalid {} type", c.name);
  }
  if (is_workspace_table(table)) return workspace::check_workspace_row(row, table);
  if (auto r = identity(row, table)) return r;
  if (auto r = flags(row)) return r;
  if (auto r = shared_settings(row)) return r;
  return table_rules(row, table);
}

// The resolver lives for this one call, so its statements are prepared again each time; for many
// rows, keep one ReferenceResolver instead.
Result<bool> row_references_resolve(kit::sqlite::Connection& db, std::string_view table, const RowValues& row) {
  return ReferenceResolver(db).resolves(table, row);
}

// Statements are stored under their SQL text and prepared on first use. With `remember_` set, each
// answer is kept per value, "not found" included, so a parent added later is not noticed; the
// parent tables must not change while such a resolver is in use. Without it, each call queries
// again.
kit::sqlite::Result<bool> ReferenceResolver::ask(std::string_view sql, const RowValue& value) {
  auto it = queries_.find(sql);
  if (it == queries_.end()) {
    auto st = db_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    it = queries_.emplace(std::string(sql), Query{std::move(*st), {}, {}}).first;
  }
  auto& query = it->second;
  if (!remember_) return run(query.statement, value);
  auto remembered = [&](auto& answers, const auto& key) -> kit::sqlite::Result<bool> {
    if (auto known = answers.find(key); known != answers.end()) return known->second;
    auto found = run(query.statement, value);
    // Only real answers are kept, so a lookup that failed is tried again next time.
    if (found) answers.emplace(key, *found);
    return found;
  };
  if (const auto* text = std::get_if<std::string>(&value)) return remembered(query.text_answers, *text);
  // std::get throws if the value is neither text nor an integer; project_resolves and resolves()
  // both check the type before calling.
  return remembered(query.integer_answers, std::get<std::int64_t>(value));
}

kit::sqlite::Result<bool> ReferenceResolver::run(kit::sqlite::Statement& st, const RowValue& value) {
  // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
  // first, in case an earlier call ended in an error midway.
  if (auto r = st.reset(); !r) return std::unexpected(r.error());
  auto bound = std::holds_alternative<std::string>(value) ? st.bind(1, std::get<std::string>(value))
                                                          : st.bind(1, std::get<std::int64_t>(value));
  if (!bound) return std::unexpected(bound.error());
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  const bool found = *row && st.get<std::int64_t>(0).value_or(0) != 0;
  // The result is read before this second reset, which ends the row. Without the reset the cached
  // statement would stay active and keep its read open between calls.
  if (auto r = st.reset(); !r) return std::unexpected(r.error());
  return found;
}

// A project id that is null or not text counts as unresolved, not as an error.
Result<bool> ReferenceResolver::project_resolves(const RowValue& project_id) {
  if (!std::holds_alternative<std::string>(project_id)) return false;
  auto found = ask("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id);
  if (!found) return std::unexpected(recovery_error(found.error()));
  return *found;
}

Result<bool> ReferenceResolver::resolves(std::string_view table, const RowValues& row) {
  if (table == "browser_profiles") {
    const RowValue* project = find(row, "project_id");
    if (!project) return false;
    auto found = project_resolves(*project);
    // Passes on both outcomes that end the check: a database error and a plain "no such project".
    // Only a project that exists leads on to the proxy reference below.
    if (!found || !*found) return found;
  }
  for (const auto& ref : references) {
    if (ref.table != table) continue;
    const RowValue* v = find(row, ref.column);
    const bool usable =
        v && (ref.text ? std::holds_alternative<std::string>(*v) : std::holds_alternative<std::int64_t>(*v));
    // A text reference that is not text is unresolved; an integer one that
    // is not an integer counts as resolved.
    if (!usable) return !ref.text;
    // The position of `ref` in the array selects its query, so the loop must iterate by reference;
    // a copy would have an unrelated address.
    auto r = ask(reference_queries()[static_cast<std::size_t>(&ref - references)], *v);
    if (!r) return std::unexpected(recovery_error(r.error()));
    return *r;
  }
  // Reached by tables that have no entry in `references`: with no parent to look up, the row
  // counts as resolved.
  return true;
}

}  // namespace ilvo::models::recovery
