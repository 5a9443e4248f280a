// A browser page as the RPC API names it: the `page` member of the page,
// observation, screenshot and page-read results.
#pragma once

#include <string>

#include "kit/json/json.h"

namespace ilvo::client {

struct Page {
  std::string id;  // used in the page paths of the API
  std::string session_id;
  std::string url;

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::Page> = [] {
  using namespace kit::json;
  using ilvo::client::Page;
  return Record{"Page", field("id", &Page::id), field("session_id", &Page::session_id), field("url", &Page::url)};
}();
