/*
 * Tests how a chat request becomes a provider path and JSON body, or an error. `outcome` flattens
 * either result into one string, so whole bodies are compared as compact JSON, including the order
 * of their members. The tests cover the body of each chat kind, the order of the checks, and the
 * effort and speed settings that depend on a model catalog. Most tests pass their own catalog
 * lookup; the last one uses the built-in catalog.
 */
#include "brask/provider/payload.h"

#include <gtest/gtest.h>

#include "kit/json/writer.h"
#include "test_support/read_file.h"

namespace brask::provider {
namespace {

using config::ProviderKind;
namespace json = kit::json;

ChatRequest chat(std::string model, std::vector<Message> messages) {
  return ChatRequest{.model = std::move(model), .conversation = std::move(messages)};
}

std::string outcome(ProviderKind kind, const ChatRequest& request, OpenAIModelLookup lookup = nullptr) {
  auto p = lookup ? payload(kind, request, lookup)
                  : payload(kind, request, [](std::string_view) { return std::optional<OpenAIModelTerms>{}; });
  if (!p) return p.error().to_string();
  return std::string(p->path) + " " + json::to_compact(p->body);
}

// Already encoded as JSON, with its quotes and escapes, so it can be spliced straight into the
// expected bodies.
const std::string prompt = json::to_compact(json::Value(default_chat_system_prompt));

TEST(Payload, SystemPromptIsTheFixedText) {
  EXPECT_EQ(default_chat_system_prompt,
            test_support::read_file(BRASK_PROVIDER_TEST_DATA_DIR "/default_chat_system_prompt.txt"));
  // The fixed size also catches an edit made to the constant and the data file together.
  EXPECT_EQ(default_chat_system_prompt.size(), 398u);
}

TEST(Payload, BodiesAndPathsPerKind) {
  // The blanks around the model name are deliberate: the expected bodies show that the name is
  // sent on untrimmed.
  const auto request = chat(" m ", {{"user", "hi"}, {"assistant", "yo"}});
  // OpenAI and Anthropic take the system prompt in a member of its own, so their list holds just
  // the conversation. The chat-style kinds get it as a first "system" message, as in `chat_msgs`.
  // Gemini has its own shape, in which "assistant" becomes "model" and the body names neither the
  // model nor streaming.
  const std::string msgs = R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}])";
  const std::string chat_msgs = R"([{"role":"system","content":)" + prompt +
                                R"(},{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}])";
  struct Case {
    ProviderKind kind;
    std::string want;
  } cases[] = {
      {ProviderKind::openai, R"(responses {"model":" m ","instructions":)" + prompt + R"(,"input":)" + msgs +
                                 R"(,"stream":true,"store":false})"},
      {ProviderKind::anthropic, R"(messages {"model":" m ","system":)" + prompt + R"(,"messages":)" + msgs +
                                    R"(,"max_tokens":8192,"stream":true})"},
      {ProviderKind::gemini,
       R"(gemini {"systemInstruction":{"parts":[{"text":)" + prompt +
           R"(}]},"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"yo"}]}]})"},
      {ProviderKind::ollama, R"(api/chat {"model":" m ","messages":)" + chat_msgs + R"(,"stream":true})"},
      {ProviderKind::openai_compatible,
       R"(chat/completions {"model":" m ","messages":)" + chat_msgs + R"(,"stream":true})"},
      {ProviderKind::openrouter, R"(chat/completions {"model":" m ","messages":)" + chat_msgs + R"(,"stream":true})"},
      {ProviderKind::brask, R"(chat/completions {"model":" m ","messages":)" + chat_msgs + R"(,"stream":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.kind, request), c.want) << static_cast<int>(c.kind);
}

TEST(Payload, ChecksInOrder) {
  const std::string decision = "This is a decision model. Use decisions.evaluate instead of chat.";
  const std::string blank = "Choose a model before sending.";
  const std::string messages = "A chat requires user and assistant messages (maximum 1,000).";
  const std::string large = "This conversation is too large. Start a new chat.";
  const std::vector<Message> one{{"user", "hi"}};
  std::vector<Message> thousand(1000, Message{"user", "x"});
  auto thousand_and_one = thousand;
  thousand_and_one.push_back({"assistant", "x"});
  // The limit applies to the sum over the messages: 1,999,999 + 1 is exactly 2,000,000 and passes,
  // while one byte more in the second message is refused.
  const std::vector<Message> at_limit{{"user", std::string(1'999'999, 'a')}, {"assistant", "b"}};
  const std::vector<Message> over_limit{{"user", std::string(1'999'999, 'a')}, {"assistant", "bc"}};
  // Several cases break more than one rule, so the error shows which check runs first: kind, then
  // model, then messages, then size. The "tool" message is over the size limit too, yet its role
  // is what gets reported.
  struct Case {
    ProviderKind kind;
    std::string model;
    std::vector<Message> messages;
    std::string want;  // an error, or "" for success
  } cases[] = {
      {ProviderKind::openai_decisions, "", {}, decision},
      {ProviderKind::qeth, "m", one, decision},
      {ProviderKind::tarnel, "m", one, decision},
      {ProviderKind::openai, "", one, blank},
      {ProviderKind::openai, " \t\u3000\u2028", one, blank},
      {ProviderKind::openai, "", {}, blank},
      {ProviderKind::openai, "m", {}, messages},
      {ProviderKind::anthropic, "m", thousand, ""},
      {ProviderKind::anthropic, "m", thousand_and_one, messages},
      {ProviderKind::ollama, "m", {{"system", "x"}}, messages},
      {ProviderKind::ollama, "m", {{"user", "x"}, {"User", "x"}}, messages},
      {ProviderKind::gemini, "m", {{"tool", std::string(2'000'001, 'a')}}, messages},
      {ProviderKind::gemini, "m", at_limit, ""},
      {ProviderKind::gemini, "m", over_limit, large},
  };
  for (const auto& c : cases) {
    auto p =
        payload(c.kind, chat(c.model, c.messages), [](std::string_view) { return std::optional<OpenAIModelTerms>{}; });
    // An empty string stands for success here; the body itself is not compared.
    EXPECT_EQ(p ? "" : p.error().to_string(), c.want) << c.model << " " << c.messages.size();
  }
}

// A small reviewed catalog: lookups must arrive lower-cased.
const std::string efforts[] = {"low", "high"};
// "turbo" is listed for a model on purpose although no request can use it, so that the error for
// an unknown speed can be told from the error for an unlisted one.
const std::string speeds[] = {"standard", "flex", "turbo"};
const std::string standard_only[] = {"standard"};
// The comparison is exact, so "GPT-X" and "Old" are found only if `payload` lower-cases the id
// before calling the lookup.
std::optional<OpenAIModelTerms> fake_catalog(std::string_view id) {
  if (id == "gpt-x") return OpenAIModelTerms{.reasoning_efforts = efforts, .speeds = speeds};
  if (id == "plain") return OpenAIModelTerms{.speeds = standard_only};
  if (id == "old") return OpenAIModelTerms{.retired = true, .reasoning_efforts = efforts, .speeds = speeds};
  return std::nullopt;
}

TEST(Payload, ResponsesEffortAndSpeed) {
  const std::string effort_err = "Unsupported reasoning effort.";
  const std::string speed_model_err = "Unsupported speed for this model.";
  // A model missing from the catalog accepts no effort and only the "standard" speed, which is
  // sent as "default". Effort names are case-sensitive, so "High" is refused. A speed must first
  // be listed for the model: "bogus" fails there, while "turbo" passes that check and fails
  // afterwards as unsupported.
  struct Case {
    std::string model;
    std::optional<std::string> effort, speed;
    std::string want;  // the body after "store", or an error
  } cases[] = {
      {"GPT-X", "high", "flex", R"("reasoning":{"effort":"high"},"service_tier":"flex"})"},
      {"gpt-x", std::nullopt, "standard", R"("service_tier":"default"})"},
      {"unknown", std::nullopt, "standard", R"("service_tier":"default"})"},
      {"unknown", std::nullopt, "flex", speed_model_err},
      {"unknown", "low", std::nullopt, effort_err},
      {"gpt-x", "medium", std::nullopt, effort_err},
      {"gpt-x", "High", std::nullopt, effort_err},
      {"plain", "low", std::nullopt, effort_err},
      {"plain", std::nullopt, "priority", speed_model_err},
      {"gpt-x", std::nullopt, "priority", speed_model_err},
      {"gpt-x", std::nullopt, "turbo", "Unsupported speed."},
      {"Old", std::nullopt, std::nullopt, "This model is retired. Choose another model."},
      {"gpt-x", "low", "bogus", speed_model_err},
      {"gpt-x", std::nullopt, std::nullopt, "}"},
  };
  for (const auto& c : cases) {
    auto request = chat(c.model, {{"user", "hi"}});
    request.effort = c.effort;
    request.speed = c.speed;
    std::string got = outcome(ProviderKind::openai, request, fake_catalog);
    // Error texts do not contain this member and are compared whole. For a body, the 13 characters
    // of the match and a following comma are cut off, so with neither setting just the closing "}"
    // is left.
    if (auto at = got.find(R"("store":false)"); at != std::string::npos) {
      // Lower-casing is for the lookup only: the body must carry the model as the caller spelled
      // it.
      EXPECT_NE(got.find(R"("model":")" + c.model + '"'), std::string::npos) << got;
      got = got.substr(at + 13);
      if (got.front() == ',') got.erase(0, 1);
    }
    EXPECT_EQ(got, c.want) << c.model;
  }
}

TEST(Payload, OtherKindsIgnoreEffortAndSpeed) {
  auto request = chat("m", {{"user", "hi"}});
  request.effort = "nonsense";
  request.speed = "warp";
  for (auto kind : {ProviderKind::anthropic, ProviderKind::gemini, ProviderKind::ollama, ProviderKind::openrouter}) {
    // An effort that was checked by mistake would fail this too, because its error text contains
    // the word "reasoning".
    const auto got = outcome(kind, request, fake_catalog);
    EXPECT_EQ(got.find("reasoning"), std::string::npos) << got;
    EXPECT_EQ(got.find("service_tier"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace brask::provider

namespace brask::provider {
namespace {

// The default lookup reads the built-in catalog by the lower-cased id.
TEST(Payload, BuiltInCatalogByLowerCasedId) {
  auto request = ChatRequest{.model = "GPT-4o", .conversation = {{"user", "hi"}}, .speed = "priority"};
  // Called without a lookup, so the built-in catalog answers. An id it does not find would be
  // refused "priority", so success shows that "GPT-4o" was matched in lower case.
  auto p = payload(config::ProviderKind::openai, request);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(kit::json::to_compact(*p->body.find("service_tier")), R"("priority")");
  EXPECT_EQ(*p->body.find("model"), kit::json::Value("GPT-4o"));
  request.effort = "low";  // the model takes no reasoning effort
  EXPECT_EQ(payload(config::ProviderKind::openai, request).error(), PayloadError::Kind::unsupported_effort);
  // The whole request is replaced, so the effort and speed set above do not carry over. Both new
  // settings need a catalog entry that lists them.
  request = ChatRequest{.model = "GPT-6.1-SOL", .conversation = {{"user", "hi"}}, .effort = "max", .speed = "flex"};
  EXPECT_TRUE(payload(config::ProviderKind::openai, request));
}

}  // namespace
}  // namespace brask::provider
