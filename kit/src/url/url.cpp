// Serialization and the read accessors of Url.
#include "kit/url/url.h"

#include <array>

namespace kit::url {

namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

// The comparison is exact, so the scheme must already be in lower case: "HTTP" is not found.
bool is_special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return true;
  return false;
}

// No value can mean two things: "file" is special but has no port, and any other scheme without
// one is not in the table.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return s.port;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::span<const std::string> Url::path_segments() const {
  if (opaque_path_) return {};
  return path_;
}

// The result is a reference, so the empty case needs an object that outlives the call, hence the
// static string. An opaque path is read from path_.front(), so path_ must not be empty while
// opaque_path_ is set.
const std::string& Url::opaque_path() const { return opaque_path_ ? path_.front() : empty_string(); }

void Url::append_path(std::string& out) const {
  if (opaque_path_) {
    out += path_.front();
    return;
  }
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
}

std::string Url::href_without_fragment() const {
  std::string out;
  // 3 covers "://", and 8 covers the ":" and "@" of credentials plus ":" and five port digits. The
  // fragment is added at the reserve so that href() can append it without growing the buffer.
  std::size_t size = scheme_.size() + 3 + username_.size() + password_.size() + 8 + (query_ ? query_->size() + 1 : 0);
  if (host_) size += host_->text.size();
  for (const auto& s : path_) size += s.size() + 1;
  out.reserve(size + (fragment_ ? fragment_->size() + 1 : 0));
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_->text;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Without "/." the path "//p" would read back as a host.
    out += "/.";
  }
  // With path_ {"", "p"} and no host the text after the scheme is "/.//p"; pathname() leaves the
  // "/." out and gives "//p".
  append_path(out);
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::host_port() const {
  if (!host_) return {};
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  std::string out;
  append_path(out);
  return out;
}

// An empty query and an absent one both give "", while href() keeps the bare "?" of an empty one.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

}  // namespace kit::url
