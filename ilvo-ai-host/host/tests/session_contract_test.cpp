// The history rewrite and the stale-page tombstones handed to a real native
// session: the session takes both, in its neutral and its provider form.
#include <gtest/gtest.h>

#include "brask/harness/native/session.h"
#include "brask/harness/session.h"
#include "ilvo/host/chat_policy.h"
#include "ilvo/host/chat_turn.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;
using brask::config::ProviderKind;

// Serialises the provider-form conversation as one compact JSON string, so a substring search
// covers message text and tool results alike. The session must hold a native one, because native()
// is dereferenced without a check.
std::string native_text(const h::Session& s) {
  return kit::json::to_compact(kit::json::Value(s.native()->conversation()));
}

TEST(SessionContract, RewritesReachBothFormsOfANativeSession) {
  for (const auto kind : {ProviderKind::openai, ProviderKind::anthropic, ProviderKind::gemini}) {
    auto native = h::native::Session::create(
        kind, {.model = "m", .conversation = {{"user", "hi"}}}, "Be brief.",
        [](std::string_view) -> std::optional<brask::provider::OpenAIModelTerms> { return std::nullopt; });
    ASSERT_TRUE(native);
    h::SessionOrigin origin;
    origin.connection.provider = kind;
    origin.model_id = "m";
    auto session = h::Session::with_native(std::move(*native), std::move(origin));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.append_user("read the page"));
    // The arguments of c1 are the JSON text of an object, those of c2 of a bare string. The loop
    // further down expects an object in every ToolCallPart after the rewrite, so c2 is the call
    // that puts this to the test.
    std::vector<h::native::ToolCall> calls = {{"c1", "ilvo_read", R"({"url":"https://a.test/"})"},
                                              {"c2", "ilvo_status", R"("raw")"}};
    ASSERT_TRUE(s.append_assistant_turn("", calls));
    const std::vector<h::native::ToolCallResult> results = {
        {"c1",
         "ilvo_read",
         R"({"url":"https://a.test/"})",
         {},
         kit::json::Value("READ observation=r1\nsecret page body")},
        {"c2", "ilvo_status", R"("raw")", {}, kit::json::Value(kit::json::Object{{"status", "ok"}})}};
    ASSERT_TRUE(s.results(results));
    // Proves that the body is there to begin with; without this the later check that it is gone
    // would hold even if the results had not arrived.
    ASSERT_NE(native_text(s).find("secret page body"), std::string::npos);

    // Each request's rewrite, then the next prompt's tombstones.
    const auto original = s.conversation();
    // The conversation from before the rewrite stays in original, since the status part is
    // compared with it below.
    auto rewritten = rewrite_history_for_request(original);
    ASSERT_TRUE(s.replace_tool_results(rewritten)) << static_cast<int>(kind);
    EXPECT_EQ(native_text(s).find("secret page body"), std::string::npos);
    EXPECT_NE(native_text(s).find("Body omitted after one inference."), std::string::npos);
    for (const auto& message : s.conversation())
      for (const auto& part : message->parts)
        if (const auto* call = std::get_if<h::ToolCallPart>(&part)) {
          EXPECT_TRUE(call->arguments.is_object());
        }
    EXPECT_EQ(s.conversation().back()->parts[1], original.back()->parts[1]);  // status keeps its body

    // Not const: tombstone_stale_page_results edits the list it is given, whereas
    // rewrite_history_for_request returns a new one.
    auto tombstoned = s.conversation();
    tombstone_stale_page_results(tombstoned);
    ASSERT_TRUE(s.replace_tool_results(tombstoned));
    EXPECT_NE(native_text(s).find("previous page revision"), std::string::npos);

    // The next request's rewrite leaves the tombstone as it is.
    const auto before = s.conversation();
    const auto again = rewrite_history_for_request(before);
    // Compares the messages themselves through the dereference, so equal content is enough and the
    // pointers may differ.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*again[i], *before[i]);
    ASSERT_TRUE(s.replace_tool_results(again));
    EXPECT_NE(native_text(s).find("previous page revision"), std::string::npos);
  }
}

}  // namespace
}  // namespace ilvo::host
