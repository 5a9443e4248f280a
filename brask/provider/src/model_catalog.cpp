/*
 * Reads a provider's model listing page by page and reduces the providers' differing JSON shapes
 * to one sorted list. Each round builds a fresh request from the base URL and the current cursor,
 * authenticates it, fetches it with fetch_json, passes the elements through entry and then looks
 * for the next cursor. The map gathers models across pages and is turned into the result only when
 * no cursor is left, so an error on a later page returns no partial list.
 */
#include "brask/provider/model_catalog.h"

#include <map>

#include "brask/config/openai_catalog.h"
#include "brask/provider/http.h"
#include "kit/json/json.h"
#include "kit/url/percent.h"

namespace brask::provider {
namespace {

using config::ProviderKind;
using kit::json::Value;

// Treats a missing key and a value of another type alike, as null. The pointer refers into the
// JSON value and is valid only while that value lives.
const std::string* string_of(const Value& object, std::string_view key) {
  const auto* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Returns nothing for an element to be skipped, so one odd entry does not fail the page.
std::optional<Model> entry(const Value& element, ProviderKind kind) {
  if (!element.is_object()) return std::nullopt;
  if (kind == ProviderKind::gemini) {
    const auto* methods = element.find("supportedGenerationMethods");
    const auto* list = methods ? methods->if_array() : nullptr;
    if (!list) return std::nullopt;
    bool generates = false;
    // Gemini lists models for other uses too; one whose methods are just "embedContent" is
    // dropped, as is one without a method array.
    for (const auto& m : *list) generates = generates || (m.is_string() && m.as_string() == "generateContent");
    if (!generates) return std::nullopt;
  }
  const std::string* raw = string_of(element, "id");
  if (!raw) raw = string_of(element, "name");
  if (!raw) return std::nullopt;
  // A view into the JSON string, so stripping copies nothing: "models/abc" loses 7 bytes and
  // becomes "abc". The stripped form is what serves as id and map key.
  std::string_view id = *raw;
  while (id.starts_with("models/")) id.remove_prefix(7);
  Model model{.id = std::string(id)};
  if (kind == ProviderKind::openai) {
    // Only a model known to be retired is left out; an id the built-in catalog lacks is kept.
    if (const auto* reviewed = openai_metadata(model.id); reviewed && reviewed->status == OpenAIModelStatus::retired)
      return std::nullopt;
  }
  model.display_name = model.id;
  // The first key holding a string wins, so "name" is used as a label only when neither display
  // name is present.
  for (const auto* key : {"display_name", "displayName", "name"}) {
    if (const auto* name = string_of(element, key)) {
      model.display_name = *name;
      break;
    }
  }
  // A name equal to the id tells the user nothing new, so the reviewed name takes its place when
  // there is one.
  if (kind == ProviderKind::openai && model.display_name == model.id) {
    if (const auto* reviewed = openai_metadata(model.id)) model.display_name = reviewed->display_name;
  }
  if (const auto* created = element.find("created"); created && created->is_number() && created->as_number().is_u64())
    model.created_at = created->as_number().u64();
  // Three outcomes: no array leaves support unknown, an array with "tools" gives true, and an
  // array without it, even an empty one, gives false.
  if (const auto* parameters = element.find("supported_parameters"); parameters && parameters->if_array()) {
    bool tools = false;
    for (const auto& p : *parameters->if_array()) tools = tools || (p.is_string() && p.as_string() == "tools");
    model.supports_tools = tools;
  }
  return model;
}

// Takes the URL by value and extends the copy. A URL without a query gets "?pageToken=..."; one
// that already has a query gets "&pageToken=...". Encoding the value keeps a "&" or "=" inside a
// cursor from being read as query syntax.
std::string with_query(std::string url, std::string_view name, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += name;
  url += '=';
  kit::url::append_percent_encoded(url, value, kit::url::EncodeSet::component);
  return url;
}

}  // namespace

std::expected<std::vector<Model>, Error> list_provider_models(const config::Connection& connection,
                                                              const std::optional<std::string>& api_key,
                                                              std::stop_token stop, const CatalogSettings& settings) {
  // The fixed lists return before the base URL or the key is looked at, so they need no network.
  if (connection.provider == ProviderKind::qeth) return std::vector<Model>{{"qeth-latest", "Qeth", {}, {}}};
  if (connection.provider == ProviderKind::openai_decisions)
    return std::vector<Model>{{"gpt-6-luna", "GPT-6 Luna", {}, {}}};

  auto checked = connection.request_base_url();
  // The transport kind shows its detail alone, so the user reads the address error in its own
  // words.
  if (!checked) return std::unexpected(Error::of(Error::Kind::transport, checked.error().to_string()));
  const std::string base = *checked + "/" + (connection.provider == ProviderKind::ollama ? "api/tags" : "models");
  std::map<std::string, Model> found;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    // Tested before sending: 50 pages are fetched at most, and a cursor on the 50th page makes the
    // whole listing fail.
    if (page > catalog_page_limit) return std::unexpected(Error::of(Error::Kind::catalog_page_limit));
    kit::http::Request request;
    request.url = base;
    // Built from `base` each time, so cursors of earlier pages do not pile up in the URL.
    if (cursor)
      request.url =
          with_query(base, connection.provider == ProviderKind::anthropic ? "after_id" : "pageToken", *cursor);
    request.timeout = settings.page_timeout;
    request.connect_timeout = settings.connect_timeout;
    request.ca_bundle = settings.ca_bundle;
    if (auto authed = authenticate(request, connection.provider, api_key); !authed)
      return std::unexpected(authed.error());
    auto body = fetch_json(std::move(request), stop, {settings.connect_cause, settings.size_limit_message});
    if (!body) return std::unexpected(body.error());
    // A "data" that is not an array does not end the search; "models" is tried next. An empty
    // array is a valid catalog.
    const Value* list = body->find("data");
    if (!list || !list->if_array()) list = body->find("models");
    if (!list || !list->if_array()) return std::unexpected(Error::of(Error::Kind::invalid_catalog));
    for (const auto& element : *list->if_array()) {
      if (auto model = entry(element, connection.provider)) found.insert_or_assign(model->id, std::move(*model));
    }
    // Must be cleared before looking for the next one, or a last page would leave the old cursor
    // in place and be requested again.
    cursor.reset();
    if (connection.provider == ProviderKind::anthropic) {
      const auto* more = body->find("has_more");
      // Both parts are needed: has_more without a string last_id ends the listing, as there is
      // nothing to continue from.
      if (more && more->is_bool() && more->as_bool()) {
        if (const auto* last = string_of(*body, "last_id")) cursor = *last;
      }
    } else if (connection.provider == ProviderKind::gemini) {
      if (const auto* token = string_of(*body, "nextPageToken");
          token && !(token->empty() && settings.empty_page_token_ends))
        cursor = *token;
    }
    if (!cursor) break;
  }
  std::vector<Model> models;
  models.reserve(found.size());
  for (auto& [id, model] : found) models.push_back(std::move(model));
  return models;
}

}  // namespace brask::provider
