#include "kit/url/file_path.h"

#include "char_class.h"
#include "kit/url/percent.h"

namespace kit::url {

namespace {

// Bytes a path segment of a file URL must encode to come back unchanged
// from the parser: controls, space, " # % < > ? ` { }, bytes above 0x7E,
// and "\", which the parser would read as a separator in a file URL.
bool encodes_in_segment(unsigned char b) {
  return b <= 0x20 || b >= 0x7F || b == '"' || b == '#' || b == '%' || b == '<' || b == '>' || b == '?' || b == '`' ||
         b == '{' || b == '}' || b == '\\';
}

}  // namespace

std::expected<std::string, UrlError> file_url_to_path(const Url& url) {
  if (url.scheme() != "file") return std::unexpected(UrlError{UrlErrorKind::not_file_url});
  if (url.host() && url.host()->kind != HostKind::empty)
    return std::unexpected(UrlError{UrlErrorKind::file_host_not_local});
  std::string path;
  for (const auto& segment : url.path_segments()) {
    path.push_back('/');
    const std::string decoded = percent_decode(segment);
    if (decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected(UrlError{UrlErrorKind::file_path_encoded_separator});
    path += decoded;
  }
  // A file URL always has at least one segment; keep the root for safety.
  if (path.empty()) path.push_back('/');
  return path;
}

std::optional<std::string> file_url_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out = "file://";
  out.reserve(out.size() + path.size() + 16);
  bool first = true;
  bool ends_in_dot = false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ends_in_dot = segment == ".";
    if (segment == "..") return std::nullopt;
    if (!ends_in_dot) {
      out.push_back('/');
      for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto b = static_cast<unsigned char>(segment[i]);
        // The parser turns a first segment "C|" into the drive letter "C:".
        const bool drive_bar = first && i == 1 && b == '|' && segment.size() == 2 && detail::is_ascii_alpha(segment[0]);
        if (encodes_in_segment(b) || drive_bar) {
          detail::append_percent_byte(out, b);
        } else {
          out.push_back(static_cast<char>(b));
        }
      }
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/dir/." names the directory, which the parser writes with a final "/".
  if (ends_in_dot) out.push_back('/');
  return out;
}

}  // namespace kit::url
