// The error texts users and the model read, the provider words, and the
// three JSON documents the commands print.
#include <gtest/gtest.h>

#include "ilvo/host/errors.h"
#include "ilvo/host/output_records.h"

namespace ilvo::host {
namespace {

using TK = IlvoToolError::Kind;

// to_string() is the sentence for readers, debug() the structural form. Handles such as an
// observation or session id are quoted and escaped in the sentence, while free text such as the
// evidence message is inserted as it is.
TEST(HostErrors, DisplayAndDebugTexts) {
  const auto wait = IlvoToolError::text(TK::wait_timeout, "no change");
  const struct {
    // Rows that check just the sentence give "" for both debug and want_debug, so that comparison
    // holds trivially.
    std::string display, debug, want_display, want_debug;
  } cases[] = {
      {IlvoToolError::text(TK::observation_scope, "o\"1\\\n").to_string(),
       IlvoToolError::text(TK::observation_scope, "o1").debug(),
       R"(OBSERVATION_UNKNOWN: observation "o\"1\\\n" is not an available handle in this chat)",
       R"(ObservationScope("o1"))"},
      {IlvoToolError::text(TK::pinned_session_mismatch, "s\"2").to_string(),
       IlvoToolError::text(TK::pinned_session_mismatch, "s2").debug(),
       R"(PAGE_MISMATCH: observation response escaped pinned session "s\"2")",
       R"(PinnedSessionMismatch { expected: "s2" })"},
      {IlvoToolError::text(TK::evidence, "a \"quoted\" text").to_string(), "",
       R"(EVIDENCE_UNAVAILABLE: a "quoted" text)", ""},
      {IlvoToolError::text(TK::incomplete_capture, "capture.completed url").to_string(), "",
       "Ilvo RPC v1 capture ended without capture.completed url", ""},
      {IlvoToolError::capture_failed("r9", {"CAPTURE_FAILED", 10200, "no page", false, std::nullopt}).to_string(),
       IlvoToolError::capture_failed("r9", {"X", 1, "m", true, std::nullopt}).debug(),
       "Ilvo RPC v1 capture r9 failed: CAPTURE_FAILED: no page",
       R"(CaptureFailed { request_id: "r9", error: RpcError { id: "X", code: 1, message: "m", retryable: true, details: None } })"},
      {IlvoToolError::rpc(client::ClientError::transport("connection refused")).to_string(),
       IlvoToolError::rpc(client::ClientError::transport("refused")).debug(),
       "Ilvo RPC v1 request failed: connection refused", R"(Rpc(Transport("refused")))"},
      {RunError::missing_api_key(ProviderKind::openai_compatible).to_string(),
       RunError::missing_api_key(ProviderKind::openai_compatible).debug(),
       "The openai-compatible provider requires an API key", "MissingApiKey { provider: OpenAiCompatible }"},
      {RunError::ilvo(wait).to_string(), RunError::ilvo(wait).debug(), "Ilvo is not ready: WAIT_TIMEOUT: no change",
       R"(Ilvo(WaitTimeout("no change")))"},
      {RunError::provider("x").to_string(), "", "Could not configure the model provider: x", ""},
      {RunError::chat_io(std::make_error_code(std::errc::broken_pipe)).to_string(), "",
       "The chat input or output stream failed: Broken pipe", ""},
      {RunError::runtime("Resource temporarily unavailable").to_string(), RunError::runtime("no threads").debug(),
       "Could not start the AI runtime: Resource temporarily unavailable", R"(Runtime("no threads"))"},
      {ModelDiscoveryError{ModelDiscoveryError::Kind::configure, ProviderKind::anthropic, "HTTP 401"}.to_string(), "",
       "Could not configure anthropic model discovery: HTTP 401", ""},
      {ModelDiscoveryError{ModelDiscoveryError::Kind::load, ProviderKind::ilvo, "m"}.to_string(),
       ModelDiscoveryError{ModelDiscoveryError::Kind::load_message, ProviderKind::ilvo, "m"}.to_string(),
       "Could not load models from ilvo: m", "Could not load models from ilvo: m"},
      {ModelProbeToolError{}.to_string(), ModelProbeToolError{}.debug(), "the compatibility probe nonce did not match",
       "NonceMismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
  // The source chain reaches the RPC failure.
  const auto run = RunError::ilvo(IlvoToolError::rpc(client::ClientError::transport("down")));
  // Asserted rather than expected, because the lines after it dereference these pointers. The
  // chain runs from the run error to the tool error to the client error.
  ASSERT_NE(run.source(), nullptr);
  ASSERT_NE(run.source()->source(), nullptr);
  EXPECT_EQ(run.source()->source()->kind(), client::ClientError::Kind::transport);
  // An error made from text alone has nothing beneath it, so its source is null.
  EXPECT_EQ(wait.source(), nullptr);
}

TEST(HostProviderKind, ExactWordsOnly) {
  // Ties the order of provider_words to the values of ProviderKind: the word at index i must parse
  // to the kind with value i. Reordering or inserting in one of them requires the same change in
  // the other.
  for (std::size_t i = 0; i < provider_words.size(); ++i)
    EXPECT_EQ(parse_provider_kind(provider_words[i]), static_cast<ProviderKind>(i));
  // Neither case nor surrounding spaces are forgiven. "brask" is refused as a word even though
  // ilvo maps to the connection kind of that name below.
  for (const char* refused : {"OpenAI", "open-ai", " openai", "openai ", "", "brask", "openai-decisions"})
    EXPECT_EQ(parse_provider_kind(refused), std::nullopt) << refused;
  EXPECT_EQ(connection_kind(ProviderKind::ilvo), brask::config::ProviderKind::brask);
  // The refused name is escaped inside its quotes, so a line break in it cannot split the message.
  EXPECT_EQ(unsupported_provider_message("a\"b\n"),
            "unsupported provider \"a\\\"b\\n\"; expected openai, openai-compatible, openrouter, qeth, tarnel, "
            "anthropic, gemini, ollama, or ilvo");
}

// Compares whole texts, so the order of the keys is part of what is tested. An optional value that
// is empty has its key left out instead of being written as null.
TEST(HostOutputRecords, WrittenInTheirKeyOrder) {
  // One model with a creation time and one without: m1 prints "created_at":1700000000, m2 goes
  // straight from its name to "verification". The missing error likewise leaves no key.
  ModelDiscoveryReport models{
      ProviderKind::openrouter,
      {true, true},
      {{"m1", "Model One", 1700000000, ModelVerification::compatible, CapabilitySupport::supported},
       {"m2", "Two", std::nullopt, ModelVerification::unverified, CapabilitySupport::unknown}},
      std::nullopt};
  EXPECT_EQ(
      encode_model_discovery(models),
      R"({"provider":"openrouter","credential":{"required":true,"available":true},"models":[)"
      R"({"id":"m1","display_name":"Model One","created_at":1700000000,"verification":"compatible","supports_tools":"supported"},)"
      R"({"id":"m2","display_name":"Two","verification":"unverified","supports_tools":"unknown"}]})");
  EXPECT_EQ(
      encode_model_discovery({ProviderKind::anthropic, {true, false}, {}, "Enter an API key, then refresh."}),
      R"({"provider":"anthropic","credential":{"required":true,"available":false},"models":[],"error":"Enter an API key, then refresh."})");

  // The empty fifth value leaves no trace in the text, while the last one appears as "error". The
  // flag is written even when it is false.
  EXPECT_EQ(
      encode_probe_report(
          {ProviderKind::ollama, "llama", ProbeModelStatus::transient_failure, false, std::nullopt, "HTTP 429"}),
      R"({"provider":"ollama","model":"llama","status":"transient_failure","tool_call_completed":false,"error":"HTTP 429"})");

  // Unlike the two reports above, this document is indented by two spaces a level. An empty list
  // stays on its line as [], and no newline follows the closing brace.
  AgentStatusOutput status{"r1", "degraded", 1, 2, {}};
  EXPECT_EQ(encode_agent_status(status),
            "{\n  \"request_id\": \"r1\",\n  \"overall_status\": \"degraded\",\n"
            "  \"running_count\": 1,\n  \"total_count\": 2,\n  \"checks\": []\n}");
  status.checks = {{"c1", "Chromium", "process", true, "ok", "", {12, 34}}};
  // Searches for the tail alone, since the comparison above has already fixed the opening keys.
  // The text sought runs to the last brace and puts each pid on its own line, so a change of
  // indentation at any depth of the list makes it fail.
  EXPECT_NE(encode_agent_status(status).find("  \"checks\": [\n    {\n      \"id\": \"c1\",\n      \"name\": "
                                             "\"Chromium\",\n      \"kind\": \"process\",\n      \"running\": true,\n"
                                             "      \"status\": \"ok\",\n      \"detail\": \"\",\n      \"pids\": [\n"
                                             "        12,\n        34\n      ]\n    }\n  ]\n}"),
            std::string::npos);
}

}  // namespace
}  // namespace ilvo::host
