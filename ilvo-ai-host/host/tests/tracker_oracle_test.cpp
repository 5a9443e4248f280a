// Recorded provider streams folded by the providers' official SDKs and
// streamed through a real provider turn whose host is the browser host's
// stream report: for every call the SDK assembles, our last preview names
// the same id and tool, with the same arguments (redacted), or the byte
// count once the arguments passed 64 KiB.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "brask/harness/session.h"
#include "brask/harness/stream/provider_turn.h"
#include "ilvo/host/stream_report.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "test_support/run_process.h"

namespace ilvo::host {
namespace {

using testing::parse_json;

namespace json = kit::json;
namespace h = brask::harness;
using Kind = brask::config::ProviderKind;
namespace fs = std::filesystem;

// A Chat Completions stream of one call whose arguments (`bytes` long) come
// in 1000-byte pieces, the id only in the first.
std::string long_call_stream(std::size_t bytes) {
  // `bytes` counts only the x's; the JSON around them adds 33. For 70000 the arguments are 70033
  // bytes, past the 65536 of 64 KiB.
  std::string text = R"({"observation_id":"o1","text":")" + std::string(bytes, 'x') + R"("})";
  std::string out;
  const auto chunk = [&](const json::Value& call) {
    json::Object delta;
    // `out` is empty only while the first chunk is built, so the role is sent once.
    if (out.empty()) delta.insert_or_assign("role", json::Value("assistant"));
    delta.insert_or_assign("tool_calls", json::Array{call});
    out += "data: " +
           json::to_compact(json::Object{
               {"id", "c"},
               {"object", "chat.completion.chunk"},
               {"created", 1},
               {"model", "m"},
               {"choices",
                json::Array{json::Object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}}}}) +
           "\n\n";
  };
  // Opens the call with its id, name and empty arguments. The later pieces carry only index 0, so
  // a reader has to join them to this call by index.
  chunk(json::Object{{"index", 0},
                     {"id", "call_long"},
                     {"type", "function"},
                     {"function", json::Object{{"name", "ilvo_action"}, {"arguments", ""}}}});
  // 70033 bytes make 71 pieces, the last one 33 bytes long.
  for (std::size_t at = 0; at < text.size(); at += 1000)
    chunk(json::Object{{"index", 0}, {"function", json::Object{{"arguments", text.substr(at, 1000)}}}});
  out +=
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
  out += "\n\ndata: [DONE]\n\n";
  return out;
}

// One row of the test: `kind` selects the provider for our session, `sdk_kind` names it to the
// Node script, and `path` is the endpoint where the fake serves `file`.
struct Stream {
  std::string name;
  fs::path file;
  Kind kind;
  std::string sdk_kind;
  std::string path;
  // Writes this small cut lines and JSON tokens apart, so both readers must reassemble them. The
  // long row uses 4096 instead, as 7 bytes at a time would take over 10000 writes.
  int piece = 7;  // bytes per network write of the fake provider
};

// Each stream is read twice from the same fake: first by the SDK script, whose folded calls are
// the expected values, then by our provider turn, whose previews are compared with them.
TEST(ProcessTrackerOracle, LastPreviewAgreesWithTheSdkAccumulators) {
  peers::FakeBrowser fake(FAKE_PROVIDER_SCRIPT);
  const fs::path recorded = fs::path(ILVO_HOST_TEST_DATA_DIR) / "../../../../brask/harness/tests/data/streams";
  const fs::path long_file = fs::temp_directory_path() / ("ilvo_long_call_" + std::to_string(::getpid()) + ".sse");
  {
    // The inner block closes the file, so it is complete on disk before the fake serves it.
    std::ofstream f(long_file, std::ios::binary);
    f << long_call_stream(70000);
  }
  const Stream streams[] = {
      {"parallel calls, id only first", recorded / "chat_parallel_calls.sse", Kind::openrouter, "openrouter",
       "/v1/chat/completions"},
      {"Responses items and deltas", recorded / "responses_text_call.sse", Kind::openai, "openai", "/v1/responses"},
      {"Messages tool_use and input_json_delta", recorded / "messages_thinking_tool.sse", Kind::anthropic, "anthropic",
       "/v1/messages"},
      {"over 64 KiB", long_file, Kind::openai_compatible, "openai-compatible", "/v1/chat/completions", 4096},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(fs::exists(s.file)) << s.file;
    // Two uses are scripted: one request from the SDK script and one from `run_provider_turn`.
    fake.script(json::Array{json::Object{
        {"method", "POST"}, {"path", s.path}, {"body_file", s.file.string()}, {"chunk_size", s.piece}, {"times", 2}}});
    const auto sdk_run = test_support::run_process(
        {"node", ILVO_HOST_TEST_DATA_DIR "/../../../../brask/harness/tests/sdk/fold_stream.mjs", ILVO_NPM_DIR,
         s.sdk_kind, fake.origin(), "m"});
    ASSERT_EQ(sdk_run.status, 0) << sdk_run.err;
    const json::Value sdk = parse_json(sdk_run.out);
    ASSERT_EQ(sdk.find("error"), nullptr) << sdk_run.out.substr(0, 300);

    // The model terms lookup finds nothing for any name, so the turn runs without them.
    auto native = h::native::Session::create(
        s.kind, brask::provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}}, "",
        [](std::string_view) { return std::optional<brask::provider::OpenAIModelTerms>{}; });
    ASSERT_TRUE(native);
    h::SessionOrigin origin;
    origin.connection.provider = s.kind;
    origin.connection.base_url = fake.origin() + "/v1";
    origin.model_id = "m";
    auto session = h::Session::with_native(std::move(*native), std::move(origin));
    ASSERT_TRUE(session);

    // Stream events pass from the turn through `report` and `previews` into the channel, which is
    // drained only after the turn has ended.
    auto [sender, receiver] = host_event_channel();
    ToolPreviews previews(sender);
    StreamReport report(previews);
    const auto ours = h::run_provider_turn(*session, {}, report);
    ASSERT_TRUE(ours) << ours.error().to_string();

    // Records arrive in order and a later one overwrites an earlier one with the same id, which
    // leaves the last preview of each call.
    std::map<std::string, ToolCallRecord> last;
    for (auto& e : receiver.drain())
      if (auto* r = std::get_if<ToolCallRecord>(&e)) last[r->id] = *r;
    const auto& calls = sdk.find("calls")->as_array();
    ASSERT_FALSE(calls.empty());
    // The loop below uses one index for both lists, so their sizes must match first.
    ASSERT_EQ(calls.size(), ours->calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string id = calls[i].find("id")->as_string();
      // Checked before `last[id]`, which would insert an empty record for a missing id.
      ASSERT_TRUE(last.contains(id)) << id;
      const ToolCallRecord& preview = last[id];
      EXPECT_EQ(preview.tool_name, calls[i].find("name")->as_string());
      EXPECT_EQ(preview.status, "preparing");
      // The length of our raw arguments picks the expected form. The 70033-byte call must show the
      // note with its byte count; shorter ones must equal the SDK's parsed arguments, written
      // compactly and then redacted.
      const std::string& raw = ours->calls[i].arguments;
      if (raw.size() > max_preview_argument_bytes)
        EXPECT_EQ(preview.arguments, generating_arguments_note(raw.size()));
      else
        EXPECT_EQ(preview.arguments, redacted_tool_arguments(json::to_compact(*calls[i].find("arguments"))));
    }
  }
  fs::remove(long_file);
}

}  // namespace
}  // namespace ilvo::host
