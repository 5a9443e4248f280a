// Every record of the browser's local RPC API in one include.
#pragma once

#include <string_view>

#include "ilvo/client/action.h"
#include "ilvo/client/capture.h"
#include "ilvo/client/envelope.h"
#include "ilvo/client/find.h"
#include "ilvo/client/health.h"
#include "ilvo/client/model_providers.h"
#include "ilvo/client/notification.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/page.h"
#include "ilvo/client/proxy.h"
#include "ilvo/client/screenshot.h"
#include "ilvo/client/session.h"
#include "ilvo/client/status.h"

namespace ilvo::client {

// The wire name of an enumeration value ("visual", "png", "click", "back").
template <kit::json::declared_enumeration E>
constexpr std::string_view wire_name(E value) {
  return kit::json::enumeration<E>.name_of(value);
}

}  // namespace ilvo::client
