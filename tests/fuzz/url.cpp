// kit::url. The input is a URL text, optionally followed by a line feed and a
// base URL to resolve it against. Properties: what parses serialises to a
// text that parses to the same URL and the same text; `file_url_to_path`
// never yields a path with a NUL byte or a `..` segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "kit/url/file_path.h"
#include "kit/url/url.h"

namespace {

void check_path(const kit::url::Url& url) {
  const auto path = kit::url::file_url_to_path(url);
  if (!path) return;
  FUZZ_CHECK(path->find('\0') == std::string::npos, url.href());
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    FUZZ_CHECK(segment != "..", *path);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view base_text;
  if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
    base_text = input.substr(newline + 1);
    input = input.substr(0, newline);
  }
  std::optional<kit::url::Url> base;
  if (!base_text.empty()) {
    auto parsed = kit::url::parse(base_text);
    if (!parsed) return 0;
    base = std::move(*parsed);
  }
  const auto url = kit::url::parse(input, base ? &*base : nullptr);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = kit::url::parse(href);
  FUZZ_CHECK(again.has_value(), href);
  FUZZ_CHECK(*again == *url, href);
  FUZZ_CHECK(again->href() == href, href);
  check_path(*url);
  return 0;
}
