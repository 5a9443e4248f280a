// Turning a connection and a request into a ready conversation session: the
// checks against the connection, the provider-native or local form, the byte
// limit, tool-schema strictness, provider parameters, compaction settings
// and the output limit. Any caller may hand it any connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "brask/config/connection.h"
#include "brask/config/model_store.h"
#include "brask/harness/compaction.h"
#include "brask/harness/error.h"
#include "brask/harness/local_turn.h"
#include "brask/harness/session.h"
#include "brask/provider/payload.h"
#include "kit/json/value.h"

namespace brask::harness {

struct HarnessRequest {
  std::string model_id;
  std::vector<provider::Message> conversation;  // oldest first; the new prompt last
  std::string instructions;
  std::optional<compaction::Compaction> compaction;
  std::optional<std::size_t> request_byte_limit;  // none: the native session's default
  OutputLimit output_limit;
  std::optional<kit::json::Value> provider_parameters;
  std::optional<config::ModelStore> local_model_store;  // none: ModelStore::configured()
  bool strict_tool_schemas = false;
  std::string connection_id;  // the connection's id as text, any case
  std::optional<std::string> api_key;
};

// The session, configured with the request's instructions. The first
// failing check decides; nothing is kept on failure. `loader` is the local
// model loader (tests); the model is loaded on the first turn.
std::expected<Session, Error> prepare_session(const config::Connection& connection, HarnessRequest request,
                                              LocalLoader loader = {});

}  // namespace brask::harness
