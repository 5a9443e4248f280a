/*
 * Tests the two directions between local paths and file URLs. file_url_to_path takes a parsed URL,
 * decodes its segments and refuses what names no local file; file_url_from_path takes an absolute
 * path and encodes it, or gives nullopt. The last test sends awkward paths out and back through
 * the parser, which binds the two together: a character may stay unencoded only if the parser
 * leaves it alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/url/file_path.h"

namespace {

using kit::url::file_url_from_path;
using kit::url::file_url_to_path;
using kit::url::UrlErrorKind;

// A URL that does not parse is recorded as a test failure, and its error is handed on so that the
// caller never reads a missing value.
std::expected<std::string, kit::url::UrlError> path_of(std::string_view text) {
  auto url = kit::url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  if (!url) return std::unexpected(url.error());
  return file_url_to_path(*url);
}

TEST(UrlFilePath, ToPathDecodesSegments) {
  struct Case {
    std::string_view url, path;
  };
  // Dot segments are gone before the path is asked for, since the parser resolves "/a/./b/../c" to
  // "/a/c". Decoding happens once: "a%25b" gives "a%b".
  const Case cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///", "/"},
      {"file:///dir/", "/dir/"},
      {"file:///a//b", "/a//b"},
      {"file:///C:/x", "/C:/x"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"file:///x%FFy", "/x\xFFy"},  // bytes, not UTF-8: the caller decides
      {"file:///a%25b", "/a%b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(c.url), c.path) << c.url;
}

TEST(UrlFilePath, ToPathRefusesWhatIsNotALocalFile) {
  struct Case {
    std::string_view url;
    UrlErrorKind kind;
  };
  const Case cases[] = {
      {"http://h/tmp/x", UrlErrorKind::not_file_url},
      {"mailto:x", UrlErrorKind::not_file_url},
      {"file://host/tmp/x", UrlErrorKind::file_host_not_local},
      {"file://127.0.0.1/tmp/x", UrlErrorKind::file_host_not_local},
      {"file:///tmp%2F..%2Fetc/passwd", UrlErrorKind::file_path_encoded_separator},
      {"file:///a%2fb", UrlErrorKind::file_path_encoded_separator},
      {"file:///a%00.png", UrlErrorKind::file_path_encoded_separator},
  };
  for (const auto& c : cases) {
    const auto path = path_of(c.url);
    ASSERT_FALSE(path.has_value()) << c.url << " gave " << *path;
    EXPECT_EQ(path.error().kind, c.kind) << c.url;
  }
}

TEST(UrlFilePath, FromPathEncodesEachSegment) {
  EXPECT_EQ(file_url_from_path("/tmp/shot 1.png"), "file:///tmp/shot%201.png");
  EXPECT_EQ(file_url_from_path("/a/\"#%<>?`{}/b"), "file:///a/%22%23%25%3C%3E%3F%60%7B%7D/b");
  EXPECT_EQ(file_url_from_path("/\xC3\xA9/\xFF"), "file:///%C3%A9/%FF");
  EXPECT_EQ(file_url_from_path("/a\tb\x7F"), "file:///a%09b%7F");
  EXPECT_EQ(file_url_from_path("/keep/-_.~!$&'()*+,;=:@[]^|"), "file:///keep/-_.~!$&'()*+,;=:@[]^|");
  EXPECT_EQ(file_url_from_path("/"), "file:///");
  // "." segments are dropped, and one at the end leaves its slash: "/a/./b/." becomes "/a/b/", so
  // such a path does not come back as it was written.
  EXPECT_EQ(file_url_from_path("/a/./b/."), "file:///a/b/");
}

TEST(UrlFilePath, FromPathRefusesRelativeAndParentSegments) {
  for (std::string_view path : {"", "tmp/x", "./x", "~/x", "/a/../b", "/..", "/a/.."})
    EXPECT_EQ(file_url_from_path(path), std::nullopt) << path;
  // A segment is refused for being exactly "..", not for starting with dots.
  EXPECT_NE(file_url_from_path("/a/..b/...c"), std::nullopt);
}

// Whatever the bytes of the path, the URL reads back to the same path:
// nothing in it is taken for a separator, a drive letter, a query or a
// fragment, and nothing is trimmed.
TEST(UrlFilePath, PathsRoundTripThroughTheParser) {
  const std::string_view paths[] = {
      "/tmp/x.png", "/a b/ c ",        "/a\\b\\..\\c", "/C|/x",         "/c|",           "/C:/x",
      "/x/%41%2F",  "/x\xFF\xFE/\xC3", "/a//b",        "/q?a=1#frag",   "/dir/",         "/\t\n\r/\x01",
      "/%2e%2E/x",  "/.x/x./..x",      "//host/share", "/~/{}[]|^`'\"", "/\xE2\x80\x8B", "/end with space ",
  };
  for (const auto path : paths) {
    const auto url = file_url_from_path(path);
    ASSERT_TRUE(url.has_value()) << path;
    const auto parsed = kit::url::parse(*url);
    ASSERT_TRUE(parsed.has_value()) << *url;
    // The href must equal the text that was written, so nothing may be left for the parser to
    // normalise. "/%2e%2E/x" shows why "%" is encoded: it goes out as "%252e%252E", which is not
    // read as a parent segment, and decodes once to the original.
    EXPECT_EQ(parsed->href(), *url) << "the parser rewrote " << *url;
    EXPECT_EQ(file_url_to_path(*parsed), std::string(path)) << *url;
  }
}

}  // namespace
