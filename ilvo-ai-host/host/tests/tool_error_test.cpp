/*
 * Checks how an IlvoToolError becomes the ToolExecutionError that the tool loop and the model see.
 * Each test builds errors through the IlvoToolError factories, hands them to tool_error_json and
 * compares the result with a table of literal values. Failures answered by the browser come out as
 * their JSON envelope, while errors raised by the host come out as a smaller object, a plain
 * sentence or a generic text. The last test also calls rpc_failure_tool_error directly, with an
 * envelope of its own.
 */
#include <gtest/gtest.h>

#include "ilvo/host/tool_error.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using K = IlvoToolError::Kind;

// Fixes the status, request id, number and message, so that a row varies just the id, the retry
// flag and the details. These fixed values reappear literally in the expected envelopes below and
// must change together with them.
client::RpcFailure failure(std::string id, bool retryable, std::optional<std::string_view> details) {
  client::RpcError e{std::move(id), 409, "browser says no", retryable, std::nullopt};
  // The parse result is dereferenced unchecked, so a row must pass valid JSON text. With nullopt
  // the field stays unset, and the expected envelope has no "details" key at all.
  if (details) e.details = *kit::json::from_text<kit::json::Value>(*details);
  return {"error", "req-1", std::move(e)};
}

// The model-visible output as text: a text block as is, a JSON block compact.
std::string shown(const tk::ToolExecutionError& e) { return e.output.render(); }

// Spelled out here in full, unlike observation_unknown_message, which is taken from the code under
// test. A change to the hint's wording therefore has to be repeated here.
constexpr std::string_view hint =
    "Call ilvo_observe once for the visible page and use only refs shown for its new observation ID. Do not repeat "
    "the stale action or use ilvo_current_page metadata as action evidence.";

TEST(ToolErrorJson, EveryVariant) {
  struct Case {
    IlvoToolError error;
    // Empty for failures that carry no id, such as a refused connection or a reply that breaks the
    // protocol.
    std::optional<std::string> code;
    tk::ErrorKind kind;
    // Independent of the "retryable" value in the shown object: the observation_image row has
    // unspecified here and false there.
    tk::RetryHint retry;
    // Left empty, it stands for the error's own to_string(), which spares the internal failures a
    // second copy of that text.
    std::string message;
    std::string shown;
  };
  // Opening of the object for errors raised by the host. It has no request_id and no numeric code,
  // which is how it differs from a browser envelope; rows append the id, the message and the
  // closing braces.
  const std::string domain = R"({"status":"error","error":{"id":")";
  // Two rows show where values come from. capture_failed receives only the inner error, so its
  // request_id is the capture id "cap-9" and not "req-1". In the observation_scope row the handle
  // obs"1 is quoted and escaped in the message, but the model gets a fixed text without the
  // handle.
  const Case cases[] = {
      {IlvoToolError::rpc(client::ClientError::transport("connection refused")), std::nullopt, tk::ErrorKind::network,
       tk::RetryHint::yes, "Ilvo RPC v1 request failed: connection refused",
       "Ilvo RPC v1 request failed: connection refused"},
      {IlvoToolError::rpc(client::ClientError::rpc(failure("PAGE_NOT_FOUND", true, std::nullopt))), "PAGE_NOT_FOUND",
       tk::ErrorKind::not_found, tk::RetryHint::yes, "Ilvo RPC v1 returned PAGE_NOT_FOUND",
       R"({"status":"error","request_id":"req-1","error":{"id":"PAGE_NOT_FOUND","code":409,"message":"browser says no","retryable":true}})"},
      {IlvoToolError::rpc(client::ClientError::rpc(failure("CONFLICT", false, R"({"k":1})"))), "CONFLICT",
       tk::ErrorKind::other, tk::RetryHint::no, "Ilvo RPC v1 returned CONFLICT",
       R"({"status":"error","request_id":"req-1","error":{"id":"CONFLICT","code":409,"message":"browser says no","retryable":false,"details":{"k":1}}})"},
      {IlvoToolError::rpc(client::ClientError::protocol("bad reply")), std::nullopt, tk::ErrorKind::other,
       tk::RetryHint::unspecified, "", "the tool failed"},
      {IlvoToolError::rpc(client::ClientError::io("cut off")), std::nullopt, tk::ErrorKind::other,
       tk::RetryHint::unspecified, "", "the tool failed"},
      {IlvoToolError::capture_failed("cap-9", failure("TIMEOUT", true, std::nullopt).error), "TIMEOUT",
       tk::ErrorKind::timeout, tk::RetryHint::yes, "Ilvo RPC v1 returned TIMEOUT",
       R"({"status":"error","request_id":"cap-9","error":{"id":"TIMEOUT","code":409,"message":"browser says no","retryable":true}})"},
      {IlvoToolError::text(K::incomplete_capture, "x"), std::nullopt, tk::ErrorKind::other, tk::RetryHint::unspecified,
       "", "the tool failed"},
      {IlvoToolError::artifact(std::make_error_code(std::errc::no_space_on_device)), std::nullopt, tk::ErrorKind::other,
       tk::RetryHint::unspecified, "", "the tool failed"},
      {IlvoToolError::text(K::join, "the task ended abnormally: boom"), std::nullopt, tk::ErrorKind::other,
       tk::RetryHint::unspecified, "Ilvo RPC v1 task could not be joined: the task ended abnormally: boom",
       "the tool failed"},
      {IlvoToolError::text(K::unsupported_modality, "no images"), "UNSUPPORTED_MODALITY",
       tk::ErrorKind::invalid_arguments, tk::RetryHint::no, "Ilvo observation modality is unavailable: no images",
       domain + R"(UNSUPPORTED_MODALITY","message":"no images","retryable":false}})"},
      {IlvoToolError::text(K::observation_scope, "obs\"1"), "OBSERVATION_UNKNOWN", tk::ErrorKind::not_found,
       tk::RetryHint::no, R"(Observation "obs\"1" is not an available handle in this chat)",
       domain + R"(OBSERVATION_UNKNOWN","message":")" + std::string(observation_unknown_message) +
           R"(","retryable":false}})"},
      {IlvoToolError::text(K::pinned_session_mismatch, "s1"), "PAGE_MISMATCH", tk::ErrorKind::other,
       tk::RetryHint::unspecified, R"(Observation response did not remain in pinned session "s1")",
       R"(Observation response did not remain in pinned session "s1")"},
      {IlvoToolError::text(K::observation_image, "too big"), "OBSERVATION_TOO_LARGE", tk::ErrorKind::other,
       tk::RetryHint::unspecified, "too big",
       domain + R"(OBSERVATION_TOO_LARGE","message":"too big","retryable":false}})"},
      {IlvoToolError::text(K::visual_recall, "v"), "VISUAL_RECALL_INVALID", tk::ErrorKind::invalid_arguments,
       tk::RetryHint::no, "v", domain + R"(VISUAL_RECALL_INVALID","message":"v","retryable":false}})"},
      {IlvoToolError::text(K::evidence, "e"), "EVIDENCE_UNAVAILABLE", tk::ErrorKind::invalid_arguments,
       tk::RetryHint::no, "e", domain + R"(EVIDENCE_UNAVAILABLE","message":"e","retryable":false}})"},
      // Retryable for the loop, yet the object tells the model false.
      {IlvoToolError::text(K::wait_timeout, "w"), "WAIT_TIMEOUT", tk::ErrorKind::timeout, tk::RetryHint::yes, "w",
       domain + R"(WAIT_TIMEOUT","message":"w","retryable":false}})"},
      {IlvoToolError::text(K::wait_target, "t"), "WAIT_TARGET_INVALID", tk::ErrorKind::invalid_arguments,
       tk::RetryHint::no, "t", domain + R"(WAIT_TARGET_INVALID","message":"t","retryable":false}})"},
      {IlvoToolError::text(K::action_arguments, "a"), "ACTION_ARGUMENTS_INVALID", tk::ErrorKind::invalid_arguments,
       tk::RetryHint::no, "a", domain + R"(ACTION_ARGUMENTS_INVALID","message":"a","retryable":false}})"},
  };
  for (const auto& c : cases) {
    const std::string display = c.error.to_string();
    auto e = tool_error_json(c.error);
    // Names the failing row in the output, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retry, c.retry);
    // Internal failures keep their full text in the message only.
    EXPECT_EQ(e.message, c.message.empty() ? display : c.message);
    EXPECT_EQ(shown(e), c.shown);
    EXPECT_FALSE(e.refusal);
    // Has to be an ASSERT, because the next line dereferences the source. The original error stays
    // attached even where the model is told no more than "the tool failed".
    ASSERT_NE(e.source_as<IlvoToolError>(), nullptr);
    EXPECT_EQ(e.source->to_string(), display);
  }
}

// The id alone picks the kind, by exact and case-sensitive match: "TIMEOUT" is a timeout, while
// "timeout" falls through to other. An id without a kind of its own, such as
// OBSERVATION_TOO_LARGE, ends there too.
TEST(ToolErrorJson, BrowserErrorKinds) {
  const std::pair<std::string_view, tk::ErrorKind> rows[] = {
      {"TIMEOUT", tk::ErrorKind::timeout},
      {"RATE_LIMITED", tk::ErrorKind::rate_limited},
      {"REQUEST_CANCELLED", tk::ErrorKind::cancelled},
      {"INVALID_REQUEST", tk::ErrorKind::invalid_arguments},
      {"VALIDATION_FAILED", tk::ErrorKind::invalid_arguments},
      {"UNSUPPORTED_MODALITY", tk::ErrorKind::invalid_arguments},
      {"PAGE_NOT_FOUND", tk::ErrorKind::not_found},
      {"PROXY_NOT_FOUND", tk::ErrorKind::not_found},
      {"SESSION_NOT_FOUND", tk::ErrorKind::not_found},
      {"ACTIVE_PAGE_NOT_FOUND", tk::ErrorKind::not_found},
      {"ACTION_TARGET_NOT_FOUND", tk::ErrorKind::not_found},
      {"OBSERVATION_STALE", tk::ErrorKind::not_found},
      {"AGENT_UNHEALTHY", tk::ErrorKind::provider},
      {"BROWSER_UNAVAILABLE", tk::ErrorKind::provider},
      {"UPSTREAM_UNAVAILABLE", tk::ErrorKind::provider},
      {"SEMANTIC_EXTRACTION_FAILED", tk::ErrorKind::provider},
      {"OBSERVATION_TOO_LARGE", tk::ErrorKind::other},
      {"timeout", tk::ErrorKind::other},
  };
  // The retry flag is false and the details are absent in each row, so neither can influence the
  // kind.
  for (const auto& [id, kind] : rows)
    EXPECT_EQ(tool_error_json(IlvoToolError::rpc(client::ClientError::rpc(failure(std::string(id), false, {})))).kind,
              kind)
        << id;
}

// The hint is written into details under "recovery". Absent or null details become a new object;
// an existing object keeps its other members, and an old "recovery" value is overwritten in its
// place.
TEST(ToolErrorJson, StaleObservationGetsARecoveryHint) {
  // Stops right before the value of details. Each row supplies that value and then closes the
  // error and the envelope.
  const std::string head =
      R"({"status":"error","request_id":"req-1","error":{"id":"OBSERVATION_STALE","code":409,"message":"browser says no","retryable":false,"details":)";
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, head + R"({"recovery":")" + std::string(hint) + R"("}}})"},
      {"null", head + R"({"recovery":")" + std::string(hint) + R"("}}})"},
      {R"({"page":"p1","recovery":"old"})", head + R"({"page":"p1","recovery":")" + std::string(hint) + R"("}}})"},
  };
  for (const auto& [details, want] : cases) {
    // A null `details` reads as absent in the client, so it is also given
    // straight to rpc_failure_tool_error below.
    auto e =
        tool_error_json(IlvoToolError::rpc(client::ClientError::rpc(failure("OBSERVATION_STALE", false, details))));
    EXPECT_EQ(shown(e), want);
  }
  // Lacks code, message and retryable on purpose of the comparison below: the output must show the
  // same keys plus the hint, so the given envelope is edited and not rebuilt from an RpcError.
  auto envelope = *kit::json::from_text<kit::json::Value>(
      R"({"status":"error","request_id":"r","error":{"id":"OBSERVATION_STALE","details":null}})");
  // The join error serves only as the source. The message is made from the id and the retry hint
  // from the flag, although the envelope itself says nothing about retrying.
  auto e = rpc_failure_tool_error("OBSERVATION_STALE", true, envelope, IlvoToolError::text(K::join, "x"));
  EXPECT_EQ(shown(e),
            R"({"status":"error","request_id":"r","error":{"id":"OBSERVATION_STALE","details":{"recovery":")" +
                std::string(hint) + R"("}}})");
  EXPECT_EQ(e.retry, tk::RetryHint::yes);
  EXPECT_EQ(e.message, "Ilvo RPC v1 returned OBSERVATION_STALE");
}

}  // namespace
}  // namespace ilvo::host
