/*
 * Maps a request line's JSON object to ModelsRequest; "id" and "method" are plain fields, "params"
 * has a default.
 */
#pragma once

#include "brask/models_service/agent.h"
#include "kit/json/record.h"

template <>
inline constexpr auto kit::json::record<brask::models_service::ModelsRequest> = [] {
  using namespace kit::json;
  using R = brask::models_service::ModelsRequest;
  return Record{"ModelsRequest", field("id", &R::id), field("method", &R::method), defaulted("params", &R::params)};
}();
