// Values fixed when the program is built (CMake cache variables
// ILVO_WEBSHARE_GATEWAY_HOST, ILVO_BRIGHT_DATA_ROOT_CA_FILE and
// ILVO_ENGINE_MANIFEST_FILE). Functions that use them take them as
// parameters where tests need stand-ins.
#pragma once

#include <string_view>

namespace ilvo::models::build_inputs {

// The host name of the Webshare proxy gateway.
std::string_view webshare_gateway_host();
// The Bright Data proxy service's root CA: one PEM CERTIFICATE block.
std::string_view bright_data_root_ca_pem();
// The browser engine's build manifest (JSON); only chromium.version is read.
std::string_view engine_manifest_json();

}  // namespace ilvo::models::build_inputs
