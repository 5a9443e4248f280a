// `models`: the chat-capable models of one provider kind, marked by how far
// each is verified, from the right source for the kind.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brask/provider/model_catalog.h"
#include "ilvo/host/dispatch.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/flow_settings.h"
#include "ilvo/host/output_records.h"
#include "ilvo/host/provider_kind.h"
#include "ilvo/host/session_preparation.h"

namespace ilvo::host {

struct DiscoverySettings {
  FlowSettings flow;
  StoreSource stores;  // the local models of `ilvo`
};

// Keeps the chat candidates of a provider listing (OpenRouter's only when
// they take tools) and marks each: verified and supported when the supported
// models hold it, else compatible (OpenRouter) or unverified, with tools
// supported when the listing says so and unknown otherwise.
std::vector<DiscoveredModel> classify_discovered_models(ProviderKind kind,
                                                        const std::vector<brask::provider::Model>& found);

// qeth and tarnel: their fixed lists; ilvo: the installed local models;
// every other kind: the provider's listing, classified and sorted.
DiscoveryResult discover_models(ProviderKind kind, std::optional<std::string> api_key,
                                std::optional<std::string> base_url, std::stop_token stop = {},
                                const DiscoverySettings& settings = {});

}  // namespace ilvo::host
