// What the differential test cannot see through Node's accessors: the kinds
// and absence of components, the numeric addresses, the failure kinds, and
// inputs that are not well-formed UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "kit/url/url.h"

namespace {

using kit::url::HostKind;
using kit::url::parse;
using kit::url::Url;
using kit::url::UrlErrorKind;

// Returns an empty Url after a failure, so the test goes on and reports its other checks instead
// of reading a value that is not there.
Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = parse(input, base);
  EXPECT_TRUE(url.has_value()) << input << ": " << (url ? "" : url.error().message());
  return url ? *url : Url{};
}

// "?" and "#" with nothing after them are present and empty; without them
// the component is absent. Node's search and hash show both as "".
TEST(UrlParse, QueryAndFragmentKeepEmptyApartFromAbsent) {
  struct Case {
    const char* input;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"http://h/", std::nullopt, std::nullopt},
      {"http://h/?", "", std::nullopt},
      {"http://h/#", std::nullopt, ""},
      {"http://h/?#", "", ""},
      {"http://h/?a#", "a", ""},
      {"sc:x?", "", std::nullopt},
      {"sc:x#", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.query(), c.query) << c.input;
    EXPECT_EQ(url.fragment(), c.fragment) << c.input;
    EXPECT_EQ(url.search(), c.query && !c.query->empty() ? "?" + *c.query : "") << c.input;  // never "?" alone
    // href() keeps a lone "?" or "#" that search() leaves out, so a URL cannot be rebuilt from
    // search() without losing it.
    EXPECT_EQ(url.href(), c.input);
  }
}

// Each input replaces the base from its own part onward. "" keeps the path and query "q" but drops
// the fragment, "#" keeps the query and sets an empty fragment, "?" sets an empty query, and "x"
// names a new path and so loses the query.
TEST(UrlParse, EmptyQueryAndFragmentComeFromTheBaseOrNot) {
  const Url base = must_parse("http://h/p?q#f");
  EXPECT_EQ(must_parse("", &base).query(), "q");
  EXPECT_EQ(must_parse("", &base).fragment(), std::nullopt);
  EXPECT_EQ(must_parse("#", &base).query(), "q");
  EXPECT_EQ(must_parse("#", &base).fragment(), "");
  EXPECT_EQ(must_parse("?", &base).query(), "");
  EXPECT_EQ(must_parse("x", &base).query(), std::nullopt);
}

TEST(UrlParse, HostKindsAndAbsence) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;  // nullopt: no host at all
    const char* text;
  };
  // The scheme decides how a host is read. http lowers case and recognises numbers, while foo
  // keeps "Ex%41mple" as written. For file, localhost in any case becomes the empty host, which
  // still differs from the missing host of "foo:/x".
  const Case cases[] = {
      {"http://Example.COM/", HostKind::domain, "example.com"},
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostKind::ipv6, "[::1]"},
      {"foo://Ex%41mple/", HostKind::opaque, "Ex%41mple"},
      {"foo://", HostKind::empty, ""},
      {"file:///x", HostKind::empty, ""},
      {"file://localhost/x", HostKind::empty, ""},
      {"file://LocalHost/x", HostKind::empty, ""},
      {"foo:/x", std::nullopt, ""},
      {"mailto:a@b", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    // An assertion, not an expectation, because the lines below read through host() and need it to
    // be there.
    ASSERT_EQ(url.host().has_value(), c.kind.has_value()) << c.input;
    if (!c.kind) continue;
    EXPECT_EQ(url.host()->kind, *c.kind) << c.input;
    EXPECT_EQ(url.host()->text, c.text) << c.input;
  }
}

TEST(UrlParse, AddressesCarryTheirNumbers) {
  // The last part of an IPv4 address fills the bytes that remain: in "0x7f.1" the 1 covers three
  // of them, giving 7F 00 00 01. A single number covers all four, so 4294967295 is the largest
  // that fits.
  EXPECT_EQ(must_parse("http://0x7f.1/").host()->ipv4, 0x7F000001u);
  EXPECT_EQ(must_parse("http://4294967295/").host()->ipv4, 0xFFFFFFFFu);
  // The dotted tail fills two pieces of 16 bits: 192.168 is C0A8 and 0.1 is 0001.
  const std::array<std::uint16_t, 8> mapped{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001};
  EXPECT_EQ(must_parse("http://[::ffff:192.168.0.1]/").host()->ipv6, mapped);
}

// A port is dropped when it is the default of its own scheme: 80 goes for http but stays for
// https. foo has no default, so 80 stays there too, and without a port port_or_default() has
// nothing to give.
TEST(UrlParse, PortIsAbsentWhenDefault) {
  const Url http = must_parse("http://h:80/");
  EXPECT_EQ(http.port(), std::nullopt);
  EXPECT_EQ(http.port_or_default(), 80);
  const Url https = must_parse("HTTPS://h:80/");
  EXPECT_EQ(https.port(), 80);
  EXPECT_EQ(https.href(), "https://h:80/");
  EXPECT_EQ(must_parse("foo://h:80/").port(), 80);
  EXPECT_EQ(must_parse("foo://h/").port_or_default(), std::nullopt);
  EXPECT_EQ(must_parse("file:///x").port_or_default(), std::nullopt);
}

TEST(UrlParse, PathIsSegmentsOrOpaque) {
  // "%2e" counts as ".", so it is skipped, and ".." takes away b; that leaves a and "c%20d", still
  // encoded. The slash at the end adds the empty last segment.
  const Url list = must_parse("http://h/a/%2e/b/../c%20d/");
  EXPECT_FALSE(list.has_opaque_path());
  EXPECT_EQ(std::vector<std::string>(list.path_segments().begin(), list.path_segments().end()),
            (std::vector<std::string>{"a", "c%20d", ""}));
  EXPECT_EQ(list.opaque_path(), "");

  // No slash follows the scheme, so the path is one opaque text: its ".." is not resolved and it
  // has no segments. The query is still split off at the "?".
  const Url opaque = must_parse("mailto:a/../b@c?x");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_TRUE(opaque.path_segments().empty());
  EXPECT_EQ(opaque.opaque_path(), "a/../b@c");
}

TEST(UrlParse, CredentialsAreSplitAtTheFirstColon) {
  // The last @ ends the credentials and the first colon splits them: the user is "a", the password
  // "b:c@d", whose colon and @ are encoded so that the URL reads back the same way.
  const Url url = must_parse("http://a:b:c@d@h/");
  EXPECT_EQ(url.username(), "a");
  EXPECT_EQ(url.password(), "b%3Ac%40d");
  EXPECT_TRUE(url.includes_credentials());
  // Separators with nothing between them leave user and password empty, which counts as no
  // credentials.
  EXPECT_FALSE(must_parse("http://:@h/").includes_credentials());
}

TEST(UrlParse, FailuresNameTheStandardsError) {
  struct Case {
    const char* input;
    UrlErrorKind kind;
  };
  const Case cases[] = {
      {"no scheme here", UrlErrorKind::missing_scheme_non_relative_url},
      {"", UrlErrorKind::missing_scheme_non_relative_url},
      {"//h/p", UrlErrorKind::missing_scheme_non_relative_url},
      {"http://", UrlErrorKind::host_missing},
      {"http://user@/", UrlErrorKind::host_missing},
      {"http://:80/", UrlErrorKind::host_missing},
      {"foo://u@/", UrlErrorKind::host_missing},
      {"http://h:65536/", UrlErrorKind::port_out_of_range},
      {"http://h:99999999999999999999/", UrlErrorKind::port_out_of_range},
      {"http://h:8x/", UrlErrorKind::port_invalid},
      {"http://h:-1/", UrlErrorKind::port_invalid},
      {"http://\xC2\xAD/", UrlErrorKind::domain_to_ascii},  // soft hyphen only: maps to nothing
      {"http://xn--a.com/", UrlErrorKind::domain_to_ascii},
      {"http://a\xE2\x80\x8D"
       "b/",
       UrlErrorKind::domain_to_ascii},  // zero-width joiner out of context
      {"http://a%25b/", UrlErrorKind::domain_invalid_code_point},
      {"http://a%00b/", UrlErrorKind::domain_invalid_code_point},
      {"http://a<b/", UrlErrorKind::domain_invalid_code_point},
      {"foo://a<b/", UrlErrorKind::host_invalid_code_point},
      {"foo://a^b/", UrlErrorKind::host_invalid_code_point},
      {"http://1.2.3.4.5/", UrlErrorKind::ipv4_too_many_parts},
      {"http://1.2.x.4/", UrlErrorKind::ipv4_non_numeric_part},
      {"http://1.2.3.08/", UrlErrorKind::ipv4_non_numeric_part},
      {"http://256.1.1.1/", UrlErrorKind::ipv4_out_of_range_part},
      {"http://1.16777216/", UrlErrorKind::ipv4_out_of_range_part},
      {"http://4294967296/", UrlErrorKind::ipv4_out_of_range_part},
      {"http://[::1/", UrlErrorKind::ipv6_unclosed},
      {"http://[:1]/", UrlErrorKind::ipv6_invalid_compression},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlErrorKind::ipv6_too_many_pieces},
      {"http://[1::2::3]/", UrlErrorKind::ipv6_multiple_compression},
      {"http://[1:]/", UrlErrorKind::ipv6_invalid_code_point},
      {"http://[g::]/", UrlErrorKind::ipv6_invalid_code_point},
      {"http://[1:2:3]/", UrlErrorKind::ipv6_too_few_pieces},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlErrorKind::ipv4_in_ipv6_too_many_pieces},
      {"http://[::1.2.3.04]/", UrlErrorKind::ipv4_in_ipv6_invalid_code_point},
      {"http://[::.1.2.3]/", UrlErrorKind::ipv4_in_ipv6_invalid_code_point},
      {"http://[::1.2.3.256]/", UrlErrorKind::ipv4_in_ipv6_out_of_range_part},
      {"http://[::1.2.3]/", UrlErrorKind::ipv4_in_ipv6_too_few_parts},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    // Must stop the test when the input parses, because the next line reads error(), which exists
    // only on failure.
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().kind, c.kind) << c.input << ": got " << url.error().name();
  }
}

// An opaque path has no segments to resolve "z" against, so the error is the same as with no base
// at all.
TEST(UrlParse, RelativeInputNeedsABaseWithAListPath) {
  const Url opaque = must_parse("mailto:x@y");
  const auto relative = parse("z", &opaque);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, UrlErrorKind::missing_scheme_non_relative_url);
  // Only a fragment can be added to a base with an opaque path.
  EXPECT_EQ(must_parse("#f", &opaque).href(), "mailto:x@y#f");
}

// message() gives words for people and name() the identifier of the same error, so the two are not
// interchangeable.
TEST(UrlParse, ErrorWordsForCallers) {
  const auto error = parse("plain words with spaces").error();
  EXPECT_EQ(error.message(), "relative URL without a base");
  EXPECT_EQ(error.name(), "missing-scheme-non-relative-URL");
  EXPECT_EQ(parse("http://h:70000/").error().message(), "port out of range");
  EXPECT_EQ(parse("foo://a b/").error().name(), "host-invalid-code-point");
}

// Inputs arrive as bytes: ill-formed UTF-8 reads as U+FFFD, and NUL bytes
// inside a view are characters like any other control.
TEST(UrlParse, IllFormedUtf8AndEmbeddedNul) {
  // A sequence cut short becomes one U+FFFD, not one for each byte: E2 82 gives a single
  // "%EF%BF%BD". to_utf8_lossy would write two for the same bytes.
  EXPECT_EQ(must_parse("http://h/\xFF?\xC3#\xE2\x82").href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_EQ(must_parse("sc:\xF0\x9F\x98").href(), "sc:%EF%BF%BD");
  EXPECT_EQ(parse("http://\xFF/").error().kind, UrlErrorKind::domain_to_ascii);
  EXPECT_EQ(parse("http://%FF/").error().kind, UrlErrorKind::domain_to_ascii);
  // The views carry their lengths, 12 and 11, since one made from the literal alone would end at
  // the first NUL. Inside the path the NUL is encoded as "%00"; at either end of the input it is
  // trimmed.
  EXPECT_EQ(must_parse(std::string_view("http://h/a\0b", 12)).pathname(), "/a%00b");
  EXPECT_EQ(must_parse(std::string_view("\0http://h/\0", 11)).href(), "http://h/");
}

TEST(UrlParse, SerializerKeepsAPathStartingWithEmptySegmentOffTheAuthority) {
  const Url url = must_parse("web+demo:/.//not-a-host/");
  EXPECT_FALSE(url.host().has_value());
  EXPECT_EQ(url.pathname(), "//not-a-host/");
  EXPECT_EQ(url.href(), "web+demo:/.//not-a-host/");
  EXPECT_EQ(url.href_without_fragment(), must_parse("web+demo:/.//not-a-host/#f").href_without_fragment());
}

TEST(UrlHost, ParseHostAloneFollowsTheScheme) {
  // The second argument says whether the scheme is special: if true, the host is decoded and
  // lowered to a domain, if false, it stays as written.
  const auto special = kit::url::parse_host("EX%41mple", true);
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(special->kind, HostKind::domain);
  EXPECT_EQ(special->text, "example");
  const auto opaque = kit::url::parse_host("EX%41mple", false);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->kind, HostKind::opaque);
  EXPECT_EQ(opaque->text, "EX%41mple");
  EXPECT_EQ(kit::url::parse_host("", false)->kind, HostKind::empty);
  EXPECT_EQ(kit::url::parse_host("", true).error().kind, UrlErrorKind::domain_to_ascii);
  EXPECT_EQ(kit::url::parse_host("[", true).error().kind, UrlErrorKind::ipv6_unclosed);
}

}  // namespace
