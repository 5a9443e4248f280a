// The error of provider connections, the built-in model catalogs and the
// model stores. Each kind has one fixed English message; the unknown-model
// kinds append the id as given, the not-installed kind is worded around the
// model's name and id. An optional cause (a URL parser's error, a catalog
// reader's error) follows the message in to_string().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brask::config {

struct ConfigError {
  enum class Kind : std::uint8_t {
    blank_name,              // "Enter a provider connection name."
    decisions_model,         // "OpenAI Decisions currently supports gpt-6-luna."
    local_endpoint,          // "Brask runs models on this Mac and does not use an endpoint."
    unknown_local_model,     // "Unknown Brask local model: {id}"
    unknown_decision_model,  // "Unknown local decision model: {id}"
    qeth_endpoint,           // "Qeth uses Mardle's fixed HTTPS endpoint."
    qeth_model,              // "Qeth currently supports the qeth-latest model."
    invalid_endpoint,        // "Enter a valid endpoint URL."
    endpoint_form,           // "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment."
    remote_http,             // "Remote endpoints require HTTPS. HTTP is available for local services."
    decision_directories,    // "Local decision models require absolute host-owned model directories."
    decision_not_installed,  // "{name} ({id}) is not installed. Download it through ..."
    path_not_utf8,           // "path contains invalid UTF-8 characters"
    // A built-in catalog that fails its checks (a defect of the build); the
    // cause is the reader's error or the failed check.
    invalid_openai_catalog,    // "Invalid bundled OpenAI model catalog"
    invalid_local_catalog,     // "checked-in local model catalog"
    invalid_decision_catalog,  // "checked-in decision model catalog"
  };

  Kind kind = Kind::blank_name;
  std::string id;     // the model id of the unknown-model and not-installed kinds
  std::string name;   // the model's display name of the not-installed kind
  std::string cause;  // empty when there is none

  // The user-facing message, without the cause.
  std::string message() const;
  // "message: cause", or the message alone.
  std::string to_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

}  // namespace brask::config
