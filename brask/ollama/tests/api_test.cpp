/*
 * Exercises the API layer as plain function calls, with no socket and no engine. Bodies go into
 * parse_request, which hands back either a filled request or the refusal text, and both outcomes
 * are checked exactly. The record tests go the other way: they turn requests, statistics and
 * catalog rows into JSON and compare the compact text, so key order is part of what they pin down.
 * The last test covers the permit, which works on an atomic flag owned by the caller.
 */
#include "brask/ollama/api.h"

#include <gtest/gtest.h>

#include "kit/json/writer.h"

namespace brask::local::ollama {
namespace {

// One call of parse_request together with the exact refusal it has to give.
struct ParseCase {
  std::string path;
  std::string body;
  std::string error;  // empty: accepted
};

// Bodies with several faults pin down which one is told first. The row with stream "false" has no
// messages either, yet the stream error comes back, so the messages check runs later. Likewise
// template and keep_alive are sent together in that order and keep_alive is the one named, so the
// order is the parser's, not the body's.
TEST(ApiParseRequest, RefusalsInCheckOrder) {
  // Fragments without the outer braces, so that a row can put its own keys between them. A row
  // that leaves out msgs would fail the messages check if nothing earlier stopped it.
  const std::string m = R"("model":"m")";
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  // Limits are tested on both sides: a model name of 128 bytes passes and 129 is refused, num_ctx
  // fails at 255 and 8193, num_predict at 0 and 2049. A temperature of -0.0 counts as 0. A raw
  // that is no boolean is ignored for chat but refused for generate. For the prompt limit, 131044
  // + 28 = 131072 bytes is exactly 128 KiB and passes, while one more byte is refused.
  const std::vector<ParseCase> cases = {
      {"/api/chat", "not json", "Invalid JSON request"},
      {"/api/chat", "[1]", "model is required"},
      {"/api/chat", R"("text")", "model is required"},
      {"/api/chat", R"({"model":""})", "model is required"},
      {"/api/chat", R"({"model":")" + std::string(129, 'a') + R"("})", "model is required"},
      {"/api/chat", R"({"model":")" + std::string(128, 'a') + R"(",)" + msgs + "}", ""},
      {"/api/chat", "{" + m + R"(,"stream":"false"})", "stream must be a boolean"},
      {"/api/chat", "{" + m + R"(,"stream":null,)" + msgs + "}", ""},
      {"/api/chat", "{" + m + R"(,"tools":{}})", "Tool calls are not supported"},
      {"/api/chat", "{" + m + R"(,"tools":[],"think":false,)" + msgs + "}", ""},
      {"/api/chat", "{" + m + R"(,"think":"no"})", "Thinking is not supported"},
      {"/api/chat", "{" + m + R"(,"template":"x","keep_alive":1})", "keep_alive is not supported"},
      {"/api/chat", "{" + m + R"(,"images":[]})", "images is not supported"},
      {"/api/chat", "{" + m + R"(,"format":"JSON"})", "Only format: json is supported"},
      {"/api/chat", "{" + m + R"(,"format":{"type":"object"}})", "Only format: json is supported"},
      {"/api/chat", "{" + m + R"(,"options":[]})", "options must be an object"},
      {"/api/chat", "{" + m + R"(,"options":{"seed":1}})",
       "Only num_ctx, num_predict, and temperature: 0 are supported"},
      {"/api/chat", "{" + m + R"(,"options":{"temperature":"0"}})", "Only temperature: 0 is supported"},
      {"/api/chat", "{" + m + R"(,"options":{"temperature":0.1}})", "Only temperature: 0 is supported"},
      {"/api/chat", "{" + m + R"(,"options":{"temperature":-0.0,"num_ctx":256,"num_predict":1},)" + msgs + "}", ""},
      {"/api/chat", "{" + m + R"(,"options":{},)" + msgs + "}", ""},
      {"/api/chat", "{" + m + R"(,"options":{"num_ctx":8193}})", "num_ctx must be an integer from 256 to 8192"},
      {"/api/chat", "{" + m + R"(,"options":{"num_ctx":255}})", "num_ctx must be an integer from 256 to 8192"},
      {"/api/chat", "{" + m + R"(,"options":{"num_ctx":4096.5}})", "num_ctx must be an integer from 256 to 8192"},
      {"/api/chat", "{" + m + R"(,"options":{"num_ctx":-1}})", "num_ctx must be an integer from 256 to 8192"},
      {"/api/chat", "{" + m + R"(,"options":{"num_predict":0}})", "num_predict must be an integer from 1 to 2048"},
      {"/api/chat", "{" + m + R"(,"options":{"num_predict":2049}})", "num_predict must be an integer from 1 to 2048"},
      {"/api/chat", "{" + m + R"(,"raw":true,)" + msgs + "}", "raw prompts are not supported"},
      {"/api/chat", "{" + m + R"(,"raw":"yes",)" + msgs + "}", ""},
      {"/api/chat", "{" + m + "}", "messages must be an array of text messages"},
      {"/api/chat", "{" + m + R"(,"messages":[{"role":"user","content":"x","images":[]}]})",
       "messages must be an array of text messages"},
      {"/api/chat", "{" + m + R"(,"messages":[{"role":"user","content":1}]})",
       "messages must be an array of text messages"},
      {"/api/chat", "{" + m + R"(,"messages":[]})", "Only system, user, and assistant text messages are supported"},
      {"/api/chat", "{" + m + R"(,"messages":[{"role":"tool","content":"x"}]})",
       "Only system, user, and assistant text messages are supported"},
      {"/api/generate", "{" + m + "}", "prompt is required"},
      {"/api/generate", "{" + m + R"(,"prompt":"","raw":"x"})", "raw must be a boolean"},
      {"/api/generate", "{" + m + R"(,"prompt":"","raw":true})", "raw prompts are not supported"},
      {"/api/generate", "{" + m + R"(,"prompt":"","system":1})", "system must be text"},
      {"/api/generate", "{" + m + R"(,"prompt":"","messages":5})", ""},
      // The default system text's 28 bytes count toward the limit.
      {"/api/generate", "{" + m + R"(,"prompt":")" + std::string(131044, 'a') + R"("})", ""},
      {"/api/generate", "{" + m + R"(,"prompt":")" + std::string(131045, 'a') + R"("})", "Prompt exceeds 128 KiB"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.path, c.body);
    // The body is cut because the prompt rows run past 131,000 bytes and would flood a failure
    // message.
    SCOPED_TRACE(c.body.substr(0, 120));
    // Each branch reads error() just when there is one: gtest evaluates the streamed text only on
    // failure, and the other branch puts "accepted" in place of the missing error, so a wrongly
    // accepted body shows up as a plain text mismatch.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << r.error();
    else
      EXPECT_EQ(r ? "accepted" : r.error(), c.error);
  }
}

// The chat body sets its options away from the defaults, and the generate body sets none, so
// together they show that values are carried over and what stands in when they are absent.
TEST(ApiParseRequest, BuildsTheRequest) {
  auto chat = parse_request("/api/chat",
                            R"({"model":"m","stream":false,"format":"json","options":{"num_ctx":4096,"num_predict":7},
                                "messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
  // A fatal check, because the lines below dereference the result.
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->chat);
  EXPECT_FALSE(chat->stream);
  EXPECT_TRUE(chat->json);
  EXPECT_EQ(chat->num_ctx, 4096u);
  EXPECT_EQ(chat->num_predict, 7u);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].content, "u");

  // Without options, streaming is on and both limits take the top of their allowed range, 8192 and
  // 2048.
  auto generate = parse_request("/api/generate", R"({"model":"m","prompt":"p"})");
  ASSERT_TRUE(generate);
  EXPECT_FALSE(generate->chat);
  EXPECT_TRUE(generate->stream);
  EXPECT_EQ(generate->num_ctx, 8192u);
  EXPECT_EQ(generate->num_predict, 2048u);
  // A prompt becomes the same message list that chat uses: a system message with the default text
  // first, then the prompt as the second message. Code behind the parser can therefore treat both
  // endpoints alike.
  ASSERT_EQ(generate->messages.size(), 2u);
  EXPECT_EQ(generate->messages[0].role, "system");
  EXPECT_EQ(generate->messages[0].content, "You are a helpful assistant.");
  EXPECT_EQ(generate->messages[1].content, "p");
}

// The created_at value changes with each run, so the text is compared up to its opening quote and
// again from its closing quote on. Key order matters in both halves.
TEST(ApiRecords, PieceAndFinalRecords) {
  LocalApiRequest chat{.model = "m", .chat = true};
  // A chat piece carries its text in a message object with the assistant role. Without statistics
  // there is no done_reason and there are no counts.
  auto piece = kit::json::to_compact(event(chat, "hi", false, std::nullopt, 0));
  EXPECT_TRUE(piece.starts_with(R"({"model":"m","created_at":")")) << piece;
  EXPECT_TRUE(piece.ends_with(R"(","done":false,"message":{"role":"assistant","content":"hi"}})")) << piece;

  LocalApiRequest generate{.model = "m", .chat = false};
  // A generate record puts its text in response instead. The statistics {5, 3, true} become
  // prompt_eval_count 5, eval_count 3 and done_reason "length", and the 42 is passed through as
  // total_duration.
  auto last = kit::json::to_compact(event(generate, "", true, GenerationStats{5, 3, true}, 42));
  EXPECT_TRUE(last.ends_with(
      R"(","done":true,"response":"","done_reason":"length","total_duration":42,"prompt_eval_count":5,"eval_count":3})"))
      << last;
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120000000 ns gives
// .120, 120500000 ns needs .120500, and 1 ns needs all nine digits. A zero fraction drops the
// point as well.
TEST(ApiRecords, TimestampFractions) {
  EXPECT_EQ(timestamp_at(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(timestamp_at(1700000000, 120000000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(timestamp_at(1700000000, 120500000), "2023-11-14T22:13:20.120500+00:00");
  EXPECT_EQ(timestamp_at(1700000000, 1), "2023-11-14T22:13:20.000000001+00:00");
}

TEST(ApiRecords, TagRecordOfACatalogModel) {
  // The entry holds just an id. Size, digest, family and the rest of the expected text come from
  // the catalog row with that id, and parameter_size is filled with the row's name.
  const auto& row = models::catalog().back();
  kit::json::Object entry;
  entry.insert_or_assign("id", row.id);
  auto tag = tag_record(entry);
  ASSERT_TRUE(tag);
  auto text = kit::json::to_compact(*tag);
  EXPECT_TRUE(text.starts_with(R"({"name":")" + row.id + R"(","model":")" + row.id + R"(","modified_at":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","size":)" + std::to_string(row.size) + R"(,"digest":"sha256:)" + row.sha256 +
                             R"(","details":{"format":"gguf","family":")" + row.architecture + R"(","families":[")" +
                             row.architecture + R"("],"parameter_size":")" + row.name +
                             R"(","quantization_level":"Q4_K_M"}})"))
      << text;
  // An id outside the catalog and an entry with no id at all both give no record, so a caller has
  // to test the result before using it.
  kit::json::Object unknown;
  unknown.insert_or_assign("id", "nope");
  EXPECT_FALSE(tag_record(unknown));
  EXPECT_FALSE(tag_record(kit::json::Object{}));
}

// The permit holds the flag for as long as it lives. A second acquire gets nothing while the first
// is alive, and destroying the first through reset makes the flag free again.
TEST(ApiPermit, OneAtATime) {
  std::atomic<bool> flag{false};
  auto first = Permit::acquire(flag);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Permit::acquire(flag));
  first.reset();
  EXPECT_TRUE(Permit::acquire(flag));
}

}  // namespace
}  // namespace brask::local::ollama
