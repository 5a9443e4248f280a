// What goes back to the model for a finished tool call: the output's text
// and JSON parts joined by line feeds, read as JSON when the joined text is
// JSON, else kept as a string. Reading results recorded under the
// fingerprint of one part are re-keyed to the joined text, so the policy
// still finds them in the conversation.
#pragma once

#include <string>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/host/observation_scope.h"
#include "kit/json/value.h"

namespace ilvo::host {

// Text parts as they are, JSON parts as compact JSON, images skipped.
std::string joined_output_text(const brask::harness::toolkit::ToolOutput& output);

// The result's `content`; rebinds each part's reading results in `scope`.
kit::json::Value receipt_content(const brask::harness::toolkit::ToolOutput& output, ObservationScope& scope);

}  // namespace ilvo::host
