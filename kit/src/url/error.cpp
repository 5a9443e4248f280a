/*
 * Gives each URL error kind a fixed identifier and a readable message. UrlError::name and
 * UrlError::message both look their text up in names_of, so the pair for a kind sits together in
 * one switch.
 */
#include "kit/url/error.h"

namespace kit::url {

namespace {

// Both views point at string literals, so text from name() or message() stays valid after the
// UrlError is gone.
struct Names {
  std::string_view name;
  std::string_view message;
};

Names names_of(UrlErrorKind kind) {
  using K = UrlErrorKind;
  // Without a default label, a compiler that warns about unhandled enumerators can point out a new
  // kind that has no case here.
  switch (kind) {
    case K::missing_scheme_non_relative_url:
      return {"missing-scheme-non-relative-URL", "relative URL without a base"};
    case K::host_missing:
      return {"host-missing", "host missing"};
    case K::port_out_of_range:
      return {"port-out-of-range", "port out of range"};
    case K::port_invalid:
      return {"port-invalid", "port invalid"};
    case K::domain_to_ascii:
      return {"domain-to-ASCII", "domain to ASCII"};
    case K::domain_invalid_code_point:
      return {"domain-invalid-code-point", "domain invalid code point"};
    case K::host_invalid_code_point:
      return {"host-invalid-code-point", "host invalid code point"};
    case K::ipv4_too_many_parts:
      return {"IPv4-too-many-parts", "IPv4 too many parts"};
    case K::ipv4_non_numeric_part:
      return {"IPv4-non-numeric-part", "IPv4 non numeric part"};
    case K::ipv4_out_of_range_part:
      return {"IPv4-out-of-range-part", "IPv4 out of range part"};
    case K::ipv6_unclosed:
      return {"IPv6-unclosed", "IPv6 unclosed"};
    // A single colon at the start, as in [:1].
    case K::ipv6_invalid_compression:
      return {"IPv6-invalid-compression", "IPv6 invalid compression"};
    case K::ipv6_too_many_pieces:
      return {"IPv6-too-many-pieces", "IPv6 too many pieces"};
    // A second "::", as in [1::2::3], which would leave the length of each gap undecided.
    case K::ipv6_multiple_compression:
      return {"IPv6-multiple-compression", "IPv6 multiple compression"};
    case K::ipv6_invalid_code_point:
      return {"IPv6-invalid-code-point", "IPv6 invalid code point"};
    // Fewer than eight pieces with no "::" to fill the gap, as in [1:2:3].
    case K::ipv6_too_few_pieces:
      return {"IPv6-too-few-pieces", "IPv6 too few pieces"};
    case K::ipv4_in_ipv6_too_many_pieces:
      return {"IPv4-in-IPv6-too-many-pieces", "IPv4 in IPv6 too many pieces"};
    case K::ipv4_in_ipv6_invalid_code_point:
      return {"IPv4-in-IPv6-invalid-code-point", "IPv4 in IPv6 invalid code point"};
    case K::ipv4_in_ipv6_out_of_range_part:
      return {"IPv4-in-IPv6-out-of-range-part", "IPv4 in IPv6 out of range part"};
    case K::ipv4_in_ipv6_too_few_parts:
      return {"IPv4-in-IPv6-too-few-parts", "IPv4 in IPv6 too few parts"};
    // file_url_to_path returns this kind and the next two: for another scheme, for a host that is
    // not empty, and for a segment that decodes to text with a slash or NUL.
    case K::not_file_url:
      return {"not-file-URL", "not a file URL"};
    case K::file_host_not_local:
      return {"file-host-not-local", "file URL host is not local"};
    case K::file_path_encoded_separator:
      return {"file-path-encoded-separator", "file URL path holds an encoded slash or NUL"};
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum; the caller
  // still gets text to show.
  return {"unknown", "unknown URL error"};
}

}  // namespace

std::string_view UrlError::name() const { return names_of(kind).name; }
std::string_view UrlError::message() const { return names_of(kind).message; }

}  // namespace kit::url
