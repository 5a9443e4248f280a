/*
 * Gives a model a tool that takes one string and checks it against a fixed nonce. The schema asks
 * for exactly that string; call() then parses the arguments, compares, raises the flag behind
 * called_ and answers with a fixed text. A raised flag therefore means a call arrived with the
 * right nonce.
 */
#include "ilvo/host/probe_tool.h"

#include "ilvo/host/errors.h"
#include "ilvo/host/probe_constants.h"
#include "ilvo/host/tool_arguments.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

kit::json::Value ModelProbeTool::parameters() const {
  kit::json::Object nonce;
  nonce.push_back_unchecked("type", "string");
  nonce.push_back_unchecked("description", "The exact nonce supplied by Ilvo.");
  kit::json::Object properties;
  properties.push_back_unchecked("nonce", std::move(nonce));
  kit::json::Object schema;
  schema.push_back_unchecked("type", "object");
  schema.push_back_unchecked("properties", std::move(properties));
  schema.push_back_unchecked("required", kit::json::Array{"nonce"});
  schema.push_back_unchecked("additionalProperties", false);
  return schema;
}

tk::ToolResult ModelProbeTool::call(std::string_view arguments, std::stop_token) const {
  // No null retry: the probe record is read as an object only.
  auto args = kit::json::from_text<ModelProbeArgs>(arguments);
  if (!args) return std::unexpected(detail::argument_error(std::move(args.error())));
  if (args->nonce != probe_nonce) {
    const ModelProbeToolError mismatch;
    tk::ToolExecutionError e;
    e.message = mismatch.to_string();
    e.kind = tk::ErrorKind::other;
    e.retry = tk::RetryHint::unspecified;
    e.source = tk::make_source(mismatch);
    return std::unexpected(std::move(e).redacted());
  }
  // Reached after the parse and the nonce check, so malformed arguments or a wrong nonce leave the
  // flag as it was. The write goes through the pointer, which lets a const method make it.
  called_->store(true, std::memory_order_seq_cst);
  return tk::ToolOutput::text(std::string(probe_tool_reply));
}

}  // namespace ilvo::host
