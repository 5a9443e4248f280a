// The Qeth backend: the request's own compact JSON posted to the decision
// service, whose reply is a DecisionResponse.
#pragma once

#include <string>
#include <string_view>

#include "brask/decision/model.h"
#include "kit/url/url.h"

namespace brask::decision {

class Qeth final : public DecisionModel {
 public:
  DecisionResult<DecisionResponse> evaluate(const DecisionRequest& request, std::stop_token stop) const override;
  const kit::url::Url& endpoint() const { return endpoint_; }

 private:
  friend DecisionResult<Qeth> build_qeth_client(std::string api_key, std::string_view endpoint,
                                                RemoteSettings settings);
  Qeth(kit::url::Url endpoint, std::string api_key, RemoteSettings settings)
      : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)), settings_(std::move(settings)) {}
  kit::url::Url endpoint_;
  std::string api_key_;
  RemoteSettings settings_;
};

DecisionResult<Qeth> build_qeth_client(std::string api_key, std::string_view endpoint, RemoteSettings settings = {});

// https://<the Mardle host>/v1/pellow
std::string default_qeth_endpoint();

}  // namespace brask::decision
