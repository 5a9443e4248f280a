/*
 * Checks how prepare_session turns a connection and a harness request into a session that is ready
 * to run, or refuses them with a message for the user. A request for a remote provider yields a
 * native session, whose body is inspected here for the settings it took over. A request for the
 * brask provider yields a local session, which needs an installed model from the request's model
 * store. Nothing is sent: the tests look only at the prepared session or the error.
 */
#include "brask/harness/prepare.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "brask/config/local_models.h"
#include "kit/json/json.h"

namespace brask::harness {
namespace {

namespace fs = std::filesystem;
using Kind = config::ProviderKind;

config::Connection connection(Kind kind) {
  config::Connection c;
  c.name = "Ilvo";
  c.provider = kind;
  if (kind == Kind::openai_compatible || kind == Kind::ollama) c.base_url = "http://127.0.0.1:9/v1";
  return c;
}

// A request that is accepted as it stands for remote kinds, so a test that changes one field knows
// that field caused the outcome.
HarnessRequest request(std::vector<provider::Message> conversation = {{"user", "hello"}}) {
  HarnessRequest r;
  r.model_id = "m-1";
  r.conversation = std::move(conversation);
  r.instructions = "Be brief.";
  r.connection_id = "00000000-0000-0000-0000-000000000000";
  return r;
}

// Follows nested keys, such as options and then num_predict. A missing key, or a value on the way
// that is not an object, gives null. The result points into the body, so the session must outlive
// it.
const kit::json::Value* at(const kit::json::Object& body, std::initializer_list<std::string_view> path) {
  const kit::json::Object* object = &body;
  const kit::json::Value* found = nullptr;
  for (const auto key : path) {
    if (!object) return nullptr;
    found = object->find(key);
    if (!found) return nullptr;
    // Null for a value that is not an object. That matters only if another key follows; as the
    // last step the value itself is still returned.
    object = found->if_object();
  }
  return found;
}

// Each row departs from a valid pairing in one respect, so the message shows which check refused
// it.
TEST(PrepareSession, RefusalsInOrder) {
  struct Case {
    const char* name;
    Kind kind;
    // Left empty where the provider kind alone is the cause.
    std::function<void(HarnessRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"qeth", Kind::qeth, {}, "Choose an LLM provider for chat."},
      {"tarnel", Kind::tarnel, {}, "Choose an LLM provider for chat."},
      {"decisions", Kind::openai_decisions, {}, "Choose an LLM provider for chat."},
      {"another connection", Kind::openai, [](auto& r) { r.connection_id = "00000000-0000-0000-0000-000000000001"; },
       "The selected connection does not match the harness request."},
      {"output limit 0", Kind::gemini, [](auto& r) { r.output_limit = OutputLimit::of(0); },
       "Output limit must be positive."},
      {"byte limit 0", Kind::anthropic, [](auto& r) { r.request_byte_limit = 0; },
       "Request byte limit must be positive."},
      {"compaction", Kind::openai,
       [](auto& r) {
         // 16000 and 4000 are large enough for any of the three bounds in the message, so the 1 is
         // what gets refused.
         r.compaction = compaction::Compaction{16000, 1, 4000};
       },
       "Compaction requires a positive threshold, at least two recent messages and a summary bound of at least 256 "
       "characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    // Calling an empty std::function would throw.
    if (c.change) c.change(r);
    // The request is moved in and used up, which is why each row builds its own.
    auto made = prepare_session(connection(c.kind), std::move(r));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), c.message);
  }
  // Handled apart from the table because the change is to the connection, not the request.
  auto unnamed = connection(Kind::openai);
  unnamed.name = "";
  EXPECT_EQ(prepare_session(unnamed, request()).error().to_string(), "Enter a provider connection name.");
}

TEST(PrepareSession, NativeSessionsTakeTheRequestsSettings) {
  struct Case {
    Kind kind;
    // A path for at(): two keys where the dialect nests the cap, one elsewhere.
    std::initializer_list<std::string_view> cap;  // where the output cap is written
  };
  const Case cases[] = {
      {Kind::openai, {"max_output_tokens"}},
      {Kind::openai_compatible, {"max_tokens"}},
      {Kind::openrouter, {"max_tokens"}},
      {Kind::anthropic, {"max_tokens"}},
      {Kind::gemini, {"generationConfig", "maxOutputTokens"}},
      {Kind::ollama, {"options", "num_predict"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto r = request({{"user", "first"}, {"assistant", "answer"}, {"user", "second"}});
    r.connection_id = "00000000-0000-0000-0000-000000000000";
    r.output_limit = OutputLimit::of(128);
    // Far above the 2,000,000 a plain session reports, so the check below cannot pass on a
    // default.
    r.request_byte_limit = 100'663'296;
    r.strict_tool_schemas = c.kind == Kind::openai;
    r.api_key = "sk";
    auto made = prepare_session(connection(c.kind), std::move(r));
    ASSERT_TRUE(made) << made.error().to_string();
    // Null for a local session, hence the fatal check before it is used.
    const auto* native = made->native();
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->request_byte_limit(), 100'663'296u);
    EXPECT_EQ(native->strict_tools(), c.kind == Kind::openai);
    const auto* cap = at(native->body(), c.cap);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(kit::json::to_compact(*cap), "128");
    EXPECT_EQ(made->api_key(), "sk");

    // Three neutral messages at the end of the native conversation.
    const std::size_t length = native->conversation().size();
    // The subtractions below are unsigned and would wrap around for a shorter conversation.
    ASSERT_GE(length, 3u);
    // Boundaries mark where each neutral message starts in the native conversation, plus the end,
    // so three messages give four numbers. With a leading system message the length is 4 and they
    // are 1, 2, 3, 4; without one they are 0, 1, 2, 3.
    const std::vector<std::size_t> expected{length - 3, length - 2, length - 1, length};
    EXPECT_EQ(std::vector<std::size_t>(made->boundaries().begin(), made->boundaries().end()), expected);
    ASSERT_EQ(made->conversation().size(), 3u);
    EXPECT_EQ(made->conversation()[1]->role, Role::assistant);
    EXPECT_EQ(made->conversation()[2]->role, Role::user);
  }
}

TEST(PrepareSession, OutputLimitSettingsAndParameters) {
  // No limit removes the dialect's own cap; keep leaves it.
  auto r = request();
  // Not the same as leaving the setting alone: a new anthropic body has a max_tokens of its own,
  // and this removes it.
  r.output_limit = OutputLimit::no_limit();
  auto made = prepare_session(connection(Kind::anthropic), std::move(r));
  ASSERT_TRUE(made);
  EXPECT_EQ(at(made->native()->body(), {"max_tokens"}), nullptr);
  EXPECT_EQ(made->native()->request_byte_limit(), provider::default_request_byte_limit);
  EXPECT_FALSE(made->native()->strict_tools());

  r = request();
  r.provider_parameters = *kit::json::from_text<kit::json::Value>(R"({"cache_control": {"type": "ephemeral"}})");
  made = prepare_session(connection(Kind::anthropic), std::move(r));
  ASSERT_TRUE(made);
  EXPECT_EQ(kit::json::to_compact(*at(made->native()->body(), {"cache_control"})), R"({"type":"ephemeral"})");

  r = request();
  // An array in place of an object. The session's refusal of such parameters has to surface as a
  // failed preparation.
  r.provider_parameters = kit::json::Value(kit::json::Array{});
  made = prepare_session(connection(Kind::openai_compatible), std::move(r));
  ASSERT_FALSE(made);
}

// Gives each test its own empty model store on disk, so a model counts as installed only after the
// test calls install().
class PrepareLocalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string and not a constant.
    std::string pattern = (fs::temp_directory_path() / "prepare-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  HarnessRequest local_request(std::vector<provider::Message> conversation = {{"user", "hello"}}) {
    auto r = request(std::move(conversation));
    r.model_id = row().id;
    r.local_model_store = config::ModelStore(root_);
    return r;
  }
  static const local::models::Manifest& row() { return local::models::catalog().back(); }
  // Puts a few bytes under the file name the manifest gives. That is enough for preparation to
  // succeed, so the model's content is not examined at this stage.
  void install() const {
    const auto folder = config::ModelStore(root_).directory_for(row().id);
    fs::create_directories(folder);
    std::ofstream(folder / row().file) << "gguf";
  }

  fs::path root_;
};

// The order matters: the refusal for a missing model must be checked before install(), and the
// role and parameter refusals after it, or the missing model would be reported in their place.
TEST_F(PrepareLocalSession, InstalledModelsOnlyWithUserAndAssistantRoles) {
  auto made = prepare_session(connection(Kind::brask), local_request());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(),
            row().name +
                " is not installed. Open Models \u2192 + \u2192 Provider \u2192 Local \u2192 Brask to "
                "download and install it.");

  auto unknown = local_request();
  unknown.model_id = "no-such-model";
  EXPECT_EQ(prepare_session(connection(Kind::brask), std::move(unknown)).error().to_string(),
            "Unknown Brask local model: no-such-model");

  install();
  for (const char* role : {"system", "tool"}) {
    // The user message that follows is valid, so the refusal comes from the first role.
    made = prepare_session(connection(Kind::brask), local_request({{role, "x"}, {"user", "hello"}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "Invalid role in Brask conversation.");
  }
  auto with_parameters = local_request();
  // Even an empty object is refused: having parameters at all is what counts, not what they hold.
  with_parameters.provider_parameters = kit::json::Value(kit::json::Object{});
  EXPECT_EQ(prepare_session(connection(Kind::brask), std::move(with_parameters)).error().to_string(),
            "Local models do not accept remote provider parameters.");

  made = prepare_session(connection(Kind::brask), local_request({{"user", "a"}, {"assistant", "b"}, {"user", "c"}}));
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_NE(made->local(), nullptr);
  // There is no native conversation to map onto, so the list is empty although three messages are
  // kept.
  EXPECT_TRUE(made->boundaries().empty());
  EXPECT_EQ(made->conversation().size(), 3u);
  const auto* chat = dynamic_cast<LocalChatSession*>(made->local());
  ASSERT_NE(chat, nullptr);
  // The request set no output limit, so the chat session's own default applies.
  EXPECT_EQ(chat->output_cap(), LocalChatSession::default_output_cap);
}

}  // namespace
}  // namespace brask::harness
