/*
 * Turns the kind of a configuration error into a fixed English sentence, built anew on each call.
 * A few kinds also put the stored id or name into the text, so these must be set with the kind.
 * The longer form starts from that same sentence and adds the underlying cause.
 */
#include "brask/config/config_error.h"

namespace brask::config {

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::blank_name:
      return "Enter a provider connection name.";
    case Kind::decisions_model:
      return "OpenAI Decisions currently supports gpt-6-luna.";
    case Kind::local_endpoint:
      return "Brask runs models on this Mac and does not use an endpoint.";
    case Kind::unknown_local_model:
      return "Unknown Brask local model: " + id;
    case Kind::unknown_decision_model:
      return "Unknown local decision model: " + id;
    case Kind::qeth_endpoint:
      return "Qeth uses Mardle's fixed HTTPS endpoint.";
    case Kind::qeth_model:
      return "Qeth currently supports the qeth-latest model.";
    case Kind::invalid_endpoint:
      return "Enter a valid endpoint URL.";
    case Kind::endpoint_form:
      return "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.";
    case Kind::remote_http:
      return "Remote endpoints require HTTPS. HTTP is available for local services.";
    case Kind::decision_directories:
      return "Local decision models require absolute host-owned model directories.";
    case Kind::decision_not_installed:
      // Uses both fields: name "A" with id "b" starts the text "A (b) is not installed."
      return name + " (" + id +
             ") is not installed. Download it through the owning app's Models \u2192 + \u2192 Provider \u2192 Tarnel.";
    case Kind::path_not_utf8:
      return "path contains invalid UTF-8 characters";
    case Kind::invalid_openai_catalog:
      return "Invalid bundled OpenAI model catalog";
    case Kind::invalid_local_catalog:
      return "checked-in local model catalog";
    case Kind::invalid_decision_catalog:
      return "checked-in decision model catalog";
  }
  // Reached only by a value outside the cases above, which gives an empty message. With no default
  // label, a compiler's switch warnings can point out a kind added without text.
  return {};
}

// With cause "x", a local catalog error reads "checked-in local model catalog: x"; an empty cause
// adds no colon.
std::string ConfigError::to_string() const { return cause.empty() ? message() : message() + ": " + cause; }

}  // namespace brask::config
