/*
 * Holds check_endpoint to its rules for the address of a service. Each case gives either the
 * normalised URL or the one fault expected: text that is no absolute URL, an address with parts
 * that are not allowed, or plain http to a host other than this machine. The checks apply to the
 * parsed URL, so spellings that mean the same address get the same answer.
 */
#include "kit/url/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kit::url::EndpointFault;

TEST(UrlEndpoint, SaysWhichRuleFailed) {
  struct Case {
    std::string text;
    std::optional<EndpointFault> fault;  // none: accepted
    std::string href;                    // the normalised form when accepted
  };
  const std::vector<Case> cases = {
      {"https://api.example/v1/pellow", {}, "https://api.example/v1/pellow"},
      {"HTTPS://API.EXAMPLE:8443/a/long/path", {}, "https://api.example:8443/a/long/path"},
      {"https://api.example", {}, "https://api.example/"},
      {"http://localhost:8080/x", {}, "http://localhost:8080/x"},
      {"http://127.0.0.1/x", {}, "http://127.0.0.1/x"},
      {"http://[::1]:9/x", {}, "http://[::1]:9/x"},
      {"http://0x7f.1/", {}, "http://127.0.0.1/"},
      {"http://127.0.0.2/", EndpointFault::plain_remote, ""},
      {"http://10.0.0.8/", EndpointFault::plain_remote, ""},
      {"http://api.example/", EndpointFault::plain_remote, ""},
      {"ftp://api.example/", EndpointFault::disallowed, ""},
      {"https://user@api.example/", EndpointFault::disallowed, ""},
      {"https://:secret@api.example/", EndpointFault::disallowed, ""},
      {"https://api.example/?", EndpointFault::disallowed, ""},
      {"https://api.example/?a=1", EndpointFault::disallowed, ""},
      {"https://api.example/#", EndpointFault::disallowed, ""},
      {"file:///etc/passwd", EndpointFault::disallowed, ""},
      {"word", EndpointFault::not_a_url, ""},
      {"/v1/pellow", EndpointFault::not_a_url, ""},
      {"https://", EndpointFault::not_a_url, ""},
  };
  for (const auto& c : cases) {
    const auto url = kit::url::check_endpoint(c.text);
    if (!c.fault) {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->href(), c.href);
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().fault, *c.fault) << c.text;
      // A cause comes with not_a_url and with no other fault here: the cause is empty exactly when
      // the text did parse.
      EXPECT_EQ(url.error().cause.empty(), *c.fault != EndpointFault::not_a_url) << c.text;
    }
  }
}

}  // namespace
