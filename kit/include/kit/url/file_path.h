// Between file URLs and local (POSIX) paths.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/url/error.h"
#include "kit/url/url.h"

namespace kit::url {

// The local path a file URL names: "/" followed by the percent-decoded path
// segments joined by "/". The result is bytes and may not be UTF-8.
// Refused: a scheme other than "file" (not_file_url), a host other than the
// empty one ("localhost" is parsed to empty) (file_host_not_local), and a
// segment that decodes to a "/" or a NUL byte (file_path_encoded_separator):
// "%2F" would splice a hidden "../" past the parser's dot-segment removal,
// and a NUL would cut the path short at the operating system.
std::expected<std::string, UrlError> file_url_to_path(const Url& url);

// "file://" followed by the absolute path with each segment percent-encoded
// (controls, space, " # % < > ? ` { } and every byte above 0x7E), so that
// parsing the result and file_url_to_path() give the path back. Empty and
// "." segments are kept as the parser would normalise them (a "." segment is
// dropped). Nothing for a relative path, or for one with a ".." segment: a
// URL cannot keep ".." and resolving it by text could name another file
// through a symbolic link.
std::optional<std::string> file_url_from_path(std::string_view path);

}  // namespace kit::url
