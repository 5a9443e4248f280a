/*
 * Checks that a session keeps its neutral conversation in agreement with its second form, a native
 * provider request or a local model's record, through appends, tool results, rewrites and
 * compaction. Where an operation on a native session should fail, a Snapshot taken before it is
 * compared with one taken after, so a half-done write to either form shows up. Boundaries tie the
 * two forms together: entry i is the index where message i's native items begin, and the last
 * entry is the native item count. The rewrite tests change copies of the conversation and hand
 * them to replace_tool_results, which must write both forms or neither.
 */
#include "brask/harness/session.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace brask::harness::testing {
namespace {

// Both forms, to check that a failed operation changed neither.
struct Snapshot {
  // The conversation holds pointers to its messages, so this copies the list and shares the
  // messages with the session.
  Conversation neutral;
  std::vector<std::size_t> boundaries;
  std::string native_request;
  // These counts catch a slot that was added or lost even when the request text came out the same.
  std::size_t result_slots = 0, call_slots = 0;

  explicit Snapshot(const Session& s)
      : neutral(s.conversation()), boundaries(s.boundaries().begin(), s.boundaries().end()) {
    // A local session has no native form. The three native fields then keep their defaults, and
    // two snapshots compare just the neutral conversation and the boundaries.
    if (const auto* n = s.native()) {
      native_request = n->request_text();
      result_slots = n->result_slots().size();
      call_slots = n->call_slots().size();
    }
  }
  bool operator==(const Snapshot&) const = default;
};

// There is one boundary where each message starts plus one for the end, so two messages need three
// entries. The session must have a native form, because native() is dereferenced unchecked. A
// failed ASSERT here leaves this helper but not the calling test.
void expect_boundaries_in_step(const Session& s) {
  ASSERT_EQ(s.boundaries().size(), s.conversation().size() + 1);
  EXPECT_EQ(s.boundaries().back(), s.native()->conversation().size());
}

// Gives the native item at index i as compact JSON, so tests can compare exact text. The index
// counts native items, not messages; callers get it from boundaries().
std::string item(const Session& s, std::size_t i) { return json::to_compact(s.native()->conversation().at(i)); }

TEST(HarnessSession, AppendUser) {
  for (auto kind : dialect_kinds) {
    auto s = native_session(kind);
    const Snapshot before(s);
    // Three spaces count as empty. The check must not trim what it accepts, though: " hi " below
    // has to be stored with both of its spaces.
    auto r = s.append_user("   ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "The prompt must not be empty.");
    EXPECT_TRUE(Snapshot(s) == before);
    ASSERT_TRUE(s.append_user(" hi "));
    ASSERT_TRUE(s.append_user("again"));
    ASSERT_EQ(s.conversation().size(), 2u);
    EXPECT_EQ(std::get<TextPart>(s.conversation()[0]->parts[0]).text, " hi ");
    expect_boundaries_in_step(s);
    // boundaries()[0] is where the first message's native item begins. Searching for the text with
    // its JSON quotes shows that the padding survived in the native form too.
    EXPECT_NE(item(s, s.boundaries()[0]).find("\" hi \""), std::string::npos);
  }
  auto [s, local] = local_session();
  // U+3000 is the ideographic space, so the emptiness check has to know Unicode spaces as well as
  // ASCII ones.
  ASSERT_FALSE(s.append_user("\u3000"));
  ASSERT_TRUE(s.append_user("hi"));
  EXPECT_EQ(local->count(), 1u);
  // Boundaries index native items, and a local session has none. Its agreement with the neutral
  // form is checked through count() instead.
  EXPECT_TRUE(s.boundaries().empty());
}

TEST(HarnessSession, AssistantTurnAppendsBothFormsOrNothing) {
  for (auto kind : dialect_kinds) {
    auto s = native_session(kind);
    ASSERT_TRUE(s.append_user("go"));
    // Failing calls: nothing reaches either form.
    struct Bad {
      native::ToolCall call;
      std::string message;
    };
    // The second message ends in a colon with further detail after it. The comparison below
    // therefore uses starts_with, and prints the whole error when it fails.
    const Bad bad[] = {{{"c", "", "{}"}, "a tool name cannot be empty"},
                       {{"c", "t", "{nope"}, "Invalid tool arguments; no tools executed: "}};
    for (const auto& b : bad) {
      const Snapshot before(s);
      // The valid call comes first on purpose. Code that wrote calls one at a time would leave
      // "ok" behind before it met the bad one, and the snapshots would differ.
      std::vector<native::ToolCall> calls{{"ok", "t", "{}"}, b.call};
      auto r = s.append_assistant_turn("", calls, reply_items(kind, "", calls));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(b.message)) << r.error().to_string();
      EXPECT_TRUE(Snapshot(s) == before);
    }
    // The second call's arguments are an array. They are valid JSON, which is what this check asks
    // for; an object is not required.
    std::vector<native::ToolCall> calls{{"c1", "t", R"({"a":1})"}, {"c2", "u", "[]"}};
    ASSERT_TRUE(s.append_assistant_turn("looking", calls, reply_items(kind, "looking", calls)));
    const auto& m = *s.conversation().back();
    EXPECT_EQ(m.role, Role::assistant);
    // The text comes first and the calls follow in order, so parts[0] is "looking", parts[1] is c1
    // and parts[2] is c2.
    ASSERT_EQ(m.parts.size(), 3u);
    EXPECT_EQ(std::get<TextPart>(m.parts[0]).text, "looking");
    EXPECT_EQ(std::get<ToolCallPart>(m.parts[2]).arguments, json::Value(json::Array{}));
    ASSERT_EQ(s.native()->call_slots().size(), 2u);
    EXPECT_EQ(s.native()->call_slots()[1].call_id, "c2");
    expect_boundaries_in_step(s);
    // A turn with nothing still counts as one message.
    ASSERT_TRUE(s.append_assistant_turn("", {}, {}));
    EXPECT_TRUE(s.conversation().back()->parts.empty());
    // The message came with no reply items, yet it still needs its own boundary. Without it, later
    // indices would be off by one message.
    expect_boundaries_in_step(s);
  }
}

TEST(HarnessSession, CallsWithoutIdGetOneIdInBothForms) {
  auto s = native_session(ProviderKind::openrouter);
  // The second call has no ID. The session must make one up and use the same one in both forms, or
  // the neutral call and its native slot could not be matched.
  std::vector<native::ToolCall> calls{{"c1", "t", "{}"}, {"", "t", "{}"}};
  ASSERT_TRUE(s.append_assistant_turn("", calls, reply_items(ProviderKind::openrouter, "", calls)));
  // The generated ID is not known in advance beyond its prefix, so it is read from the neutral
  // call and then looked for in the native slot.
  const auto& id = std::get<ToolCallPart>(s.conversation().back()->parts[1]).call_id;
  EXPECT_TRUE(id.starts_with("brask-"));
  EXPECT_EQ(s.native()->call_slots()[0].call_id, "c1");
  EXPECT_EQ(s.native()->call_slots()[1].call_id, id);
}

TEST(HarnessSession, ResultsAppendOneMessageOrNothing) {
  for (auto kind : dialect_kinds) {
    auto s = native_session(kind);
    std::vector<native::ToolCall> calls{{"c1", "t", "{}"}, {"c2", "u", "{}"}};
    ASSERT_TRUE(s.append_assistant_turn("", calls, reply_items(kind, "", calls)));
    struct Bad {
      native::ToolCallResult result;
      std::string message;
    };
    const Bad bad[] = {
        {{.call_id = "c2", .name = "", .arguments = "{}", .output = "x"}, "a tool name cannot be empty"},
        {{.call_id = "c2", .name = "u", .arguments = "{}", .images = {{"image/bmp", "AA"}}, .output = "x"},
         "Unsupported image media type."},
        // The neutral form takes heic; the providers do not.
        {{.call_id = "c2", .name = "u", .arguments = "{}", .images = {{"image/heic", "AA"}}, .output = "x"},
         "Unsupported image media type."},
    };
    for (const auto& b : bad) {
      const Snapshot before(s);
      // The good result for c1 stands before the bad one for c2. Both must be checked before c1 is
      // written, or the snapshots would differ.
      std::vector<native::ToolCallResult> results{{.call_id = "c1", .name = "t", .arguments = "{}", .output = "ok"},
                                                  b.result};
      auto r = s.results(results);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), b.message);
      EXPECT_TRUE(Snapshot(s) == before);
    }
    std::vector<native::ToolCallResult> results{
        {.call_id = "c1", .name = "t", .arguments = "{}", .images = {{"image/png", "AAAA"}}, .output = "done"},
        {.call_id = "c2", .name = "u", .arguments = "{}", .output = json::Object{{"ok", true}}}};
    ASSERT_TRUE(s.results(results));
    const auto& m = *s.conversation().back();
    // Both results go into one message, a part for each, in the order they were given.
    ASSERT_EQ(m.parts.size(), 2u);
    const auto& first = std::get<ToolResultPart>(m.parts[0]);
    EXPECT_EQ(first.name, "t");
    // A result with an image becomes two content items, the output first and the image after it.
    ASSERT_EQ(first.content.size(), 2u);
    EXPECT_EQ(std::get<TextItem>(first.content[0]).text, "done");
    EXPECT_EQ(std::get<ImageItem>(first.content[1]).media_type, "image/png");
    // An object output stays a JSON value in the neutral form rather than being turned into text.
    EXPECT_EQ(std::get<JsonItem>(std::get<ToolResultPart>(m.parts[1]).content[0]).value,
              json::Value(json::Object{{"ok", true}}));
    EXPECT_EQ(s.native()->result_slots().size(), 2u);
    expect_boundaries_in_step(s);
  }
}

TEST(HarnessSession, ConfigureWritesTheOutputLimitSetting) {
  struct Case {
    OutputLimit limit;
    // "default" and "<absent>" are markers rather than JSON. The first is replaced by the text
    // read before configure, and the second stands for a missing field.
    std::string max_tokens;  // anthropic's, after configure
    std::optional<std::uint64_t> local;
  };
  const Case cases[] = {{OutputLimit::keep_default(), "default", std::nullopt},
                        {OutputLimit::no_limit(), "<absent>", std::nullopt},
                        {OutputLimit::of(77), "77", 77}};
  for (const auto& c : cases) {
    auto s = native_session(ProviderKind::anthropic, std::nullopt, c.limit);
    const auto* before = s.native()->body().find("max_tokens");
    ASSERT_TRUE(before);
    // The text is copied out before configure runs, because configure may rewrite or remove the
    // field that `before` points to. With no_limit the field is gone afterwards.
    const std::string default_text = json::to_compact(*before);
    s.configure("Rules.");
    const auto* after = s.native()->body().find("max_tokens");
    const std::string got = after ? json::to_compact(*after) : "<absent>";
    EXPECT_EQ(got, c.max_tokens == "default" ? default_text : c.max_tokens);
    EXPECT_EQ(json::to_compact(*s.native()->body().find("system")), "\"Rules.\"");

    // The local model cannot tell keep_default from no_limit, since both reach it as nullopt. A
    // limit of 77 arrives as the number 77.
    auto [l, local] = local_session(std::nullopt, c.limit);
    l.configure("Rules.");
    EXPECT_EQ(local->instructions, "Rules.");
    EXPECT_EQ(local->output_limit, c.local);
  }
}

// A session with one exchange: user, assistant calls c1 and c2, results.
Session with_exchange(ProviderKind kind) {
  // The messages are 0 the prompt, 1 the calls, 2 the results and 3 the answer, and the rewrite
  // tests rely on these indices. The checks use EXPECT because ASSERT returns without a value,
  // which a function returning a Session does not allow.
  auto s = native_session(kind);
  EXPECT_TRUE(s.append_user("go"));
  std::vector<native::ToolCall> calls{{"c1", "t", R"({"a":1})"}, {"c2", "u", "{}"}};
  EXPECT_TRUE(s.append_assistant_turn("", calls, reply_items(kind, "", calls)));
  // c1 has an image and c2 has none, so a rewrite of c1 can also show what happens to an image
  // that the new content leaves out.
  std::vector<native::ToolCallResult> results{
      {.call_id = "c1", .name = "t", .arguments = R"({"a":1})", .images = {{"image/png", "AAAA"}}, .output = "first"},
      {.call_id = "c2", .name = "u", .arguments = "{}", .output = "second"}};
  EXPECT_TRUE(s.results(results));
  EXPECT_TRUE(s.append_assistant_turn("answer", {}, reply_items(kind, "answer", {})));
  return s;
}

// The copy with message i's part j changed by `edit`.
template <class Edit>
Conversation edited(const Conversation& c, std::size_t i, Edit edit) {
  // Copying the conversation copies pointers, so message i is cloned before it is edited. Editing
  // in place would change the session's own message and hide the very difference the rewrite must
  // detect. The index i must be within the conversation.
  Conversation copy = c;
  auto m = std::make_shared<Message>(*c[i]);
  edit(*m);
  copy[i] = std::move(m);
  return copy;
}

TEST(HarnessSessionRewrite, WritesChangedResultsAndArgumentsToBothForms) {
  auto s = with_exchange(ProviderKind::openrouter);
  const Conversation c = s.conversation();
  // The result of c1 becomes "{" and "}" joined: an empty object, no image;
  // the call c1 gets new arguments.
  Conversation copy = edited(c, 2, [](Message& m) {
    std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"{"}, TextItem{"}"}};
  });
  // This edits the copy made above rather than the session's conversation, so one rewrite carries
  // both changes.
  copy = edited(copy, 1, [](Message& m) { std::get<ToolCallPart>(m.parts[0]).arguments = json::Value("s"); });
  ASSERT_TRUE(s.replace_tool_results(copy));
  // In this dialect the results message starts with one tool item per result: c1 at
  // boundaries()[2] and c2 one after it. The image sits in a user item at +2. Dropping the image
  // turns that item into a notice instead of removing it, so the items after it keep their places.
  EXPECT_EQ(item(s, s.boundaries()[2]), R"({"role":"tool","tool_call_id":"c1","content":"{}"})");
  EXPECT_EQ(item(s, s.boundaries()[2] + 2),
            R"({"role":"user","content":"Earlier tool image omitted; request visual recall if needed."})");
  // The arguments field is a string that holds JSON. The value s is first written as "s" with its
  // quotes, and those quotes are then escaped inside the outer string.
  EXPECT_NE(item(s, s.boundaries()[1]).find(R"("arguments":"\"s\"")"), std::string::npos);
  // The neutral form takes the copy's messages; the others stay shared.
  const Conversation after = s.conversation();
  // Messages 1 and 2 must now be the copy's, while 0 and 3 must still equal the ones saved before
  // the rewrite.
  EXPECT_EQ(after[1], copy[1]);
  EXPECT_EQ(after[2], copy[2]);
  EXPECT_EQ(after[0], c[0]);
  EXPECT_EQ(after[3], c[3]);
  // A single text that is not JSON is written as that text.
  copy = edited(after, 2, [](Message& m) { std::get<ToolResultPart>(m.parts[1]).content = {TextItem{"done"}}; });
  ASSERT_TRUE(s.replace_tool_results(Conversation(copy.begin(), copy.begin() + 3)));  // a prefix will do
  EXPECT_EQ(item(s, s.boundaries()[2] + 1), R"({"role":"tool","tool_call_id":"c2","content":"done"})");
}

TEST(HarnessSessionRewrite, RefusesAMismatchOrABadChangeWhole) {
  using Edit = std::function<void(Message&)>;
  struct Case {
    const char* what;
    std::size_t message;
    Edit edit;
    std::string error;
  };
  const std::string mismatch = "Rewritten tool results do not match the conversation.";
  // The first seven cases change something a rewrite may not touch, such as a role, an ID, a name
  // or the number of parts, and get the mismatch error. The last three change result content,
  // which is allowed, but add an image the providers cannot take, so they get an error about the
  // image instead.
  const Case cases[] = {
      {"user text", 0, [](Message& m) { std::get<TextPart>(m.parts[0]).text = "other"; }, mismatch},
      {"role", 3, [](Message& m) { m.role = Role::user; }, mismatch},
      {"call id", 1, [](Message& m) { std::get<ToolCallPart>(m.parts[1]).call_id = "x"; }, mismatch},
      {"tool name", 2, [](Message& m) { std::get<ToolResultPart>(m.parts[1]).name = "x"; }, mismatch},
      {"provider id", 2, [](Message& m) { std::get<ToolResultPart>(m.parts[0]).provider_call_id = "p"; }, mismatch},
      {"extra part", 2, [](Message& m) { m.parts.emplace_back(TextPart{"x"}); }, mismatch},
      {"part kind", 3, [](Message& m) { m.parts[0] = ImagePart{}; }, mismatch},
      {"image address", 2,
       [](Message& m) {
         std::get<ToolResultPart>(m.parts[1])
             .content.push_back(
                 ImageItem{.form = ImageItem::Form::url, .data = "https://x", .media_type = "image/png"});
       },
       "Host images must contain base64 bytes."},
      {"no media type", 2,
       [](Message& m) {
         std::get<ToolResultPart>(m.parts[1]).content.push_back(ImageItem{.data = "AAAA", .media_type = std::nullopt});
       },
       "Missing image media type."},
      {"heic", 2,
       [](Message& m) {
         std::get<ToolResultPart>(m.parts[1]).content.push_back(ImageItem{.data = "AAAA", .media_type = "image/heic"});
       },
       "Unsupported image media type."},
  };
  for (auto kind : dialect_kinds) {
    for (const auto& c : cases) {
      // A fresh session for each case keeps one case's outcome from affecting the next.
      auto s = with_exchange(kind);
      const Snapshot before(s);
      // A valid change in an earlier part rides along and must not be written either.
      Conversation copy = edited(s.conversation(), 2, [](Message& m) {
        std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"rewritten"}};
      });
      // For cases that edit message 2, the valid and the bad change end up in the same message;
      // for the others they are in different ones. Neither arrangement may let the valid change
      // through.
      copy = edited(copy, c.message, c.edit);
      auto r = s.replace_tool_results(copy);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
      EXPECT_TRUE(Snapshot(s) == before) << c.what;
    }
    auto s = with_exchange(kind);
    Conversation longer = s.conversation();
    // Five messages against the session's four cannot be a prefix, so the rewrite is refused even
    // though the first four are unchanged.
    longer.push_back(user("more"));
    EXPECT_FALSE(s.replace_tool_results(longer));
  }
}

TEST(HarnessSessionRewrite, LocalSessionGetsOutputsAndArgumentText) {
  auto [s, local] = local_session();
  ASSERT_TRUE(s.append_user("go"));
  std::vector<native::ToolCall> calls{{"c1", "t", R"({"a": 1})"}};
  ASSERT_TRUE(s.append_assistant_turn("", calls));
  std::vector<native::ToolCallResult> results{{.call_id = "c1", .name = "t", .arguments = "{}", .output = "first"}};
  ASSERT_TRUE(s.results(results));
  // Both sides count three messages here, though the local record keeps a call turn and its
  // results together in one entry, entries[1].
  ASSERT_EQ(local->count(), s.conversation().size());

  Conversation copy = edited(s.conversation(), 2, [](Message& m) {
    std::get<ToolResultPart>(m.parts[0]).content.push_back(ImageItem{.data = "AAAA", .media_type = "image/png"});
  });
  auto r = s.replace_tool_results(copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The local text model does not support image tool results.");
  // The refused rewrite must leave the old output in place. Plain text is kept as JSON text, hence
  // the quotes around first.
  EXPECT_EQ(local->record.entries[1].outputs.at("c1"), "\"first\"");

  // Text that parses as JSON is stored as that JSON, so [1] gets no quotes. Plain text such as
  // first is stored as a quoted string.
  copy =
      edited(s.conversation(), 2, [](Message& m) { std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"[1]"}}; });
  copy = edited(copy, 1, [](Message& m) { std::get<ToolCallPart>(m.parts[0]).arguments = json::Value(3); });
  ASSERT_TRUE(s.replace_tool_results(copy));
  EXPECT_EQ(local->record.entries[1].outputs.at("c1"), "[1]");
  EXPECT_EQ(local->record.entries[1].arguments.at("c1"), "3");

  std::vector<native::ToolCallResult> with_image{
      {.call_id = "c1", .name = "t", .arguments = "{}", .images = {{"image/png", "AA"}}, .output = "x"}};
  ASSERT_TRUE(s.append_assistant_turn("", calls));
  // Counted after the call turn was added, so the refused results must not add a message.
  const auto count = s.conversation().size();
  r = s.results(with_image);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The local text model does not support image tool results.");
  EXPECT_EQ(s.conversation().size(), count);
  // The calls are still waiting for their results, because the refusal came before the local
  // record closed the turn.
  EXPECT_TRUE(local->record.pending);
}

// Providers reuse call IDs from turn to turn ("call_0" every time): a
// rewrite of the second turn's call and result lands on the second turn in
// both forms, and the first turn keeps its own, images included.
TEST(HarnessSessionRewrite, AReusedCallIdIsRewrittenWhereItLives) {
  // The turn number goes into the arguments, the output and the image data. A value that lands in
  // the wrong turn can then be recognised, although both turns use the ID call_0.
  const auto turn = [](Session& s, ProviderKind kind, int n, bool images) {
    std::vector<native::ToolCall> calls{{"call_0", "t", R"({"n":)" + std::to_string(n) + "}"}};
    ASSERT_TRUE(s.append_assistant_turn("", calls, reply_items(kind, "", calls)));
    std::vector<native::ToolCallResult> results{{.call_id = "call_0", .name = "t", .arguments = calls[0].arguments}};
    results[0].output = "page " + std::to_string(n);
    if (images) results[0].images = {{"image/png", "IMG" + std::to_string(n)}};
    ASSERT_TRUE(s.results(results));
  };
  // Messages: 0 user, 1 and 2 the first turn, 3 and 4 the second.
  const auto rewrite_second = [](Session& s) {
    Conversation copy = edited(s.conversation(), 4, [](Message& m) {
      std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"receipt 2"}};
    });
    copy = edited(copy, 3, [](Message& m) { std::get<ToolCallPart>(m.parts[0]).arguments = json::Value("fixed 2"); });
    return s.replace_tool_results(copy);
  };
  for (auto kind : dialect_kinds) {
    auto s = native_session(kind);
    ASSERT_TRUE(s.append_user("go"));
    turn(s, kind, 1, true);
    turn(s, kind, 2, true);
    // This has to be a copy, since the rewrite changes the live array that it is compared with.
    const json::Array before = s.native()->conversation();
    ASSERT_TRUE(rewrite_second(s));
    const auto& after = s.native()->conversation();
    ASSERT_EQ(after.size(), before.size());
    const auto b = s.boundaries();
    // b[3] is where the second turn's call begins, so the items before it are the prompt and the
    // first turn, and none of them may change.
    for (std::size_t i = 0; i < b[3]; ++i) EXPECT_EQ(after[i], before[i]) << static_cast<int>(kind) << " item " << i;
    std::string second;
    // Five messages give six boundaries, so b[5] is the end of the native items and the range
    // covers the second turn's call and results.
    for (std::size_t i = b[3]; i < b[5]; ++i) second += json::to_compact(after[i]);
    EXPECT_NE(second.find("receipt 2"), std::string::npos) << second;
    // Finding the new text is not enough. The old output and the old image data must also be gone
    // from wherever the dialect keeps them.
    EXPECT_EQ(second.find("page 2"), std::string::npos) << second;
    EXPECT_EQ(second.find("IMG2"), std::string::npos) << second;
    EXPECT_NE(second.find("fixed 2"), std::string::npos) << second;
  }
  auto [s, local] = local_session();
  ASSERT_TRUE(s.append_user("go"));
  turn(s, ProviderKind::openrouter, 1, false);
  turn(s, ProviderKind::openrouter, 2, false);
  ASSERT_TRUE(rewrite_second(s));
  // Five messages make three entries: the prompt, and one for each call turn together with its
  // results.
  ASSERT_EQ(local->record.entries.size(), 3u);
  EXPECT_EQ(local->record.entries[1].outputs.at("call_0"), R"("page 1")");
  EXPECT_EQ(local->record.entries[1].arguments.at("call_0"), R"({"n":1})");
  EXPECT_EQ(local->record.entries[2].outputs.at("call_0"), R"("receipt 2")");
  EXPECT_EQ(local->record.entries[2].arguments.at("call_0"), R"("fixed 2")");
}

TEST(HarnessSessionCompaction, NativeBoundariesFollowTheSummary) {
  for (auto kind : dialect_kinds) {
    auto s = native_session(kind, compaction::Compaction{1, 2, 4000});
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.append_user("question " + std::to_string(i)));
      std::vector<native::ToolCall> calls{{"c" + std::to_string(i), "t", "{}"}};
      ASSERT_TRUE(s.append_assistant_turn("", calls, reply_items(kind, "", calls)));
      std::vector<native::ToolCallResult> results{
          {.call_id = calls[0].id, .name = "t", .arguments = "{}", .images = {{"image/png", "AA"}}, .output = "r"}};
      ASSERT_TRUE(s.results(results));
    }
    // Three cycles of three messages plus this answer make 10. c2's call is message 7, its result
    // 8 and the answer 9. A cut at 8 would keep a result whose call was dropped, so it moves back
    // to 7.
    ASSERT_TRUE(s.append_assistant_turn("done", {}, reply_items(kind, "done", {})));
    const std::vector<std::size_t> before(s.boundaries().begin(), s.boundaries().end());
    const Conversation c = s.conversation();  // 10 messages: the first cut is 8, pulled back to 7 by c2's result
    auto compacted = s.compact_conversation();
    ASSERT_TRUE(compacted);
    // The outer check says that compaction did not fail. This one says that it did shorten the
    // conversation, as success can also carry false.
    ASSERT_TRUE(*compacted);
    // Messages 0 to 6 become one summary and 7, 8 and 9 stay, which makes four.
    ASSERT_EQ(s.conversation().size(), 10u - 7u + 1u);
    EXPECT_TRUE(std::get<TextPart>(s.conversation()[0]->parts[0]).text.starts_with("HISTORICAL"));
    EXPECT_EQ(s.conversation()[1], c[7]);
    const std::size_t e = s.boundaries()[0];
    expect_boundaries_in_step(s);
    // The summary takes one native item at e, and the kept messages follow with their old sizes.
    // For k = 1 the formula gives before[7] - before[7] + e + 1, which is e + 1; for k = 4 it uses
    // before[10], the old end.
    for (std::size_t k = 1; k < s.boundaries().size(); ++k)
      EXPECT_EQ(s.boundaries()[k], before[7 + k - 1] - before[7] + e + 1);
    // The kept call and result still have their slots.
    ASSERT_EQ(s.native()->call_slots().size(), 1u);
    EXPECT_EQ(s.native()->call_slots()[0].call_id, "c2");
    ASSERT_EQ(s.native()->result_slots().size(), 1u);
    EXPECT_EQ(s.native()->result_slots()[0].call_id, "c2");
    // And can still be rewritten.
    Conversation copy = edited(s.conversation(), 2,
                               [](Message& m) { std::get<ToolResultPart>(m.parts[0]).content = {TextItem{"new"}}; });
    // Message 2 is now c2's result, after the summary at 0 and the call at 1. The rewrite succeeds
    // only if its slot still agrees with the shortened conversation.
    EXPECT_TRUE(s.replace_tool_results(copy));
  }
  auto s = native_session(ProviderKind::openai);
  ASSERT_TRUE(s.append_user(std::string(100000, 'a')));
  ASSERT_TRUE(s.append_user("b"));
  ASSERT_TRUE(s.append_user("c"));
  // Without settings, even a very long conversation is left alone. Comparing with false demands a
  // success that holds false, so an error would fail this check as well.
  EXPECT_EQ(s.compact_conversation(), false);  // no settings
}

// The local record keeps counting with the neutral one across turns with
// tool exchanges, so each compaction lands on an exchange's edge.
TEST(HarnessSessionCompaction, LocalCompactsAcrossCycles) {
  auto [s, local] = local_session(compaction::Compaction{1, 3, 4000});
  s.configure("Rules.");
  int compactions = 0;
  for (int cycle = 0; cycle < 6; ++cycle) {
    ASSERT_TRUE(s.append_user("question " + std::to_string(cycle)));
    for (int k = 0; k < 2; ++k) {
      // Compaction is tried between exchanges, when no call is waiting for its result.
      auto done = s.compact_conversation();
      ASSERT_TRUE(done) << done.error().to_string();
      compactions += *done ? 1 : 0;
      ASSERT_EQ(local->count(), s.conversation().size());
      const std::string id = "c" + std::to_string(cycle) + std::to_string(k);
      std::vector<native::ToolCall> calls{{id, "t", "{}"}};
      ASSERT_TRUE(s.append_assistant_turn("", calls));
      std::vector<native::ToolCallResult> results{{.call_id = id, .name = "t", .arguments = "{}", .output = "r"}};
      ASSERT_TRUE(s.results(results));
    }
    // This checks that the attempt did not fail, not whether it compacted, and the outcome is left
    // out of the `compactions` count.
    ASSERT_TRUE(s.compact_conversation());
    ASSERT_TRUE(s.append_assistant_turn("answer", {}));
    ASSERT_EQ(local->count(), s.conversation().size());
  }
  EXPECT_GT(compactions, 3);
  EXPECT_EQ(local->instructions, "Rules.");
  // The test calls configure once itself. If 5 compactions were counted, at least 6 configures are
  // needed, so the model must have been configured again along the way.
  EXPECT_GT(local->configures, compactions);
}

}  // namespace
}  // namespace brask::harness::testing
