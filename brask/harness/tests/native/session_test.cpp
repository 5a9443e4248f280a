/*
 * Checks the request body a native session builds and how its setters change it. Session::create
 * writes the model, the instructions, the first conversation and, for some dialects, an output
 * cap; the setters then edit that body, and request_text joins it with the live conversation.
 * Expected values are compared as exact text, so the place of a key counts as much as its value.
 * The body goes on holding the conversation it was created with, which is why the full request
 * must be read through request_text and not from the body.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace brask::harness::native {
namespace {

using namespace testing;

// Shows where each dialect keeps its instructions: in a field of their own for openai, anthropic
// and gemini, and as the first message for ollama and openrouter. Openrouter is the one row that
// starts without an output cap.
TEST(NativeSession, NewBodiesKeepTheirKeyOrder) {
  struct Case {
    ProviderKind kind;
    std::string want;
  } cases[] = {
      {ProviderKind::openai,
       R"({"model":"m","instructions":"Be brief.","input":[{"role":"user","content":"hi"}],"stream":true,"store":false,"include":["reasoning.encrypted_content"],"max_output_tokens":8192})"},
      {ProviderKind::anthropic,
       R"({"model":"m","system":"Be brief.","messages":[{"role":"user","content":"hi"}],"max_tokens":8192,"stream":true})"},
      {ProviderKind::gemini,
       R"({"systemInstruction":{"parts":[{"text":"Be brief."}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":8192}})"},
      {ProviderKind::ollama,
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],"stream":true,"options":{"num_predict":8192}})"},
      {ProviderKind::openrouter,
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],"stream":true})"},
  };
  for (const auto& c : cases) {
    const auto s = make_session(c.kind);
    EXPECT_EQ(s.request_text(), c.want);
    EXPECT_EQ(s.request_byte_limit(), 2'000'000u);
    EXPECT_FALSE(s.strict_tools());
  }
}

// A model name of just a space counts as no model, and the message from building the payload
// reaches the caller of create unchanged.
TEST(NativeSession, PayloadErrorsPassThrough) {
  auto s = Session::create(ProviderKind::anthropic, provider::ChatRequest{.model = " "}, "x", no_catalog);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Choose a model before sending.");
}

// Puts the old text back into the new request and expects the original bytes, which proves that
// neither a key nor a message moved.
TEST(NativeSession, InstructionsReplaceInPlace) {
  for (auto kind : all_kinds) {
    auto s = make_session(kind);
    const auto before = s.request_text();
    s.set_instructions("Be kind.");
    auto after = s.request_text();
    // Must be fatal: with nothing found, the replace below would start at npos and throw.
    ASSERT_NE(after.find("Be kind."), std::string::npos);
    // The 8 is the length of "Be kind."; the text put back is one character longer.
    after.replace(after.find("Be kind."), 8, "Be brief.");
    EXPECT_EQ(after, before) << "only the text changes, nothing moves";
  }
}

// No limit removes the cap. Where the cap is nested (gemini, ollama) the parent object stays
// behind as {}; elsewhere the key itself goes.
TEST(NativeSession, OutputLimitPerDialect) {
  struct Case {
    ProviderKind kind;
    // Empty and zero differ: empty removes the cap, while 0 is written as it stands. The session
    // does not refuse zero; prepare_session does, before a session exists.
    std::optional<std::uint64_t> limit;
    // A top-level key of the body. For a nested cap, want is therefore the whole parent object.
    std::string key, want;
  } cases[] = {
      {ProviderKind::gemini, 4096, "generationConfig", R"({"maxOutputTokens":4096})"},
      {ProviderKind::gemini, std::nullopt, "generationConfig", "{}"},
      {ProviderKind::ollama, std::nullopt, "options", "{}"},
      {ProviderKind::ollama, 10, "options", R"({"num_predict":10})"},
      {ProviderKind::openai_compatible, 4096, "max_tokens", "4096"},
      {ProviderKind::openrouter, std::nullopt, "max_tokens", "<absent>"},
      {ProviderKind::anthropic, std::nullopt, "max_tokens", "<absent>"},
      {ProviderKind::anthropic, 0, "max_tokens", "0"},
      {ProviderKind::openai, 100, "max_output_tokens", "100"},
      {ProviderKind::openai, std::nullopt, "max_output_tokens", "<absent>"},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    s.set_output_limit(c.limit);
    EXPECT_EQ(body_member(s, c.key), c.want) << static_cast<int>(c.kind);
  }
  // A rewritten cap goes last, as a new key does.
  auto s = make_session(ProviderKind::anthropic);
  s.set_output_limit(5);
  EXPECT_EQ(s.body().members().back().first, "max_tokens");
}

// Names are matched exactly, so "Max_tokens" is refused although "max_tokens" is accepted. An
// accepted key that is already in the body keeps its place, as store does for openai, and a new
// one goes to the end, as store does for anthropic.
TEST(NativeSession, ParametersAcceptOnlyTheTable) {
  struct Case {
    ProviderKind kind;
    // An empty want_tail means the body is not checked. The openrouter row has both an error and a
    // tail: reasoning_effort is written before temperature is refused, so a failed call can leave
    // earlier parameters in the body.
    std::string parameters, want_error, want_tail;
  } cases[] = {
      {ProviderKind::openai, R"({"store":false})", "", R"("store":false,"include")"},
      {ProviderKind::openai, R"({"store":true})", "Response storage must remain disabled.", ""},
      {ProviderKind::openai, R"({"store":"no"})", "Response storage must remain disabled.", ""},
      {ProviderKind::anthropic, R"({"store":false})", "", R"("stream":true,"store":false})"},
      {ProviderKind::openrouter, R"({"reasoning_effort":"low","temperature":0})",
       "Unsupported host provider parameter: temperature", R"("stream":true,"reasoning_effort":"low"})"},
      {ProviderKind::openai, "[]", "Provider parameters must be an object.", ""},
      {ProviderKind::openai, "null", "Provider parameters must be an object.", ""},
      {ProviderKind::openai_compatible, R"({"Max_tokens":1})", "Unsupported host provider parameter: Max_tokens", ""},
      {ProviderKind::openai_compatible,
       R"({"provider":{"sort":"price"},"reasoning":{"effort":"low"},"max_tokens":9,"service_tier":"flex","cache_control":{"type":"ephemeral"},"reasoning_effort":"high","prompt_cache_key":"k","max_completion_tokens":7,"prompt_cache_retention":"24h"})",
       "",
       R"("stream":true,"provider":{"sort":"price"},"reasoning":{"effort":"low"},"max_tokens":9,"service_tier":"flex","cache_control":{"type":"ephemeral"},"reasoning_effort":"high","prompt_cache_key":"k","max_completion_tokens":7,"prompt_cache_retention":"24h"})"},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    auto r = s.set_parameters(parse(c.parameters));
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want_error) << c.parameters;
    if (!c.want_tail.empty()) {
      EXPECT_NE(s.request_text().find(c.want_tail), std::string::npos) << s.request_text();
    }
  }
  // A host cap overrides the one written earlier, in its place.
  auto s = make_session(ProviderKind::openai_compatible);
  s.set_output_limit(100);
  ASSERT_TRUE(s.set_parameters(parse(R"({"max_tokens":5})")));
  EXPECT_TRUE(s.request_text().ends_with(R"("stream":true,"max_tokens":5})"));
}

// Index 1 holds the new message in both dialects, since their instructions are not part of the
// conversation and the first "hi" sits at 0.
TEST(NativeSession, AppendUserPerDialect) {
  auto g = make_session(ProviderKind::gemini);
  g.append_user("hi");
  EXPECT_EQ(item(g, 1), R"({"role":"user","parts":[{"text":"hi"}]})");
  auto a = make_session(ProviderKind::anthropic);
  a.append_user("hi");
  EXPECT_EQ(item(a, 1), R"({"role":"user","content":"hi"})");
}

// The request is the body with the live conversation under the dialect's
// key: the same bytes as writing a copy of the body with the key replaced.
TEST(NativeSession, RequestTextIsTheBodyWithTheLiveConversation) {
  for (auto kind : all_kinds) {
    auto s = make_session(kind);
    // Quote, backslash, tab, a non-ASCII letter and a control character: text where two ways of
    // writing JSON would show different escaping.
    s.append_user("quote \" backslash \\ tab \t é \x01");
    ASSERT_TRUE(s.results(std::vector{result("c1", "t", parse(R"({"a":[1,-2,3.5,null,true]})"), 1)}));
    json::Object copy = s.body();
    // Replaces the value under a key that already exists, so the copy keeps the key order the
    // request must match.
    copy.insert_or_assign(std::string(s.conversation_key()), json::Array(s.conversation()));
    EXPECT_EQ(s.request_text(), compact(json::Value(std::move(copy))));
    // The appended items are absent from the body, so code that reads messages from it sees only
    // the starting ones.
    EXPECT_NE(body_member(s, s.conversation_key()), compact(json::Value(s.conversation())))
        << "the body keeps the base conversation";
  }
}

}  // namespace
}  // namespace brask::harness::native
