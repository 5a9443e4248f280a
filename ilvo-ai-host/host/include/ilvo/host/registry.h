// The browser's provider registry, loaded over the local RPC API, and the
// choice of one stored connection from it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "kit/uuid/uuid.h"

namespace ilvo::host {

using RegistryResult = std::expected<brask::config::Registry, std::string>;
using RegistryLoader = std::function<RegistryResult()>;

// Asks the browser (its own local client, `timeout` per request, 15 s in
// production) for the registry. Errors: "Could not load Models from Ilvo: "
// with the client error; "Invalid Models registry: " when the reply does not
// read as a registry.
RegistryResult load_provider_registry(std::chrono::milliseconds timeout = std::chrono::seconds(15));

// With a reference: the first connection whose id equals the reference read
// as a UUID (any standard form), or whose name equals it byte for byte.
// Without one: the connection with the default id. Null when none matches.
const brask::config::Connection* select_stored_connection(std::span<const brask::config::Connection> connections,
                                                          std::optional<std::string_view> reference,
                                                          const std::optional<kit::uuid::Uuid>& default_id);

}  // namespace ilvo::host
