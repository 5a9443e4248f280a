// A parsed URL and the parser that makes it, following the basic URL parser
// and serializer of the WHATWG URL Standard (without the setters' state
// overrides). The special schemes are ftp, file, http, https, ws and wss;
// every other scheme keeps an opaque host and, without "/" after the colon,
// an opaque path.
//
//   auto url = kit::url::parse("HTTP://Example.COM:80/a/../b?q#f");
//   url->href();      // "http://example.com/b?q#f"
//   url->port();      // nullopt: 80 is the default port of http
//
// Components keep "absent" apart from "present but empty": a URL ending in
// "?" has a query that is the empty string, one without "?" has none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/url/error.h"
#include "kit/url/host.h"

namespace kit::url {

namespace detail {
struct UrlParser;
}

class Url {
 public:
  // Lower-case scheme without the colon: "https".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const { return special_; }
  // Percent-encoded user name and password; empty when not given.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

  // Absent for URLs without an authority ("mailto:x", "sc:/p"); present and
  // of kind `empty` for "file:///p" or "sc://".
  const std::optional<Host>& host() const { return host_; }
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port when there is one.
  std::optional<std::uint16_t> port_or_default() const;

  // An opaque path is the text after "scheme:" of a non-special URL that
  // does not continue with "/"; otherwise the path is a list of segments.
  bool has_opaque_path() const { return opaque_path_; }
  // The percent-encoded segments; empty for an opaque path.
  std::span<const std::string> path_segments() const;
  // The opaque path text; empty for a list path.
  const std::string& opaque_path() const;

  // Percent-encoded, without the leading "?" or "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialized URL.
  std::string href() const;
  // As href() without the fragment.
  std::string href_without_fragment() const;

  // The components a browser's URL object exposes, in the same forms: "https:",
  // the host text or "" when absent, host plus ":port", the port as text or
  // "", the serialized path, and "?query" / "#fragment" ("" when absent or
  // empty).
  std::string protocol() const { return scheme_ + ":"; }
  std::string hostname() const { return host_ ? host_->text : std::string(); }
  std::string host_port() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend struct detail::UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // Either the list of segments or, when opaque_path_, the single text in path_[0].
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;

  void append_path(std::string& out) const;
};

// Parses `input` (UTF-8; ill-formed sequences read as U+FFFD), resolving it
// against `base` when it is relative. Leading and trailing C0 controls and
// spaces are dropped, and tabs and newlines anywhere are ignored.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, ...), if any.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace kit::url
