// A URL's host: a domain (already through UTS #46 to ASCII), an IPv4 or IPv6
// address, an opaque host of a non-special scheme, or the empty host.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kit/url/error.h"

namespace kit::url {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  // The serialized host as it appears in an href: "example.com", "127.0.0.1",
  // "[::1]" (with brackets), the percent-encoded opaque host, or "".
  std::string text;
  std::uint32_t ipv4 = 0;               // set when kind is ipv4
  std::array<std::uint16_t, 8> ipv6{};  // set when kind is ipv6

  friend bool operator==(const Host&, const Host&) = default;
};

// Parses a host the way the URL parser does for the authority of a URL:
// `special` selects domain processing (special schemes) over an opaque host.
// `input` is the raw authority text, still percent-encoded. An empty input is
// the empty host for opaque hosts and a domain-to-ASCII failure otherwise.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special);

// The text form of an address: dotted decimal, and the compressed lower-case
// IPv6 form without brackets.
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace kit::url
