// The browser engine's version and what follows from it: the built-in
// compatibility fingerprint profile the database stores wherever it needs a
// default, and the two upgrades that carry stored identities forward when
// the engine changes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"
#include "ilvo/models/fingerprint/profile.h"
#include "kit/json/value.h"

namespace ilvo::models::fingerprint {

// The pinned Chrome identity that `fingerprint_chrome_identity` replaces.
inline constexpr std::string_view previous_chrome_identity = "152.0.7977.83";

// chromium.version of an engine build manifest, or the message of the
// defect that stops the program.
std::expected<std::string, std::string> engine_version_from_manifest(std::string_view manifest);

// The engine version of the manifest built into the program, read once per
// process. A defective manifest stops the program.
const std::string& engine_chromium_version();

// The built-in profile for an engine version (the validator's error, should
// the table ever break a rule).
Result<FingerprintProfile> builtin_fingerprint_profile(std::string_view engine_version);
// The built-in profile for the running engine; built and validated again on
// every call. A failure stops the program.
FingerprintProfile builtin_fingerprint_profile();

// The Chrome identity upgrade of a stored profile object, in place: a
// chrome_version of exactly 152.0.7977.83 not pinned by
// chrome_version_follows_engine false follows the engine from now on.
// Returns whether the object changed; the caller validates it afterwards.
bool fingerprint_chrome_identity(kit::json::Object& profile);
bool fingerprint_chrome_identity(kit::json::Object& profile, std::string_view engine_version);

// A reduced User-Agent preset (macOS, Windows, Android or Windows Edge, with
// Chrome/<M>.0.0.0) raised to the major version of `version`; any other text
// comes back unchanged.
std::string upgrade_reduced_user_agent(std::string_view user_agent, std::string_view version);

}  // namespace ilvo::models::fingerprint
