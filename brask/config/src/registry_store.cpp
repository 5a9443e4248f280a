/*
 * Keeps the provider connections and the default chat provider in SQLite. Each change runs in one
 * transaction: read_registry loads and checks the whole registry, the method edits that copy, and
 * write_registry replaces the stored rows with it. Keys live outside the database in
 * CredentialStore, so save makes its name and target checks before it writes one. The default must
 * be an LLM connection, and save and remove pick a new one when the old no longer fits.
 */
#include "brask/config/registry_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "registry_transaction.h"

namespace brask::config {
namespace {

ConfigError invalid(std::string message) { return ConfigError{ConfigError::Kind::invalid, std::move(message), {}}; }

const Connection* by_id(const Registry& registry, const kit::uuid::Uuid& id) {
  const auto it = std::ranges::find(registry.connections, id, &Connection::id);
  return it == registry.connections.end() ? nullptr : &*it;
}

// Registry order decides which connection is first. except leaves out one id, for a connection
// that must not be picked again.
std::optional<kit::uuid::Uuid> first_llm(const Registry& registry, const kit::uuid::Uuid* except = nullptr) {
  for (const auto& c : registry.connections)
    if (is_llm_kind(c.provider) && (!except || c.id != *except)) return c.id;
  return std::nullopt;
}

constexpr std::string_view no_provider = "No provider selected. Add a connection in Models.";
constexpr std::string_view not_found = "Provider not found.";
constexpr std::string_view llm_default_only = "Only an LLM provider can be the default chat provider.";

}  // namespace

bool is_decision_kind(ProviderKind kind) {
  return kind == ProviderKind::openai_decisions || kind == ProviderKind::qeth || kind == ProviderKind::tarnel;
}

// The kinds overlap: tarnel is both a local and a decision kind, so neither test is the opposite
// of the other.
bool is_local_kind(ProviderKind kind) { return kind == ProviderKind::brask || kind == ProviderKind::tarnel; }

// A kind not listed needs no key. A new kind therefore passes the key check in save until it is
// added here.
bool is_key_required_kind(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::openai:
    case ProviderKind::openai_decisions:
    case ProviderKind::openrouter:
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    case ProviderKind::qeth:
      return true;
    default:
      return false;
  }
}

// Local kinds are told apart by model, the others by effective base URL alone. Two connections of
// one remote kind with the same URL but different models thus share a target, and save refuses the
// second.
bool has_same_target(const Connection& a, const Connection& b) {
  if (a.provider != b.provider) return false;
  if (is_local_kind(a.provider)) return a.model_id == b.model_id;
  return a.effective_base_url() == b.effective_base_url();
}

// Folds only A to Z: "Work" equals "work", but "É" and "é" stay different.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, fold, fold);
}

// Any bad row fails the whole read. Since each change starts with this read and ends in a full
// rewrite, skipping a bad row would delete it.
ConfigResult<Registry> read_registry(kit::sqlite::Connection& db) {
  // The order is that of the last write, and the choice of a fallback default depends on it.
  auto rows = db.prepare("SELECT id, payload FROM providers ORDER BY position");
  if (!rows) return std::unexpected(storage_error(rows.error()));
  Registry registry{.version = 1};
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) break;
    auto id = rows->get<std::string>(0);
    if (!id) return std::unexpected(storage_error(id.error()));
    auto payload = rows->get<std::string>(1);
    if (!payload) return std::unexpected(storage_error(payload.error()));
    auto connection = kit::json::from_text<Connection>(*payload);
    if (!connection) return std::unexpected(invalid(connection.error().to_string()));
    // The id is stored both in its column and in the payload. The two must agree as text, so a
    // column that differs only in letter case from the UUID's own text form is refused too.
    if (connection->id.to_string() != *id)
      return std::unexpected(invalid("Invalid provider identity in state database."));
    if (auto valid = connection->validate(); !valid) return std::unexpected(valid.error());
    registry.connections.push_back(std::move(*connection));
  }
  auto stmt = db.prepare("SELECT default_connection_id FROM registry WHERE id = 1");
  if (!stmt) return std::unexpected(storage_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  // The registry table must hold a row with id 1. Its absence is an error, whereas a null in its
  // column just means that no default is set.
  if (!*row) return std::unexpected(storage_error(kit::sqlite::SqliteError{SQLITE_NOTFOUND, "Query returned no rows"}));
  auto text = stmt->get<std::optional<std::string>>(0);
  if (!text) return std::unexpected(storage_error(text.error()));
  if (*text) {
    auto id = kit::uuid::Uuid::parse(**text);
    if (!id) return std::unexpected(invalid(id.error().to_string()));
    registry.default_connection_id = *id;
  }
  return registry;
}

// Must run inside a transaction. All provider rows are deleted before they are inserted again, so
// a failure halfway needs the rollback to bring the old ones back.
ConfigResult<void> write_registry(kit::sqlite::Connection& db, const Registry& registry) {
  // Checked before the first delete. The default must name a connection in this same registry, so
  // callers have to update it before they write.
  if (registry.default_connection_id) {
    const auto* chosen = by_id(registry, *registry.default_connection_id);
    if (!chosen || !is_llm_kind(chosen->provider))
      return std::unexpected(invalid("The default chat provider must be an LLM connection."));
  }
  if (auto r = db.execute("DELETE FROM providers"); !r) return std::unexpected(storage_error(r.error()));
  std::int64_t position = 0;
  for (const auto& connection : registry.connections) {
    if (auto valid = connection.validate(); !valid) return std::unexpected(valid.error());
    // Positions are numbered afresh from 0 in vector order. After the middle one of 0, 1, 2 is
    // removed, the other two are stored as 0 and 1.
    auto r = db.execute("INSERT INTO providers VALUES (?1, ?2, ?3)", connection.id.to_string(), position++,
                        kit::json::to_text(connection));
    if (!r) return std::unexpected(storage_error(r.error()));
  }
  std::optional<std::string> chosen;
  // Without a default, chosen stays empty and the update clears a value stored earlier.
  if (registry.default_connection_id) chosen = registry.default_connection_id->to_string();
  if (auto r = db.execute("UPDATE registry SET default_connection_id = ?1 WHERE id = 1", chosen); !r)
    return std::unexpected(storage_error(r.error()));
  return {};
}

ConfigResult<Registry> RegistryStore::load() const {
  // The transaction makes the two queries in read_registry see one state, so the default cannot
  // refer to a list changed in between.
  return in_registry_transaction<Registry>(*storage_, [](kit::sqlite::Connection& db) { return read_registry(db); });
}

ConfigResult<Connection> RegistryStore::find(std::optional<std::string_view> selector) const {
  auto registry = load();
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::optional<kit::uuid::Uuid> wanted;
  if (selector) {
    // The selector matches an id or an exact, case-sensitive name, and the first hit in registry
    // order wins. A selector that matches nothing is an error and does not fall back to the
    // default.
    const auto as_id = kit::uuid::Uuid::parse(*selector);
    for (const auto& c : registry->connections)
      if ((as_id && c.id == *as_id) || c.name == *selector) return c;
  } else if (registry->default_connection_id) {
    if (const auto* c = by_id(*registry, *registry->default_connection_id)) return *c;
  }
  return std::unexpected(invalid(std::string(no_provider)));
}

ConfigResult<Registry> RegistryStore::save(const Connection& connection, std::optional<std::string_view> key,
                                           const CredentialStore& credentials, bool require_key,
                                           bool make_default) const {
  // A key of only whitespace counts as not given, so saving with a blank key leaves the stored one
  // in place.
  if (key) key = kit::text::trim(*key);
  if (key && key->empty()) key.reset();
  return in_registry_transaction<Registry>(*storage_, [&](kit::sqlite::Connection& db) -> ConfigResult<Registry> {
    auto registry = read_registry(db);
    if (!registry) return registry;
    // Points into the loaded registry. The comparisons with the old provider and URL must come
    // before the replacement below, which overwrites what it points to.
    const Connection* stored = by_id(*registry, connection.id);
    // The connection's own id is skipped, so saving it again or changing only the case of its name
    // is allowed.
    for (const auto& other : registry->connections) {
      if (other.id != connection.id && same_name_ignoring_ascii_case(other.name, connection.name))
        return std::unexpected(invalid("A connection with that name already exists."));
    }
    for (const auto& other : registry->connections) {
      if (other.id == connection.id || !has_same_target(other, connection)) continue;
      return std::unexpected(invalid(
          is_local_kind(connection.provider)
              ? "This local model already exists as " + other.name + ". Edit that provider instead."
              : "This provider and endpoint already exists as " + other.name + ". Edit that provider instead."));
    }
    // Only the provider and the URL count here. has_same_target would not do, since for local
    // kinds it compares the model.
    if (stored && !key &&
        (stored->provider != connection.provider || stored->effective_base_url() != connection.effective_base_url())) {
      // The stored key was given for another target: it must not reach this one.
      auto old_key = credentials.key(connection.id);
      if (!old_key) return std::unexpected(std::move(old_key.error()));
      // If no key was stored, nothing can reach the new endpoint and the change goes ahead without
      // one.
      if (*old_key) return std::unexpected(invalid("Enter a key again when changing the provider or endpoint."));
    }
    if (key) {
      if (auto written = credentials.set_key(connection.id, *key); !written)
        return std::unexpected(std::move(written.error()));
    }
    // Reads the store after the write above, so one test covers both a key given now and one saved
    // earlier.
    if (require_key && is_key_required_kind(connection.provider)) {
      auto present = credentials.key(connection.id);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) return std::unexpected(invalid("This provider requires an API key."));
    }
    // An edited connection keeps its place in the order and a new one goes to the end, so an edit
    // does not change which LLM comes first.
    if (stored) {
      *std::ranges::find(registry->connections, connection.id, &Connection::id) = connection;
    } else {
      registry->connections.push_back(connection);
    }
    auto& chosen = registry->default_connection_id;
    // The first LLM connection becomes the default even when the caller did not ask for it.
    if (make_default || (!chosen && is_llm_kind(connection.provider))) chosen = connection.id;
    // Handles a decision connection that was asked to be the default, or a default that was edited
    // into one. If default A becomes a decision kind and LLM connection B exists, B takes over;
    // with no other LLM the default is empty. Without this step write_registry would refuse the
    // save.
    if (chosen == connection.id && is_decision_kind(connection.provider)) chosen = first_llm(*registry, &connection.id);
    if (auto written = write_registry(db, *registry); !written) return std::unexpected(std::move(written.error()));
    return registry;
  });
}

ConfigResult<Registry> RegistryStore::remove(const kit::uuid::Uuid& id, const CredentialStore& credentials) const {
  return in_registry_transaction<Registry>(*storage_, [&](kit::sqlite::Connection& db) -> ConfigResult<Registry> {
    auto registry = read_registry(db);
    if (!registry) return registry;
    const Connection* stored = by_id(*registry, id);
    if (!stored) return std::unexpected(invalid(std::string(not_found)));
    // Must be tested before the erase below, which invalidates stored. Local kinds skip the secret
    // store.
    if (!is_local_kind(stored->provider)) {
      // The key goes first: if it cannot be deleted, the connection stays, so no key is left
      // behind without a connection to reach it by.
      if (auto deleted = credentials.delete_key(id); !deleted) return std::unexpected(std::move(deleted.error()));
    }
    std::erase_if(registry->connections, [&](const Connection& c) { return c.id == id; });
    // Runs after the erase, so the removed connection cannot be picked again and no exception is
    // needed.
    if (registry->default_connection_id == id) registry->default_connection_id = first_llm(*registry);
    if (auto written = write_registry(db, *registry); !written) return std::unexpected(std::move(written.error()));
    return registry;
  });
}

ConfigResult<Registry> RegistryStore::set_default(const kit::uuid::Uuid& id) const {
  return in_registry_transaction<Registry>(*storage_, [&](kit::sqlite::Connection& db) -> ConfigResult<Registry> {
    auto registry = read_registry(db);
    if (!registry) return registry;
    const Connection* stored = by_id(*registry, id);
    if (!stored) return std::unexpected(invalid(std::string(not_found)));
    // Gives decision kinds their own message; write_registry still refuses any other kind that is
    // not an LLM.
    if (is_decision_kind(stored->provider)) return std::unexpected(invalid(std::string(llm_default_only)));
    registry->default_connection_id = id;
    if (auto written = write_registry(db, *registry); !written) return std::unexpected(std::move(written.error()));
    return registry;
  });
}

}  // namespace brask::config
