// The JSON documents that `models`, `probe-model` and `check-ilvo` print:
// their records (keys in the order declared here) and their writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/client/status.h"
#include "ilvo/host/provider_kind.h"
#include "kit/json/record.h"

namespace ilvo::host {

// Plain structs carry the results of three commands to their JSON writers, and the tables at the
// end of the header decide how each struct looks as text. Those tables pair enumerators with
// strings and member pointers with keys, so a new member stays out of the JSON until it gets a
// field entry there. Reports nest: a discovery report holds credential and model records, which
// are written through their own tables. Defaults claim nothing good, so a half-filled report never
// reads as verified.
enum class ModelVerification : std::uint8_t { verified, compatible, unverified };
enum class CapabilitySupport : std::uint8_t { supported, unsupported, unknown };
enum class ProbeModelStatus : std::uint8_t { verified, unsupported, transient_failure };

struct DiscoveredModel {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> created_at;  // left out when unknown
  ModelVerification verification = ModelVerification::unverified;
  CapabilitySupport supports_tools = CapabilitySupport::unknown;

  // Compares every member; a missing created_at equals only another missing one, so it differs
  // from a present 0.
  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;
};

// The flags are independent: required true with available false is a missing key, while both false
// is a kind that needs none.
struct CredentialState {
  bool required = false;   // the kind needs an API key
  bool available = false;  // a key was given
};

// The `models` result: the list, or an empty list and the error text.
struct ModelDiscoveryReport {
  ProviderKind provider = ProviderKind::openai;
  CredentialState credential;
  std::vector<DiscoveredModel> models;
  // Tells a failed listing from one that found no models, since the list is empty in both cases.
  std::optional<std::string> error;
};

struct ProbeModelReport {
  ProviderKind provider = ProviderKind::openai;
  std::string model;
  // Starts as unsupported, so a transient failure has to be set explicitly or it reads as a
  // lasting verdict on the model.
  ProbeModelStatus status = ProbeModelStatus::unsupported;
  // Kept apart from the status, so a report can show a completed call even when the verdict is not
  // verified.
  bool tool_call_completed = false;
  std::optional<std::string> response;
  std::optional<std::string> error;
};

// The `check-ilvo` result: the browser's status report without its envelope
// status and build identity.
struct AgentStatusOutput {
  std::string request_id;
  std::string overall_status;
  // Both counts are stored as given; nothing here ties them to the number of checks.
  std::uint64_t running_count = 0;
  std::uint64_t total_count = 0;
  std::vector<client::StatusCheck> checks;
};

// One compact line each, without the line feed; the `check-ilvo` output in
// the two-space indented form.
std::string encode_model_discovery(const ModelDiscoveryReport& report);
std::string encode_probe_report(const ProbeModelReport& report);
std::string encode_agent_status(const AgentStatusOutput& status);

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ModelVerification> = [] {
  using V = ilvo::host::ModelVerification;
  // The 3 is the number of pairs, so a fourth enumerator needs its own pair and a 4 here. Output
  // depends on the strings, not the enumerator names.
  return kit::json::Enum<V, 3>{
      "ModelVerification", {{{"verified", V::verified}, {"compatible", V::compatible}, {"unverified", V::unverified}}}};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::CapabilitySupport> = [] {
  using V = ilvo::host::CapabilitySupport;
  // Unknown support is written out as a value, unlike an unknown creation time, whose key
  // disappears.
  return kit::json::Enum<V, 3>{
      "CapabilitySupport", {{{"supported", V::supported}, {"unsupported", V::unsupported}, {"unknown", V::unknown}}}};
}();

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ProbeModelStatus> = [] {
  using V = ilvo::host::ProbeModelStatus;
  return kit::json::Enum<V, 3>{
      "ProbeModelStatus",
      {{{"verified", V::verified}, {"unsupported", V::unsupported}, {"transient_failure", V::transient_failure}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::DiscoveredModel> = [] {
  using namespace kit::json;
  using M = ilvo::host::DiscoveredModel;
  // Field order is key order. With id "m", name "M" and the defaults, the result is
  // {"id":"m","display_name":"M","verification":"unverified","supports_tools":"unknown"}.
  return Record{"DiscoveredModel",
                field("id", &M::id),
                field("display_name", &M::display_name),
                optional("created_at", &M::created_at, omit_when_absent),
                field("verification", &M::verification),
                field("supports_tools", &M::supports_tools)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::CredentialState> = [] {
  using namespace kit::json;
  using C = ilvo::host::CredentialState;
  return Record{"CredentialState", field("required", &C::required), field("available", &C::available)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::ModelDiscoveryReport> = [] {
  using namespace kit::json;
  using R = ilvo::host::ModelDiscoveryReport;
  // A failed listing still carries "models":[] beside its error, so readers can rely on the list
  // being there.
  return Record{"ModelDiscoveryReport", field("provider", &R::provider), field("credential", &R::credential),
                field("models", &R::models), optional("error", &R::error, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::ProbeModelReport> = [] {
  using namespace kit::json;
  using R = ilvo::host::ProbeModelReport;
  // The two optional texts are independent, so a report may carry a response, an error, both or
  // neither.
  return Record{"ProbeModelReport",
                field("provider", &R::provider),
                field("model", &R::model),
                field("status", &R::status),
                field("tool_call_completed", &R::tool_call_completed),
                optional("response", &R::response, omit_when_absent),
                optional("error", &R::error, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::AgentStatusOutput> = [] {
  using namespace kit::json;
  using S = ilvo::host::AgentStatusOutput;
  // No field is optional here: zero counts and an empty checks list are still written.
  return Record{"AgentStatusOutput",
                field("request_id", &S::request_id),
                field("overall_status", &S::overall_status),
                field("running_count", &S::running_count),
                field("total_count", &S::total_count),
                field("checks", &S::checks)};
}();
