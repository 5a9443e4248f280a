// What the two remote backends share: the endpoint and key checks of their
// constructors and the one authenticated POST, each worded by the caller.
#pragma once

#include <string>
#include <string_view>

#include "brask/decision/model.h"
#include "kit/url/url.h"

namespace brask::decision::remote {

struct Wording {
  std::string_view missing_key;
  std::string_view invalid_endpoint;
  std::string_view insecure_endpoint;
  std::string_view unreachable;
  std::string (*rejected)(std::string_view status);  // "401 Unauthorized"
  std::string_view unreadable;
  std::string_view too_large;
};

// The parsed endpoint once the key is not blank and the endpoint passes.
DecisionResult<kit::url::Url> check(std::string_view api_key, std::string_view endpoint, const Wording& words);

// Posts `body` as JSON with the bearer key and returns the whole 2xx reply body.
DecisionResult<std::string> post(const kit::url::Url& endpoint, const std::string& api_key, std::string body,
                                 const RemoteSettings& settings, std::stop_token stop, const Wording& words);

}  // namespace brask::decision::remote
