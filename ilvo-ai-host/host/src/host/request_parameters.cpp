/*
 * Builds the extra request fields that each provider style needs for reasoning effort and service
 * tier, and reads cache-write counts back from a reply. Options that are not set are left out of
 * the object rather than sent as null. The OpenAI Responses form also carries a cache key derived
 * from the model and the cache scope.
 */
#include "ilvo/host/request_parameters.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kit/hash/hash.h"

namespace ilvo::host {

using kit::json::Object;
using kit::json::Value;

std::optional<Object> openai_compatible_request_parameters(std::optional<std::string_view> effort,
                                                           std::optional<std::string_view> service_tier) {
  if (!effort && !service_tier) return std::nullopt;
  Object o;
  if (effort) o.insert_or_assign("reasoning_effort", Value(*effort));
  if (service_tier) o.insert_or_assign("service_tier", Value(*service_tier));
  return o;
}

Object openrouter_request_parameters(std::optional<std::string_view> effort,
                                     std::optional<std::string_view> service_tier) {
  Object o = openai_compatible_request_parameters(effort, service_tier).value_or(Object{});
  // Asks OpenRouter to route only to providers that support every parameter sent, so effort or
  // tier is not silently ignored.
  o.insert_or_assign("provider", Value(Object{{"require_parameters", Value(true)}}));
  return o;
}

std::uint64_t prompt_cache_hash(std::string_view model_id, std::optional<std::string_view> cache_scope) {
  // Each result seeds the next hash, so model m with scope s hashes like the single text "m:s".
  // Changing the order or the separator changes every cache key.
  return kit::hash::fnv1a64(cache_scope.value_or("one-shot"), kit::hash::fnv1a64(":", kit::hash::fnv1a64(model_id)));
}

namespace {

// Lowers only text, so prefix must already be lower case.
bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Object openai_responses_request_parameters(std::string_view model_id, std::optional<std::string_view> cache_scope,
                                           std::optional<std::string_view> effort,
                                           std::optional<std::string_view> service_tier) {
  // Sixteen digits and the terminating null. The padding keeps the key length fixed: a hash of 255
  // ends in 00ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(prompt_cache_hash(model_id, cache_scope)));
  Object o;
  o.insert_or_assign("store", Value(false));
  o.insert_or_assign("prompt_cache_key", Value(std::string("ilvo-") + hex));
  if (effort) {
    Object reasoning{{"effort", Value(*effort)}};
    if (starts_with_ascii_lower(model_id, "gpt-5.6")) reasoning.insert_or_assign("context", Value("current_turn"));
    o.insert_or_assign("reasoning", Value(std::move(reasoning)));
  }
  if (service_tier) o.insert_or_assign("service_tier", Value(*service_tier));
  return o;
}

// Takes the larger of the parsed count and the raw one, with the raw one capped at the input
// tokens. With input 100, parsed 30 and raw 250, the result is 100; with raw 20 it is 30. Without
// an input count there is no cap to apply, so the raw count is ignored.
std::uint64_t reported_cache_creation_input_tokens(const brask::harness::TokenUsage& usage, const Value& raw_reply) {
  std::uint64_t written = 0;
  const Value* v = raw_reply.find("usage");
  v = v ? v->find("input_tokens_details") : nullptr;
  v = v ? v->find("cache_write_tokens") : nullptr;
  if (const auto* n = v ? v->if_number() : nullptr; n && n->is_u64()) written = n->u64();
  const std::uint64_t recorded = usage.cache_creation_input_tokens.value_or(0);
  if (!usage.input_tokens) return recorded;
  return std::max(recorded, std::min(*usage.input_tokens, written));
}

}  // namespace ilvo::host
