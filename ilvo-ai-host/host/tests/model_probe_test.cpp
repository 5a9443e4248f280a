/*
 * Runs the probe conversation, and the verdict built on it, against a fake HTTP server that
 * answers chat completion requests with prepared event streams. One server is shared by the whole
 * suite. It is reset before a test and again between the cases of a loop, so the request log read
 * afterwards belongs to the current case alone. The first two tests run the turns directly and
 * look at the reply or error and at the flag; the third starts from the command's options and
 * looks at the report.
 */
#include "ilvo/host/model_probe.h"

#include <gtest/gtest.h>

#include "brask/harness/prepare.h"
#include "ilvo/host/probe_constants.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

namespace harness = brask::harness;
namespace config = brask::config;
namespace json = kit::json;

// One streamed Chat Completions reply: a text, or tool calls given as
// (name, arguments) pairs.
std::string reply(std::string_view text, std::vector<std::pair<std::string, std::string>> calls = {}) {
  json::Object delta;
  // An empty text leaves the content field out altogether, so a turn that only calls tools carries
  // no text.
  if (!text.empty()) delta.insert_or_assign("content", json::Value(std::string(text)));
  json::Array tool_calls;
  // Index and id both come from the position, so two calls of the same tool in one reply stay
  // distinct as call-0 and call-1.
  for (std::size_t i = 0; i < calls.size(); ++i)
    tool_calls.push_back(json::Value(
        json::Object{{"index", json::Value(static_cast<std::uint64_t>(i))},
                     {"id", json::Value("call-" + std::to_string(i))},
                     {"function", json::Value(json::Object{{"name", json::Value(calls[i].first)},
                                                           {"arguments", json::Value(calls[i].second)}})}}));
  if (!tool_calls.empty()) delta.insert_or_assign("tool_calls", json::Value(std::move(tool_calls)));
  // The whole turn travels in one chunk. A single call is enough to make the finish reason
  // tool_calls, even if a text is given too.
  const json::Value chunk(
      json::Object{{"choices", json::Value(json::Array{json::Value(json::Object{
                                   {"delta", json::Value(std::move(delta))},
                                   {"finish_reason", json::Value(calls.empty() ? "stop" : "tool_calls")}})})}});
  // The blank line ends an event, so the JSON has to be the compact form on one line; the [DONE]
  // event closes the stream.
  return "data: " + json::to_compact(chunk) + "\n\ndata: [DONE]\n\n";
}

// The nonce is pasted between the quotes without escaping, so this is valid JSON only while
// probe_nonce holds no quote, backslash or control character.
const std::string nonce_arguments = R"({"nonce":")" + std::string(probe_nonce) + R"("})";

class ProcessModelProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new peers::FakeBrowser(FAKE_PROVIDER_SCRIPT); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override { fake_->reset(); }

  // The model's turns in order, each answered once.
  static void script(const std::vector<std::string>& replies, int delay_ms = 0) {
    // All routes share one method and path, so only their order and the count of one answer tell
    // the first turn from the second.
    json::Array routes;
    for (const auto& body : replies)
      routes.push_back(json::Value(json::Object{{"method", json::Value("POST")},
                                                {"path", json::Value("/v1/chat/completions")},
                                                {"content_type", json::Value("text/event-stream")},
                                                {"body", json::Value(body)},
                                                {"delay_ms", json::Value(static_cast<std::int64_t>(delay_ms))},
                                                {"times", json::Value(std::uint64_t{1})}}));
    fake_->script(json::Value(std::move(routes)));
  }

  static harness::Session session() {
    config::Connection connection;
    connection.name = "Ilvo";
    connection.provider = config::ProviderKind::openai_compatible;
    connection.base_url = fake_->base_url();
    harness::HarnessRequest request;
    request.model_id = "probe-model";
    request.conversation = {{"user", probe_prompt()}};
    request.instructions = std::string(probe_instructions);
    // This limit reaches the wire as max_tokens, which the first test reads back from the request
    // bodies.
    request.output_limit = harness::OutputLimit::of(128);
    request.connection_id = connection.id.to_string();
    auto made = harness::prepare_session(connection, std::move(request));
    EXPECT_TRUE(made) << made.error().to_string();
    return std::move(*made);
  }

  // The flag is kept beside the reply, not inside it, because it can be true although the run
  // failed: a first call with the right nonce counts even if a second call then ends the run.
  struct Outcome {
    std::expected<std::string, harness::Error> reply;
    bool nonce_seen;
  };
  static Outcome probe(FlowSettings settings = {}) {
    // The run shares ownership of the flag and sets it when the tool gets the right nonce. It is
    // read only after the run has returned.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto reply = run_probe_turns(session(), seen, settings);
    return {std::move(reply), seen->load()};
  }

  static inline peers::FakeBrowser* fake_ = nullptr;
};

// Covers runs that end in a text. The reply comes back with its white space untouched, and a
// missing or wrong nonce shows only in the flag, not as an error.
TEST_F(ProcessModelProbe, RunsToTheFinalReply) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string final_reply;
    bool nonce_seen;
    // One request per model turn: a tool call adds a second one, because its result has to be sent
    // back before the model can answer.
    std::size_t requests;
  };
  // The wrong nonce has to stay the last case, since the check after the loop reads the requests
  // it left in the log.
  const Case cases[] = {
      {"the nonce, then the answer with white space",
       {reply("", {{"ilvo_model_probe", nonce_arguments}}), reply("  PROBE_PASSED\n")},
       "  PROBE_PASSED\n",
       true,
       2},
      {"no tool call", {reply("PROBE_PASSED")}, "PROBE_PASSED", false, 1},
      {"a wrong nonce",
       {reply("", {{"ilvo_model_probe", R"({"nonce":"WRONG"})"}}), reply("PROBE_PASSED")},
       "PROBE_PASSED",
       false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    script(c.replies);
    const auto outcome = probe();
    ASSERT_TRUE(outcome.reply) << outcome.reply.error().to_string();
    EXPECT_EQ(*outcome.reply, c.final_reply);
    EXPECT_EQ(outcome.nonce_seen, c.nonce_seen);
    const auto sent = fake_->requests();
    ASSERT_EQ(sent.size(), c.requests);
    // Every request of the probe caps the output at 128 tokens and offers the one tool.
    for (const auto& request : sent) {
      const auto body = *json::from_text<json::Value>(*request.body);
      EXPECT_EQ(json::to_compact(*body.find("max_tokens")), "128");
      ASSERT_EQ(body.find("tools")->as_array().size(), 1u);
    }
  }
  // What the model read back for the wrong nonce.
  const auto second = *json::from_text<json::Value>(*fake_->requests().at(1).body);
  // The second request carries the conversation so far, so the tool's result is its last message.
  const auto& messages = second.find("messages")->as_array();
  EXPECT_EQ(messages.back().find("role")->as_string(), "tool");
  // The model gets a general failure text that does not say what was wrong with its nonce. The
  // inner quotes belong to the JSON string.
  EXPECT_EQ(json::to_compact(*messages.back().find("content")), R"("the tool failed")");
}

// Covers runs that end in an error, with the flag showing whether the tool ran first. Two calls in
// one turn exceed the limit of one before either is executed, so the flag stays false; when the
// second call comes a turn later, the first has already run and the flag is true.
TEST_F(ProcessModelProbe, LimitsEndTheRun) {
  const std::string tool_limit =
      "The run reached its 1-tool limit. Review the activity and send a follow-up to continue.";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string message;
    bool nonce_seen;
  };
  const Case cases[] = {
      {"two calls in the first turn",
       {reply("", {{"ilvo_model_probe", nonce_arguments}, {"ilvo_model_probe", nonce_arguments}})},
       tool_limit,
       false},
      {"a second call",
       {reply("", {{"ilvo_model_probe", nonce_arguments}}), reply("", {{"ilvo_model_probe", nonce_arguments}})},
       tool_limit,
       true},
      {"another tool",
       {reply("", {{"navigate", "{}"}})},
       "The model requested an unavailable tool: navigate. No tools in this batch were executed.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    script(c.replies);
    const auto outcome = probe();
    ASSERT_FALSE(outcome.reply);
    EXPECT_EQ(outcome.reply.error().to_string(), c.message);
    EXPECT_EQ(outcome.nonce_seen, c.nonce_seen);
  }

  fake_->reset();
  // The answer is held back for 3000 ms while the run may last only 200 ms, so the deadline comes
  // first by a wide margin.
  script({reply("PROBE_PASSED")}, 3000);
  FlowSettings quick;
  quick.probe_deadline = std::chrono::milliseconds(200);
  const auto outcome = probe(quick);
  ASSERT_FALSE(outcome.reply);
  EXPECT_EQ(outcome.reply.error().to_string(),
            "The run reached its deadline. Review the activity and send a follow-up to continue.");
}

// The verdict from the command's options: the run's reply and the flag, or
// the failure's text and its class.
TEST_F(ProcessModelProbe, VerdictFromOptions) {
  RunOptions options;
  options.provider = ProviderKind::openai_compatible;
  options.model = "probe-model";
  options.base_url = fake_->base_url();
  ProbeSettings settings;
  // An empty registry keeps connections stored on the test machine out of the result; provider,
  // model and address come from the options above.
  settings.stores.load_registry = [] { return RegistryResult(config::Registry{}); };
  // Pauses between retries return at once, so a failure that is tried again costs no waiting time.
  settings.turn.retry.sleep = [](auto, std::stop_token) { return true; };

  struct Case {
    const char* name;
    json::Value routes;
    std::string expected;  // the written report
  };
  const auto route = [](std::string body) {
    return json::Value(json::Object{{"method", json::Value("POST")},
                                    {"path", json::Value("/v1/chat/completions")},
                                    {"content_type", json::Value("text/event-stream")},
                                    {"body", json::Value(std::move(body))},
                                    {"times", json::Value(std::uint64_t{1})}});
  };
  // The body is an empty object, so the class of the failure can only come from the status code.
  const auto status = [](std::int64_t code) {
    return json::Value(json::Object{{"method", json::Value("POST")},
                                    {"path", json::Value("/v1/chat/completions")},
                                    {"status", json::Value(code)},
                                    {"json", json::Value(json::Object{})}});
  };
  // Verified takes both a completed call and the exact answer, with white space around it ignored:
  // " PROBE_PASSED\n" passes, "PROBE_PASSED!" does not, and the right answer without the call does
  // not either. A 503 may pass with time and is reported as transient, while a 401 is reported as
  // unsupported.
  const Case cases[] = {
      {"verified",
       json::Value(
           json::Array{route(reply("", {{"ilvo_model_probe", nonce_arguments}})), route(reply(" PROBE_PASSED\n"))}),
       R"({"provider":"openai-compatible","model":"probe-model","status":"verified","tool_call_completed":true,"response":" PROBE_PASSED\n"})"},
      {"the answer without the call", json::Value(json::Array{route(reply("PROBE_PASSED"))}),
       R"({"provider":"openai-compatible","model":"probe-model","status":"unsupported","tool_call_completed":false,"response":"PROBE_PASSED"})"},
      {"the call, then another answer",
       json::Value(
           json::Array{route(reply("", {{"ilvo_model_probe", nonce_arguments}})), route(reply("PROBE_PASSED!"))}),
       R"({"provider":"openai-compatible","model":"probe-model","status":"unsupported","tool_call_completed":true,"response":"PROBE_PASSED!"})"},
      {"an overloaded provider", json::Value(json::Array{status(503)}), "transient_failure"},
      {"a rejected key", json::Value(json::Array{status(401)}), "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->script(c.routes);
    const auto report = run_model_probe(options, {}, settings);
    // An expected value that starts with a brace is the whole report, compared as text with its
    // field order. Any other value is just the status word, and the error's wording is left open.
    if (c.expected.starts_with("{")) {
      EXPECT_EQ(json::to_text(report), c.expected);
      continue;
    }
    EXPECT_EQ(json::to_text(*json::to_value(report).find("status")), '"' + c.expected + '"');
    ASSERT_TRUE(report.error);
    EXPECT_FALSE(report.response);
  }

  // Decision providers never reach the network.
  fake_->reset();
  // The options still hold the fake's address, so a request sent for this provider would show up
  // in its log.
  options.provider = ProviderKind::qeth;
  const auto decision = run_model_probe(options, {}, settings);
  EXPECT_EQ(decision.status, ProbeModelStatus::unsupported);
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace ilvo::host
