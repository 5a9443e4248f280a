// The Secret Service backend of SecretStore, over libsecret loaded with
// dlopen on first use (as kit::http loads libcurl): linking it would make
// every program map libsecret, GLib, GIO and their dependencies at start-up.
//
// Only calls that cannot show a prompt are used: searches without the unlock
// flag, secrets loaded only for unlocked items, and items created in the
// default collection only when it exists and is unlocked.
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/sys/library.h"
#include "platform/secret_store.h"

namespace platform {

namespace {

// Each pointer takes its type from the library's header, so a call through it is type-checked
// although nothing is linked. The names bound in load() must match these members one for one.
struct SecretApi {
  // libsecret
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
  decltype(&::secret_collection_get_locked) collection_get_locked;
  decltype(&::secret_item_get_locked) item_get_locked;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_item_set_secret_sync) item_set_secret_sync;
  decltype(&::secret_item_create_sync) item_create_sync;
  decltype(&::secret_item_delete_sync) item_delete_sync;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
  // GLib and GObject, reached through libsecret's own dependencies
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_list_free) list_free;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
};

// When ok is false, error says why and the pointers in api must not be called.
struct Loaded {
  SecretApi api{};
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded l;
  kit::sys::Library lib("libsecret-1.so.0", "libsecret");
  auto& a = l.api;
  lib.bind(a.service_get_sync, "secret_service_get_sync");
  lib.bind(a.service_search_sync, "secret_service_search_sync");
  lib.bind(a.collection_for_alias_sync, "secret_collection_for_alias_sync");
  lib.bind(a.collection_get_locked, "secret_collection_get_locked");
  lib.bind(a.item_get_locked, "secret_item_get_locked");
  lib.bind(a.item_get_secret, "secret_item_get_secret");
  lib.bind(a.item_set_secret_sync, "secret_item_set_secret_sync");
  lib.bind(a.item_create_sync, "secret_item_create_sync");
  lib.bind(a.item_delete_sync, "secret_item_delete_sync");
  lib.bind(a.value_new, "secret_value_new");
  lib.bind(a.value_get, "secret_value_get");
  lib.bind(a.value_unref, "secret_value_unref");
  lib.bind(a.hash_table_new, "g_hash_table_new");
  lib.bind(a.hash_table_insert, "g_hash_table_insert");
  lib.bind(a.hash_table_unref, "g_hash_table_unref");
  lib.bind(a.str_hash, "g_str_hash");
  lib.bind(a.str_equal, "g_str_equal");
  lib.bind(a.list_free, "g_list_free");
  lib.bind(a.object_unref, "g_object_unref");
  lib.bind(a.error_free, "g_error_free");
  l.ok = lib.ok();
  l.error = lib.error();
  return l;
}

// Matches on the two attributes only: no schema name is stored or required.
const SecretSchema item_schema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

constexpr std::string_view locked_message = "the keyring that holds the secret is locked";

SecretError secret_error(SecretError::Kind kind, std::string message) { return SecretError{kind, std::move(message)}; }

// Each public method locks the mutex, then calls find(), which opens a session and searches for
// the matching items. The method works on the returned Found, whose destructors drop the
// references on every return path.
class SecretServiceStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = find(service, account, Purpose::read);
    if (!found) return std::unexpected(found.error());
    // A locked item does not end the search: with one locked and one unlocked match, the unlocked
    // one's secret is returned. Only when no secret was found does the flag turn the answer from
    // nullopt into a locked error.
    bool locked = false;
    for (SecretItem* item : found->items.items) {
      if (api().item_get_locked(item)) {
        locked = true;
        continue;
      }
      // This hands us a reference of our own, released below, or null when the item has no secret
      // loaded.
      SecretValue* value = api().item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = api().value_get(value, &length);
      // Copies by length, so zero bytes inside the secret survive, and does so before the unref
      // because the bytes belong to the value.
      std::string secret(bytes, length);
      api().value_unref(value);
      return secret;
    }
    if (locked) return std::unexpected(secret_error(SecretError::Kind::locked, std::string(locked_message)));
    return std::nullopt;
  }

  SecretResult<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    // Purpose::change refuses if any match is locked, so a locked item is noticed before the first
    // one is altered.
    auto found = find(service, account, Purpose::change);
    if (!found) return std::unexpected(found.error());
    const auto& items = found->items.items;

    // The length is passed because the view need not end in a zero byte.
    Value value(api().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // Stops at the first failure without undoing earlier changes: if the second of three items
    // fails, the first already has the new secret and the third keeps its old one.
    for (SecretItem* item : items) {
      GError* error = nullptr;
      if (!api().item_set_secret_sync(item, value.get(), nullptr, &error))
        return std::unexpected(take(error, SecretError::Kind::failed));
    }
    // Existing items have been updated, so a new one is created only when the search found none.
    if (!items.empty()) return {};

    GError* error = nullptr;
    SecretCollection* collection = api().collection_for_alias_sync(found->session.service, SECRET_COLLECTION_DEFAULT,
                                                                   SECRET_COLLECTION_NONE, nullptr, &error);
    // A null collection without an error means that the default alias points to nothing, so the
    // two cases are told apart.
    if (error) return std::unexpected(take(error, SecretError::Kind::failed));
    if (!collection)
      return std::unexpected(secret_error(SecretError::Kind::failed, "the keyring has no default collection"));
    // Remembered in a variable because the collection is released before the answer is acted on,
    // which lets one unref serve every path below.
    const bool collection_locked = api().collection_get_locked(collection);
    SecretItem* created = nullptr;
    if (!collection_locked) {
      Attributes attributes(service, account);
      // The label is what keyring programs display; service "mail" and account "ann" give "mail
      // ann". Searches here go by the attributes, not the label.
      const std::string label = std::string(service) + " " + std::string(account);
      created = api().item_create_sync(collection, &item_schema, attributes.table, label.c_str(), value.get(),
                                       SECRET_ITEM_CREATE_NONE, nullptr, &error);
    }
    api().object_unref(collection);
    // Must come before the test of created, which is also null when creation was skipped, and
    // would then be reported as a failed request.
    if (collection_locked) return std::unexpected(secret_error(SecretError::Kind::locked, std::string(locked_message)));
    if (!created) return std::unexpected(take(error, SecretError::Kind::failed));
    // Drops only our reference to the local object; the stored item stays in the keyring.
    api().object_unref(created);
    return {};
  }

  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = find(service, account, Purpose::change);
    if (!found) return std::unexpected(found.error());
    const auto& items = found->items.items;
    // As in store(), a failure ends the loop and earlier deletions stand.
    for (SecretItem* item : items) {
      GError* error = nullptr;
      if (!api().item_delete_sync(item, nullptr, &error))
        return std::unexpected(take(error, SecretError::Kind::failed));
    }
    // The vector still lists the items found before deletion, so it tells whether there was
    // anything to delete.
    return !items.empty();
  }

 private:
  // Does not look at ok, so it may be used only after open() has succeeded. The owning types below
  // meet this because they are created after that point.
  static const SecretApi& api() { return loaded().api; }
  // A failed load is remembered too, so later calls report the same error without trying again.
  static const Loaded& loaded() {
    static const Loaded l = load();  // thread-safe, once
    return l;
  }

  // A GError turned into our error (and freed).
  static SecretError take(GError* error, SecretError::Kind kind) {
    // The text is copied before the error that owns it is freed. A null error or message gets the
    // general wording.
    std::string message = error && error->message ? error->message : "the Secret Service failed the request";
    if (error) api().error_free(error);
    return SecretError{kind, std::move(message)};
  }

  // Owns one reference to a secret value. Copying is disabled because two owners would release the
  // same reference twice; get() only lends the pointer.
  struct Value {
    explicit Value(SecretValue* v) : value(v) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
      if (value) api().value_unref(value);
    }
    SecretValue* get() const { return value; }
    SecretValue* value;
  };

  // The two attributes as the string table libsecret takes; the texts live
  // here, the table only points at them.
  struct Attributes {
    // The strings are declared before the table and so exist when their addresses go into it.
    // Copying is disabled because a copied table pointer would still refer to the first object's
    // texts and be released twice.
    Attributes(std::string_view service, std::string_view account)
        : service_text(service), account_text(account), table(api().hash_table_new(api().str_hash, api().str_equal)) {
      // The table compares zero-terminated strings, which the std::string copies provide and a
      // string_view may not. It was made without destroy functions, so it frees neither keys nor
      // values, and the const_cast only satisfies the parameter type.
      api().hash_table_insert(table, const_cast<char*>("service"), service_text.data());
      api().hash_table_insert(table, const_cast<char*>("account"), account_text.data());
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { api().hash_table_unref(table); }
    std::string service_text;
    std::string account_text;
    GHashTable* table;
  };

  // Owns one reference for each item in the vector. A move empties the source, so each reference
  // is still dropped once.
  struct Items {
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    Items(Items&& other) noexcept : items(std::exchange(other.items, {})) {}
    ~Items() {
      for (SecretItem* item : items) api().object_unref(item);
    }
    std::vector<SecretItem*> items;
  };

  struct Session {
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The moved-from session is left null and its destructor then does nothing; find() relies on
    // this when it moves the session into Found.
    Session(Session&& other) noexcept : service(std::exchange(other.service, nullptr)) {}
    explicit Session(SecretService* s) : service(s) {}
    ~Session() {
      if (service) api().object_unref(service);
    }

    // Every item with both attributes, locked ones included (never unlocked);
    // with `load_secrets`, the secrets of the unlocked ones are fetched too.
    SecretResult<Items> search(std::string_view service_name, std::string_view account, bool load_secrets) const {
      Attributes attributes(service_name, account);
      // Without SECRET_SEARCH_ALL libsecret returns at most one match, and store() and remove()
      // would miss duplicates. The cast is needed because combining the flags yields an integer.
      const auto flags = static_cast<SecretSearchFlags>(
          SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
      GError* error = nullptr;
      GList* found = api().service_search_sync(service, &item_schema, attributes.table, flags, nullptr, &error);
      // The error decides, not the list, since a null list is also the normal result when nothing
      // matches.
      if (error) {
        if (found) api().list_free(found);
        return std::unexpected(take(error, SecretError::Kind::failed));
      }
      Items items;
      // The references pass from the list to Items; freeing the list afterwards releases its nodes
      // but not the items.
      for (GList* l = found; l; l = l->next) items.items.push_back(static_cast<SecretItem*>(l->data));
      api().list_free(found);
      return items;
    }

    SecretService* service;
  };

  // Members are destroyed in reverse order, so the items are released before the service they came
  // from.
  struct Found {
    Session session;
    Items items;
  };
  enum class Purpose {
    read,    // secrets of unlocked items loaded; locked items listed as they are
    change,  // secrets not loaded; any locked item fails the search
  };

  // The common first half of the public methods, called with the mutex held. An early return
  // releases whatever was already acquired through the destructors.
  SecretResult<Found> find(std::string_view service, std::string_view account, Purpose purpose) {
    auto session = open();
    if (!session) return std::unexpected(session.error());
    auto items = session->search(service, account, purpose == Purpose::read);
    if (!items) return std::unexpected(items.error());
    // A read lets locked items through, because lookup() may still find an unlocked match beside
    // them.
    if (purpose == Purpose::change)
      for (SecretItem* item : items->items)
        if (api().item_get_locked(item))
          return std::unexpected(secret_error(SecretError::Kind::locked, std::string(locked_message)));
    return Found{std::move(*session), std::move(*items)};
  }

  SecretResult<Session> open() {
    // This test comes before any call through the table, whose pointers may be null after a failed
    // load.
    if (!loaded().ok) return std::unexpected(secret_error(SecretError::Kind::unavailable, loaded().error));
    GError* error = nullptr;
    // The session is requested up front because secrets are transferred through one.
    SecretService* service = api().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(take(error, SecretError::Kind::unavailable));
    if (error) api().error_free(error);
    return Session(service);
  }

  // Held for the whole of each public method, including the blocking calls to the service. It is
  // not recursive, so a public method must not call another one on the same store.
  std::mutex mutex_;
};

}  // namespace

// All callers share one store and therefore one mutex. Creating it does not load libsecret; the
// first lookup, store or remove does.
std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace platform
