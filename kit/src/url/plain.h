// The plain forms the URL parser reads without its state machine: most URLs
// met in practice. Each returns false for anything else, and the caller then
// takes the full path, which decides every case these leave to it.
#pragma once

#include <string_view>

#include "kit/url/host.h"

namespace kit::url::detail {

// A host of a special URL that needs nothing but lower-casing (ASCII, no "%"
// or Punycode label, no forbidden byte), or a valid IPv4 address so written.
bool parse_plain_domain(std::string_view input, Host& out);

}  // namespace kit::url::detail
