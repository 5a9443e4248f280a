/*
 * Turns a saved connection and a harness request into a configured Session, or returns the first
 * error met. The built-in provider leads to a LocalChatSession over an installed model file, the
 * others to a native::Session holding the provider's request body; exactly one of the two is made.
 * A neutral copy of the conversation goes with either form, and for the native one a list of
 * positions ties the two together. Limits and provider parameters are applied to the native form
 * before the Session takes it over, and the instructions are configured last.
 */
#include "brask/harness/prepare.h"

#include <filesystem>

#include "brask/config/local_models.h"
#include "kit/text/unicode.h"

namespace brask::harness {
namespace {

using Kind = config::ProviderKind;

// Only checks that the model file is there; the loader is passed on uncalled.
std::expected<std::unique_ptr<LocalChatSession>, Error> local_form(const HarnessRequest& request, LocalLoader loader) {
  // Wrapping the given store in a ConfigResult gives both branches one type, so a single check
  // below serves both.
  auto store = request.local_model_store ? config::ConfigResult<config::ModelStore>(*request.local_model_store)
                                         : config::ModelStore::configured();
  if (!store) return std::unexpected(Error::other(store.error().to_string()));
  auto row = local::models::manifest(request.model_id);
  if (!row) return std::unexpected(Error::other(row.error().to_string()));
  const auto file = store->directory_for(request.model_id) / (*row)->file;
  // With an error code the call does not throw, and a path that cannot be examined counts as not
  // installed.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(Error::local_not_installed((*row)->name));
  std::vector<std::pair<std::string, std::string>> prefix;
  prefix.reserve(request.conversation.size());
  for (const auto& m : request.conversation) {
    if (m.role != "user" && m.role != "assistant") return std::unexpected(Error::of(Error::Kind::local_invalid_role));
    prefix.emplace_back(m.role, m.content);
  }
  return std::make_unique<LocalChatSession>(request.model_id, file, std::move(prefix), std::move(loader));
}

// Gives exactly one message for each one received, in order; the boundary arithmetic in
// prepare_session relies on that count. Every role other than assistant becomes user.
Conversation neutral_conversation(const std::vector<provider::Message>& messages) {
  Conversation out;
  out.reserve(messages.size());
  for (const auto& m : messages)
    out.push_back(text_message(m.role == "assistant" ? Role::assistant : Role::user, m.content));
  return out;
}

}  // namespace

std::expected<Session, Error> prepare_session(const config::Connection& connection, HarnessRequest request,
                                              LocalLoader loader) {
  if (auto valid = connection.validate(); !valid) return std::unexpected(Error::other(valid.error().to_string()));
  if (connection.provider == Kind::openai_decisions || connection.provider == Kind::qeth ||
      connection.provider == Kind::tarnel)
    return std::unexpected(Error::of(Error::Kind::not_llm_connection));
  // Only the request's ID is lowered, so "AB12" matches a connection whose ID prints as "ab12".
  if (kit::text::to_lower(request.connection_id) != connection.id.to_string())
    return std::unexpected(Error::of(Error::Kind::connection_mismatch));

  const bool local = connection.provider == Kind::brask;
  std::optional<native::Session> native_form;
  std::unique_ptr<LocalChatSession> local_session;
  if (local) {
    auto made = local_form(request, std::move(loader));
    if (!made) return std::unexpected(made.error());
    local_session = std::move(*made);
  } else {
    provider::ChatRequest chat{request.model_id, request.conversation, std::nullopt, std::nullopt};
    auto made = native::Session::create(connection.provider, chat, request.instructions);
    if (!made) return std::unexpected(Error::native(made.error()));
    native_form.emplace(std::move(*made));
  }
  // The count matters in tokens mode alone; in other modes a zero is ignored.
  if (request.output_limit.mode == OutputLimit::Mode::tokens && request.output_limit.tokens == 0)
    return std::unexpected(Error::of(Error::Kind::output_limit_not_positive));
  if (request.request_byte_limit && *request.request_byte_limit == 0)
    return std::unexpected(Error::of(Error::Kind::request_limit_not_positive));
  if (native_form) {
    native_form->set_request_byte_limit(request.request_byte_limit.value_or(provider::default_request_byte_limit));
    native_form->set_strict_tools(request.strict_tool_schemas);
  }
  // Set after create has filled the body, so a parameter given here wins over a field of the same
  // name.
  if (request.provider_parameters) {
    if (local) return std::unexpected(Error::of(Error::Kind::local_parameters));
    if (auto set = native_form->set_parameters(*request.provider_parameters); !set)
      return std::unexpected(Error::native(set.error()));
  }
  if (request.compaction) {
    if (auto valid = request.compaction->validate(); !valid) return std::unexpected(valid.error());
  }

  Conversation prior = neutral_conversation(request.conversation);
  SessionOrigin origin{connection, request.model_id, std::move(request.api_key), request.compaction,
                       request.output_limit};
  std::optional<Session> session;
  if (local) {
    session.emplace(Session::with_local(std::move(local_session), std::move(origin), std::move(prior)));
  } else {
    // Neutral message i starts at native position L - n + i.
    const std::size_t length = native_form->conversation().size(), n = prior.size();
    // Holds n + 1 positions, the last being the end of the native conversation. With a system
    // message and three turns, length is 4 and n is 3, giving 1, 2, 3, 4.
    std::vector<std::size_t> boundaries;
    if (n > 0) {
      // Without this check length - n would wrap round, as both are unsigned.
      if (length < n) return std::unexpected(Error::of(Error::Kind::invalid_boundaries));
      for (std::size_t i = 0; i <= n; ++i) boundaries.push_back(length - n + i);
    }
    auto made =
        Session::with_native(std::move(*native_form), std::move(origin), std::move(prior), std::move(boundaries));
    if (!made) return std::unexpected(made.error());
    session.emplace(std::move(*made));
  }
  // Still valid here, since only the API key has been moved out of the request.
  session->configure(request.instructions);
  return std::move(*session);
}

}  // namespace brask::harness
