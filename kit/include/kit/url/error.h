// The one error of the URL module. Parse failures are named after the
// validation errors of the WHATWG URL Standard that end parsing, so callers
// can word their own messages; the remaining kinds belong to turning a file
// URL into a local path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kit::url {

enum class UrlErrorKind : std::uint8_t {
  // Parsing.
  missing_scheme_non_relative_url,  // no scheme, and no base (or the base has an opaque path)
  host_missing,                     // a special URL, or credentials, without a host
  port_out_of_range,                // port above 65535
  port_invalid,                     // port holds something other than digits
  domain_to_ascii,                  // UTS #46 processing refused the domain
  domain_invalid_code_point,        // the domain holds a forbidden domain code point
  host_invalid_code_point,          // an opaque host holds a forbidden host code point
  ipv4_too_many_parts,
  ipv4_non_numeric_part,
  ipv4_out_of_range_part,
  ipv6_unclosed,
  ipv6_invalid_compression,
  ipv6_too_many_pieces,
  ipv6_multiple_compression,
  ipv6_invalid_code_point,
  ipv6_too_few_pieces,
  ipv4_in_ipv6_too_many_pieces,
  ipv4_in_ipv6_invalid_code_point,
  ipv4_in_ipv6_out_of_range_part,
  ipv4_in_ipv6_too_few_parts,
  // Turning a file URL into a local path.
  not_file_url,                // the scheme is not "file"
  file_host_not_local,         // the host is neither empty nor localhost
  file_path_encoded_separator  // a path segment decodes to a "/" or a NUL byte
};

struct UrlError {
  UrlErrorKind kind = UrlErrorKind::missing_scheme_non_relative_url;

  // The standard's identifier, e.g. "port-out-of-range", "IPv4-too-many-parts".
  std::string_view name() const;
  // The identifier as plain words ("port out of range"); the missing-scheme
  // failure reads "relative URL without a base".
  std::string_view message() const;
  std::string to_string() const { return std::string(message()); }

  friend bool operator==(const UrlError&, const UrlError&) = default;
};

}  // namespace kit::url
