// The provider-specific parameters the host adds to every model request of a
// run, chat or probe: reasoning effort and service tier, response storage
// and the prompt cache key for the Responses format, the routing rule for
// OpenRouter; and the cache-write count read from a provider's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "brask/harness/stream/events.h"
#include "kit/json/value.h"

namespace ilvo::host {

// "reasoning_effort" and "service_tier" when given; nothing when neither is.
std::optional<kit::json::Object> openai_compatible_request_parameters(std::optional<std::string_view> effort,
                                                                      std::optional<std::string_view> service_tier);

// The object above (or an empty one) with "provider": {"require_parameters": true}.
kit::json::Object openrouter_request_parameters(std::optional<std::string_view> effort,
                                                std::optional<std::string_view> service_tier);

// FNV-1a 64 over the model id, ":" and the cache scope ("one-shot" without one).
std::uint64_t prompt_cache_hash(std::string_view model_id, std::optional<std::string_view> cache_scope);

// "store" false, "prompt_cache_key" "ilvo-" + 16 hex digits, "reasoning"
// {"effort"[, "context": "current_turn" for gpt-5.6 models]} with an effort,
// "service_tier" with a tier.
kit::json::Object openai_responses_request_parameters(std::string_view model_id,
                                                      std::optional<std::string_view> cache_scope,
                                                      std::optional<std::string_view> effort,
                                                      std::optional<std::string_view> service_tier);

// The larger of the record's cache-creation count and the reply's
// "/usage/input_tokens_details/cache_write_tokens" bounded by the record's
// input count; the record's count (or 0) without an input count.
std::uint64_t reported_cache_creation_input_tokens(const brask::harness::TokenUsage& usage,
                                                   const kit::json::Value& raw_reply);

}  // namespace ilvo::host
