/*
 * Prepares what a chat needs before it starts: the provider connection, the model store and a
 * running Ilvo app. Setup problems and refused providers come back as errors at once. A status
 * other than ok counts as temporary, and wait_for_chat_ready() repeats the status check until it
 * passes, fails for good or runs out of time. Time comes in through ReadyClock, so the waiting
 * loop never touches the system clock directly.
 */
#include "ilvo/host/readiness.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "kit/text/one_line.h"
#include "kit/uuid/uuid.h"

namespace ilvo::host {

using namespace std::chrono;

brask::config::Connection connection(ProviderKind kind, std::optional<std::string> base_url, std::string model) {
  brask::config::Connection c;
  c.id = kit::uuid::Uuid{};
  c.name = "Ilvo";
  // An explicit base_url wins. Without one, only OpenRouter gets a default here, and other kinds
  // leave the field unset.
  c.provider = connection_kind(kind);
  if (base_url)
    c.base_url = std::move(base_url);
  else if (kind == ProviderKind::openrouter)
    c.base_url = std::string(brask::config::default_base_url(brask::config::ProviderKind::openrouter));
  c.model_id = std::move(model);
  return c;
}

std::expected<brask::config::ModelStore, std::string> model_store(const Environment& env,
                                                                  const RegistryLoader& load_registry) {
  const auto directory = env.get("ILVO_MODELS_DIRECTORY");
  // A relative path would change meaning with the working directory, so it is refused like a
  // missing one, before the registry is loaded.
  if (!directory || !std::filesystem::path(*directory).is_absolute())
    return std::unexpected(std::string(models_directory_required));
  auto registry = load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  return brask::config::ModelStore(std::filesystem::path(*directory))
      .with_model_directories(std::move(registry->model_directories));
}

std::expected<void, RunError> validate_chat_provider(ProviderKind provider) {
  if (is_decision_provider(provider))
    return std::unexpected(RunError::provider(std::string(decision_provider_refusal)));
  return {};
}

std::expected<void, RunError> check_app_ready(const client::IlvoClient& client) {
  auto reply = client.status();
  if (!reply) return std::unexpected(RunError::ilvo(IlvoToolError::rpc(std::move(reply.error()))));
  if (reply->data.overall_status == "ok") return {};
  return std::unexpected(
      // The browser's word: quoted unless plain, so it spells no line and no
      // terminal control.
      RunError::unavailable("Ilvo status is " + kit::text::word_field(reply->data.overall_status) +
                            "; start the app and wait for Chromium"));
}

std::expected<void, RunError> ensure_ready(ProviderKind provider, const client::IlvoClient& client) {
  // Checked first so that a refused provider costs no request to the app.
  if (auto refused = validate_chat_provider(provider); !refused) return refused;
  return check_app_ready(client);
}

ReadyClock ReadyClock::system() {
  // The steady clock keeps the deadline unaffected by changes to the wall clock. The attempt
  // callback stays empty, which the wait loop tests for.
  return {[] { return steady_clock::now(); }, [](nanoseconds d) { std::this_thread::sleep_for(d); }, {}};
}

namespace {

// Unavailable, an unreachable agent, or an RPC failure marked retryable.
bool retryable(const RunError& error) {
  // This is how check_app_ready reports an app that answers but is not ok yet.
  if (error.kind() == RunError::Kind::unavailable) return true;
  const IlvoToolError* tool = error.source();
  if (error.kind() != RunError::Kind::ilvo || !tool || tool->kind() != IlvoToolError::Kind::rpc) return false;
  const client::ClientError* cause = tool->source();
  if (!cause) return false;
  if (cause->kind() == client::ClientError::Kind::transport) return true;
  const auto* rpc = cause->get_if<client::ClientError::Rpc>();
  return rpc && rpc->error().retryable;
}

}  // namespace

// Makes at least one attempt, whatever the timeout. With a timeout of 0, remaining() is 0, the
// limit is raised to ready_attempt_floor, one check runs, and its retryable failure becomes the
// timeout error. The floor also means that the last attempt can end after the deadline.
std::expected<void, RunError> wait_for_chat_ready(const client::IlvoClient& client, nanoseconds timeout,
                                                  const ReadyClock& clock) {
  const auto deadline = clock.now() + timeout;
  const auto remaining = [&]() -> nanoseconds {
    const auto now = clock.now();
    return now < deadline ? duration_cast<nanoseconds>(deadline - now) : nanoseconds::zero();
  };
  for (;;) {
    const nanoseconds attempt_limit =
        std::clamp<nanoseconds>(remaining(), nanoseconds(ready_attempt_floor), nanoseconds(ready_attempt_ceiling));
    if (clock.attempted) clock.attempted(attempt_limit);
    auto attempt = check_app_ready(client.with_timeout(attempt_limit));
    if (attempt) return {};
    // An error that waiting cannot cure goes back unchanged, without the timeout wording.
    if (!retryable(attempt.error())) return attempt;
    if (const auto left = remaining(); left > nanoseconds::zero()) {
      // The pause is cut to the time left, and the time is checked again after it, so no new
      // attempt starts once the deadline has passed.
      clock.sleep(std::min<nanoseconds>(left, ready_retry_pause));
      if (remaining() > nanoseconds::zero()) continue;
    }
    return std::unexpected(
        RunError::unavailable("Timed out waiting for Ilvo to start: " + attempt.error().to_string()));
  }
}

std::string with_stop_reason(std::string text, const std::optional<std::string>& reason) {
  if (!reason) return text;
  text += "\n\n**Ilvo stop reason:** ";
  text += *reason;
  return text;
}

}  // namespace ilvo::host
