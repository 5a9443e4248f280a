/*
 * Feeds JSON text to the readers of the workspace chat records and checks the records or the exact
 * error that comes back. The parse_workspace_* functions read a whole chat document or one
 * column's text, while local helpers call kit::json directly for a model or a paired model.
 * Failures go through run_table as pairs of input and expected outcome. Random ids are made
 * predictable by swapping the process's id source for the length of a scope. The last test passes
 * a parsed document on to chat_state and compares the result with what was read.
 */
#include "ilvo/models/workspace/chats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "ilvo/models/workspace/validate.h"

#include "read_table.h"

namespace ilvo::models::workspace {
namespace {

using namespace testing;

// Counts up from 1 in the first random byte, so drawn ids are known.
class CountingIds {
 public:
  // Installs a counting source and keeps the one it replaces, which the setter returns, so that
  // the destructor can put it back. Ids count up only while an instance lives, so it must be
  // created before the read whose ids a test wants to predict.
  CountingIds() {
    // The counter lives inside the mutable lambda, so each new CountingIds starts again at 1.
    previous_ = set_chat_id_random_source([n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
      std::ranges::fill(out, 0);
      // Incrementing before storing makes the first draw 1 rather than 0. The byte wraps after 255
      // draws, so ids are distinct only up to there.
      out[0] = ++n;
    });
  }
  // Without this, later reads in the same process would go on drawing counted ids, and the checks
  // of the system generator would see them.
  ~CountingIds() { set_chat_id_random_source(std::move(previous_)); }
  // Gives the id expected from the n-th draw: n as two hex digits, then zeros apart from the 4 and
  // the 8, which are the version and variant marks of a v4 UUID. id(3) is
  // "03000000-0000-4000-8000-000000000000". Holds for n from 1 to 255.
  static std::string id(int n) { return fmt::format("{:02x}000000-0000-4000-8000-000000000000", n); }

 private:
  kit::uuid::RandomSource previous_;
};

// A plain function of one string_view, so that it can be handed to run_table like the
// parse_workspace_* functions.
ReadResult<WorkspaceChatModel> read_model(std::string_view text) {
  return kit::json::from_text<WorkspaceChatModel>(text);
}
ReadResult<WorkspaceQethPairedModel> read_paired(std::string_view text) {
  return kit::json::from_text<WorkspaceQethPairedModel>(text);
}

TEST(WorkspaceChatRead, ColumnDefaultAndChatDocumentRules) {
  // White space around the document is allowed, and an empty object gives the same record as a
  // default-constructed one.
  auto empty = parse_workspace_global_chat(" {}\n");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, WorkspaceGlobalChat{});
  EXPECT_TRUE(empty->chats.conversations.empty());
  EXPECT_EQ(empty->chats.nextSequence, 2u);
  EXPECT_FALSE(empty->isGlobal);
  EXPECT_TRUE(empty->isPresented);

  // Used both as a conversation's id and as the selection, since a selection is kept only when a
  // conversation in the list has that id.
  const std::string a = "0b5ad9a2-4a3e-4bd2-a0a4-6bd2b62bb1c3";
  // The unknown key holds nested values to show that it is skipped whole. The usage keys are
  // written "z" before "a" so that the order check below means something.
  auto chat = parse_workspace_global_chat(R"({"isPresented":false,"isGlobal":true,"unknown":[1,{"x":null}],
      "chats":{"conversations":[{"id":")" +
                                          a + R"("}],"selectedConversationID":")" + a +
                                          R"(","nextSequence":1},
      "usage":{"z":{"reportedModelCalls":7},"a":{"modelCalls":0,"reportedModelCalls":3}}})");
  ASSERT_TRUE(chat) << chat.error().to_string();
  EXPECT_FALSE(chat->isPresented);
  EXPECT_TRUE(chat->isGlobal);
  EXPECT_EQ(chat->chats.selectedConversationID, a);
  EXPECT_EQ(chat->chats.nextSequence, 1u);  // kept; the validation refuses it
  // Usage iterates in key order, not in the order of the text.
  EXPECT_EQ(chat->usage.begin()->first, "a");
  // A modelCalls that is present wins even when it is 0, and the reported 3 does not replace it.
  // Where it is absent, as in "z", the reported 7 is taken over.
  EXPECT_EQ(chat->usage.at("a").modelCalls, 0u);
  EXPECT_EQ(chat->usage.at("z").modelCalls, 7u);

  // One row: the JSON put under "chats", then the selection and the sequence number expected after
  // reading.
  struct Selection {
    std::string_view chats;
    std::optional<std::string> selected;
    std::uint32_t next;
  };
  // A selection without a matching conversation becomes empty, and the match is case-sensitive:
  // "X" does not find "x". The match may be any entry, not just the first. Null conversations and
  // a null nextSequence read as if absent, giving 2, but an explicit 0 stays 0. The last row is
  // the positional form, in the order conversations, selection, sequence, with the largest u32.
  for (const auto& c : std::vector<Selection>{
           {R"({"selectedConversationID":"x"})", std::nullopt, 2},
           {R"({"conversations":null,"nextSequence":null})", std::nullopt, 2},
           {R"({"conversations":[{"id":"x"}],"selectedConversationID":"X","nextSequence":0})", std::nullopt, 0},
           {R"({"conversations":[{"id":"y"},{"id":"x"}],"selectedConversationID":"x"})", "x", 2},
           {R"([[{"id":"x"}],"x",4294967295])", "x", 4294967295u},
       }) {
    auto read = parse_workspace_global_chat(R"({"chats":)" + std::string(c.chats) + "}");
    ASSERT_TRUE(read) << c.chats << ": " << read.error().to_string();
    EXPECT_EQ(read->chats.selectedConversationID, c.selected) << c.chats;
    EXPECT_EQ(read->chats.nextSequence, c.next) << c.chats;
  }

  // For a wrong scalar the column is that of its last character: in the first row the digit of -1
  // is character 27. For a wrong container it is the one before the bracket, so the [ at character
  // 10 reports 9. A repeated field is reported at the closing quote of its second name. Null is
  // refused for chats itself, although two of its fields accept it.
  run_table(
      {
          {R"({"chats":{"nextSequence":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
          {R"({"chats":{"nextSequence":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
          {R"({"chats":{"nextSequence":2.5}})", "invalid type: floating point `2.5`, expected u32"},
          {R"({"chats":null})", "invalid type: null, expected struct WorkspaceChatsFields at line 1 column 13"},
          {R"({"usage":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
          {R"({"usage":{"k":1}})", "invalid type: integer `1`, expected struct WorkspaceTokenUsageFields"},
          {R"({"chats":{"conversations":{}}})", "invalid type: map, expected a sequence"},
          {R"({"chats":{"conversations":[1]}})", "invalid type: integer `1`, expected struct WorkspaceConversation"},
          {R"({"isPresented":null})", "invalid type: null, expected a boolean"},
          {R"({"isGlobal":true,"isGlobal":true})", "duplicate field `isGlobal` at line 1 column 27"},
          {R"([{},{},false,true,1])", "trailing characters"},
          {R"({} {})", "trailing characters at line 1 column 4"},
          {R"({"chats":{)", "EOF while parsing an object"},
          {"null", "invalid type: null, expected struct WorkspaceGlobalChat"},
      },
      parse_workspace_global_chat);
}

// The same records from an already parsed value: same rules, no position.
TEST(WorkspaceChatRead, FromAParsedValue) {
  // The first step uses value(), so the inputs must be well-formed JSON; only errors of the second
  // step, from value to record, come back to the test.
  const auto read = [](std::string_view text) {
    return kit::json::from_value<WorkspaceGlobalChat>(kit::json::from_text<kit::json::Value>(text).value());
  };
  EXPECT_EQ(read("{}").value(), WorkspaceGlobalChat{});
  // The conversation is given as an array, in the order id, title, draft. The selection is checked
  // against ids read this way too.
  auto chat = read(R"({"chats":{"conversations":[["c","T",""]],"selectedConversationID":"c"},"isGlobal":true})");
  ASSERT_TRUE(chat) << chat.error().to_string();
  EXPECT_EQ(chat->chats.selectedConversationID, "c");
  EXPECT_EQ(chat->chats.conversations[0].title, "T");
  // Surplus array elements are worded differently here: a parsed array knows its length and
  // reports 8, where the text reader stops with "trailing characters".
  for (const auto& [text, expected] : std::vector<std::pair<std::string_view, std::string_view>>{
           {R"({"chats":{"nextSequence":-1}})", "invalid value: integer `-1`, expected u32"},
           {R"({"usage":[]})", "invalid type: sequence, expected a map"},
           {R"({"chats":{"conversations":[{"id":null}]}})", "invalid type: null, expected a string"},
           {R"({"chats":{"conversations":[["c","T","",null,null,null,[],1]]}})",
            "invalid length 8, expected fewer elements in array"},
       }) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    // Compares the whole message, so a position at its end would fail the test.
    EXPECT_EQ(r.error().to_string(), expected) << text;
  }
}

TEST(WorkspaceChatRead, ConversationsAndMessagesWithoutIdDrawFreshIds) {
  {
    // The braces around this part end the counting before the system generator is tested further
    // down.
    CountingIds ids;
    // Three of these records lack an id: the first message, the first conversation and the third
    // conversation. Records with an id of their own must not use up a draw, or the numbers below
    // would shift.
    auto chat = parse_workspace_global_chat(
        R"({"chats":{"conversations":[{"messages":[{},{"id":"kept"}]},["c2","Second"],{}]}})");
    ASSERT_TRUE(chat) << chat.error().to_string();
    const auto& list = chat->chats.conversations;
    ASSERT_EQ(list.size(), 3u);
    // Drawn in reading order: the first conversation's message before the conversation itself.
    EXPECT_EQ(list[0].messages[0].id, CountingIds::id(1));
    // A conversation's own id is drawn only after its body has been read, once it is known that no
    // id was given; its message has by then taken number 1.
    EXPECT_EQ(list[0].id, CountingIds::id(2));
    EXPECT_EQ(list[0].messages[1].id, "kept");
    EXPECT_EQ(list[1].id, "c2");
    EXPECT_EQ(list[1].title, "Second");
    EXPECT_EQ(list[2].id, CountingIds::id(3));

    // Only the drawn id is copied over, so comparing whole records checks the default of every
    // other field at once.
    WorkspaceConversation bare;
    bare.id = list[2].id;
    EXPECT_EQ(list[2], bare);  // title "Chat", empty draft, nothing else
    WorkspaceMessage plain;
    plain.id = list[0].messages[0].id;
    EXPECT_EQ(list[0].messages[0], plain);  // role "status", empty content, nothing else
    EXPECT_EQ(plain.role, "status");
  }
  // The system generator: a v4 UUID in lower-case hyphenated form, new at every read.
  const std::string text = R"({"chats":{"conversations":[{}]}})";
  // The id is copied into a string because the parsed document is a temporary that ends with this
  // statement.
  const std::string first = parse_workspace_global_chat(text)->chats.conversations[0].id;
  const std::string second = parse_workspace_global_chat(text)->chats.conversations[0].id;
  EXPECT_NE(first, second);
  auto uuid = kit::uuid::Uuid::parse(first);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  EXPECT_EQ(uuid->to_string(), first);

  // Wraps conversation bodies in a document; several may be passed, separated by commas. The text
  // before the body is 27 characters long, so a column in the table is 27 plus the place in the
  // body: the null in {"id":null} ends at 10, which gives 37.
  auto conversation = [](std::string_view body) {
    return parse_workspace_global_chat(R"({"chats":{"conversations":[)" + std::string(body) + "]}}");
  };
  // Null is decided field by field: scrollMessageID, mentionDraft and a message's three attached
  // records take it as absent, while id, draft and messages refuse it.
  run_table(
      {
          {R"({"id":null})", "invalid type: null, expected a string at line 1 column 37"},
          {R"({"messages":[{"id":null}]})", "invalid type: null, expected a string"},
          {R"({"draft":null})", "invalid type: null, expected a string"},
          {R"({"scrollMessageID":null,"mentionDraft":null})", "ok"},
          {R"({"messages":null})", "invalid type: null, expected a sequence"},
          {R"({"messages":[1]})", "invalid type: integer `1`, expected struct WorkspaceMessage"},
          {R"({"messages":[{"role":"user","role":"user"}]})", "duplicate field `role`"},
          {R"({"messages":[{"completedWork":null,"decision":null,"referenceContext":null}]})", "ok"},
          {R"({"messages":[{"decision":{"status":"finished"}}]})", "unknown variant `finished`"},
          {R"({"messages":[["m","user","hi",null,null,null,1]]})", "trailing characters"},
      },
      conversation);

  // A mention draft may be any JSON value and is kept as it came, so an empty array and an empty
  // object must stay distinct.
  auto drafts = conversation(R"({"id":"a","mentionDraft":"x"},{"id":"b","mentionDraft":[]},
                                {"id":"c","mentionDraft":{}},{"id":"d","mentionDraft":{"k":[1,2.5]}})");
  ASSERT_TRUE(drafts) << drafts.error().to_string();
  const auto& list = drafts->chats.conversations;
  EXPECT_EQ(list[0].mentionDraft, kit::json::Value("x"));
  EXPECT_EQ(list[1].mentionDraft, kit::json::Value(kit::json::Array{}));
  EXPECT_EQ(list[2].mentionDraft, kit::json::Value(kit::json::Object{}));
  EXPECT_EQ(kit::json::to_text(*list[3].mentionDraft), R"({"k":[1,2.5]})");
  // The column reader takes a bare scalar as well, but still only one value: a second one after it
  // is an error.
  EXPECT_EQ(parse_workspace_mention_draft(" 7 ").value(), kit::json::Value(std::uint64_t{7}));
  EXPECT_EQ(outcome(parse_workspace_mention_draft("{} 1")), "trailing characters at line 1 column 4");
}

TEST(WorkspaceChatRead, UnusableConfigurationIsDroppedInDocumentsButNotInTheColumn) {
  const std::string usable = R"({"model":{"id":"e","provider":"p","modelID":"m"}})";
  const std::string no_provider = R"({"model":{"id":"e","provider":"","modelID":"m"},"effort":"high"})";
  // Takes the JSON text of the configuration alone and places it in a document with one
  // conversation, so that the same text can also go to the column reader.
  auto read = [](const std::string& configuration) {
    return parse_workspace_global_chat(R"({"chats":{"conversations":[{"id":"c","chatConfiguration":)" + configuration +
                                       "}]}}");
  };
  EXPECT_TRUE(read(usable)->chats.conversations[0].chatConfiguration);
  // In a document, a configuration whose model lacks a part it needs, here the modelID in the last
  // entry, reads as no configuration at all; the conversation itself survives. An empty object is
  // dropped as well, though the column reader below fills it with defaults.
  for (const std::string& dropped :
       {no_provider, std::string("{}"), std::string("null"), std::string(R"({"model":{"id":"e","provider":"p"}})")})
    EXPECT_FALSE(read(dropped)->chats.conversations[0].chatConfiguration) << dropped;
  // Dropping is not forgiving: an unreadable configuration still fails the document.
  EXPECT_EQ(outcome(read(R"({"effort":null})")), "invalid type: null, expected a string at line 1 column 71");

  // The text that the document reader dropped is kept here: given fields stay as they are and the
  // missing speed gets its default.
  auto column = parse_workspace_chat_configuration(no_provider);
  ASSERT_TRUE(column) << column.error().to_string();
  EXPECT_EQ(column->model.id, "e");
  EXPECT_EQ(column->effort, "high");
  EXPECT_EQ(column->speed, "standard");
  EXPECT_FALSE(column->qethPairedModel);

  auto defaults = parse_workspace_chat_configuration("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->model, default_chat_model());
  EXPECT_EQ(defaults->model.verification, "");  // the default model, not a model object without the key
  EXPECT_EQ(defaults->effort, "medium");
}

TEST(WorkspaceChatModelRead, ModelObjectsAndCapabilities) {
  auto empty = read_model("{}");
  ASSERT_TRUE(empty);
  // A model object without keys equals the default model in all but verification, so the expected
  // record starts from the default and changes that one field.
  WorkspaceChatModel expected = default_chat_model();
  expected.verification = "unverified";
  EXPECT_EQ(*empty, expected);
  EXPECT_TRUE(std::holds_alternative<WorkspaceSourceConfigured>(empty->source));
  EXPECT_EQ(std::get<WorkspaceDisplayAdapter>(empty->displayProvider).word, "openai-compatible");
  EXPECT_EQ(empty->capabilities, WorkspaceChatModelCapabilities{});

  // Mixes null optionals, an unknown capability key and an adapter body in array form, to show
  // that each is accepted within one full object.
  auto full = read_model(R"({"id":"e","displayName":"E","provider":"p","modelID":"m","profileName":null,
      "profileID":"pid","source":{"builtIn":{}},"createdAt":null,"verification":"ok",
      "capabilities":{"supportsReasoningEffort":true,"supportedSpeeds":["fast"],"other":1},
      "displayProvider":{"adapter":["x"]}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_FALSE(full->profileName);
  EXPECT_EQ(full->profileID, "pid");
  EXPECT_TRUE(std::holds_alternative<WorkspaceSourceBuiltIn>(full->source));
  EXPECT_FALSE(full->createdAt);
  // The last flag is false because its key is absent; the unknown "other" does not count towards
  // it.
  EXPECT_EQ(full->capabilities, (WorkspaceChatModelCapabilities{true, {"fast"}, false}));
  EXPECT_EQ(std::get<WorkspaceDisplayAdapter>(full->displayProvider).word, "x");

  // The positional form may stop early. These eight elements end with createdAt, and the
  // verification after it gets the same default as in an object without the key.
  auto array = read_model(R"(["e","E","p","m",null,null,{"configured":[]},5])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->createdAt, 5u);
  EXPECT_EQ(array->verification, "unverified");

  // Unlike the other nulls, a null source is reported at its first character, 11, and as "expected
  // value": a union must start with an object or a string, so the reader stops before reading the
  // word.
  run_table(
      {
          {R"({"createdAt":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
          {R"({"createdAt":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"capabilities":{"supportedSpeeds":null}})", "invalid type: null, expected a sequence"},
          {R"({"capabilities":{"supportsReasoningEffort":true,"supportsReasoningEffort":true}})",
           "duplicate field `supportsReasoningEffort`"},
          {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
          {R"({"verification":null})", "invalid type: null, expected a string"},
          {R"({"source":null})", "expected value at line 1 column 11"},
      },
      read_model);
}

TEST(WorkspaceChatModelRead, TaggedUnionForms) {
  // These add 10 and 19 characters before the tested text, which the columns in the two tables
  // include.
  const auto source = [](std::string_view s) { return read_model(R"({"source":)" + std::string(s) + "}"); };
  const auto provider = [](std::string_view s) { return read_model(R"({"displayProvider":)" + std::string(s) + "}"); };
  // A union is an object with exactly one key, the variant's name in exact case, and a body that
  // is an object or an array. Unknown keys in the body are skipped, but surplus array elements are
  // not. A bare name is recognised and then refused for lacking a body, while an unknown name
  // fails as such first. For {"builtin":{}} column 20 is 10 plus the 10 characters up to the
  // closing quote of the name.
  run_table(
      {
          {R"({"builtIn":{}})", "ok"},
          {R"({"builtIn":{"note":1}})", "ok"},
          {R"({"builtIn":[]})", "ok"},
          {R"( { "configured" : { } } )", "ok"},
          {R"("builtIn")", "invalid type: unit variant, expected struct variant at line 1 column 20"},
          {R"({"builtin":{}})", "unknown variant `builtin`, expected `builtIn` or `configured` at line 1 column 20"},
          {R"("other")", "unknown variant `other`, expected `builtIn` or `configured`"},
          {R"({"builtIn":[1]})", "trailing characters at line 1 column 23"},
          {R"({"builtIn":null})",
           "invalid type: null, expected struct variant WorkspaceChatModelSource::BuiltIn at line 1 column 25"},
          {R"({"configured":1})",
           "invalid type: integer `1`, expected struct variant "
           "WorkspaceChatModelSource::Configured"},
          {R"({})", "expected value at line 1 column 12"},
          {R"({"builtIn":{},"configured":{}})", "expected value"},
          {R"(1)", "expected value at line 1 column 11"},
      },
      source);
  // The second key is refused once the first body has ended: 19 characters of prefix and 15 of
  // {"fireworks":{} give column 34.
  run_table(
      {
          {R"({"fireworks":{},"baseten":{}})", "expected value at line 1 column 34"},
          {R"({"adapter":{"_0":null}})", "invalid type: null, expected a string at line 1 column 40"},
          {R"({"adapter":{"_0":"a","_0":"b"}})", "duplicate field `_0`"},
          {R"({"adapter":["a","b"]})", "trailing characters"},
          {R"({"adapter":null})", "invalid type: null, expected struct variant WorkspaceChatDisplayProvider::Adapter"},
          {R"({"ollama":{}})",
           "unknown variant `ollama`, expected one of `adapter`, `fireworks`, `amazonBedrock`, `baseten`"},
      },
      provider);

  // Returns the adapter's word, or a marker for another variant. A lambda that returns a value
  // cannot use ASSERT_TRUE, so the check goes on after a failure and m must be tested again before
  // it is dereferenced.
  const auto word = [&](std::string_view s) {
    auto m = provider(s);
    EXPECT_TRUE(m) << s << ": " << m.error().to_string();
    const auto* adapter = m ? std::get_if<WorkspaceDisplayAdapter>(&m->displayProvider) : nullptr;
    return adapter ? adapter->word : std::string("(not adapter)");
  };
  // An adapter body without its word gets the same default as a model without a displayProvider,
  // in object and array form alike.
  EXPECT_EQ(word(R"({"adapter":{}})"), "openai-compatible");
  EXPECT_EQ(word(R"({"adapter":[]})"), "openai-compatible");
  EXPECT_EQ(word(R"({"adapter":["x"]})"), "x");
  EXPECT_EQ(word(R"({"adapter":{"skip":[{}],"_0":"y"}})"), "y");
  EXPECT_EQ(word(R"({"amazonBedrock":{}})"), "(not adapter)");

  auto paired = read_paired(R"({"configured":{}})");
  ASSERT_TRUE(paired);
  // With no model given, the whole default model is taken, including its verification. Once a
  // model object is present, as in the next case, its missing keys follow the rules for model
  // objects and verification becomes "unverified".
  EXPECT_EQ(std::get<WorkspacePairedConfigured>(*paired).model, default_chat_model());
  auto named = read_paired(R"({"configured":{"_0":{"id":"q"}}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<WorkspacePairedConfigured>(*named).model.verification, "unverified");
  EXPECT_TRUE(std::holds_alternative<WorkspacePairedLocalQwen>(read_paired(R"({"localQwen":{}})").value()));
  EXPECT_EQ(outcome(read_paired(R"({"localqwen":{}})")),
            "unknown variant `localqwen`, expected `localQwen` or `configured` at line 1 column 12");
  // An error deep in the nested model keeps its column in the outer text: the closing quote of "x"
  // is character 36.
  EXPECT_EQ(outcome(read_paired(R"({"configured":{"_0":{"createdAt":"x"}}})")),
            "invalid type: string \"x\", expected u64 at line 1 column 36");

  // From a parsed value, as any JSON reader of the union: no position, bodies only as objects.
  const auto from_value = [](std::string_view text) {
    return outcome(
        kit::json::from_value<WorkspaceQethPairedModel>(kit::json::from_text<kit::json::Value>(text).value()));
  };
  // Two rules differ from reading text: an array is no valid body here, and two keys are reported
  // as a map that should have a single key.
  EXPECT_EQ(from_value(R"({"configured":{"_0":{"id":"q"}}})"), "ok");
  EXPECT_EQ(from_value(R"("localQwen")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(from_value(R"({"localQwen":{},"configured":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value(R"({"localQwen":[]})"), "invalid type: sequence, expected struct variant");
}

TEST(WorkspaceCompletedWorkRead, DefaultsMapsAndFailures) {
  auto empty = parse_workspace_completed_work("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WorkspaceCompletedWork{});
  EXPECT_FALSE(empty->wasInterrupted);
  EXPECT_FALSE(empty->actions);

  // Covers an integer read into a floating-point field, an activity with no fields, and an actions
  // map whose key "b" occurs twice.
  auto work = parse_workspace_completed_work(R"({"elapsedTime":12,"wasInterrupted":null,
      "activities":[{},{"id":"a","title":"T","detail":null,"status":"pending"}],
      "actions":{"b":{"id":"1"},"":{"tool_name":"t","images":[{"mime_type":"image/png","data":"AA=="}]},
                 "b":{"id":"2","output":null,"output_truncated":true}}})");
  ASSERT_TRUE(work) << work.error().to_string();
  EXPECT_EQ(work->elapsedTime, 12.0);
  EXPECT_FALSE(work->wasInterrupted);  // null is absent, not false
  EXPECT_EQ(work->activities[0].status, "completed");
  EXPECT_EQ(work->activities[1].status, "pending");  // the validation refuses it, reading does not
  ASSERT_TRUE(work->actions);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, which is sorted and not that of the text, and shows that
  // the repeated key left a single entry.
  for (const auto& [k, v] : *work->actions) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(work->actions->at("b").id, "2");  // the later "b" replaced the earlier
  EXPECT_TRUE(work->actions->at("b").output_truncated);
  EXPECT_EQ(work->actions->at("").images, (std::vector<WorkspaceToolImage>{{"image/png", "AA=="}}));
  // An empty map is present but empty, unlike the absent one above; wasInterrupted likewise tells
  // false from absent.
  EXPECT_TRUE(parse_workspace_completed_work(R"({"actions":{}})")->actions->empty());
  EXPECT_EQ(parse_workspace_completed_work(R"({"wasInterrupted":false})")->wasInterrupted, false);
  EXPECT_EQ(parse_workspace_completed_work(R"([[],3.5,true])")->elapsedTime, 3.5);

  // A repeated struct field is an error, whereas a repeated key in the actions map replaces the
  // earlier entry. Null is refused for elapsedTime, although wasInterrupted and actions accept it,
  // as the last row shows: only its fifth element is at fault.
  run_table(
      {
          {R"({"elapsedTime":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 18"},
          {R"({"elapsedTime":null})", "invalid type: null, expected f64"},
          {R"({"activities":{}})", "invalid type: map, expected a sequence"},
          {R"({"activities":[{"status":null}]})", "invalid type: null, expected a string"},
          {R"({"actions":[]})", "invalid type: sequence, expected a map"},
          {R"({"actions":{"k":{"images":null}}})", "invalid type: null, expected a sequence at line 1 column 30"},
          {R"({"actions":{"k":1}})", "invalid type: integer `1`, expected struct WorkspaceToolAction"},
          {R"({"actions":{"k":{"images":[1]}}})", "invalid type: integer `1`, expected struct WorkspaceToolImage"},
          {R"({"activities":[],"activities":[]})", "duplicate field `activities`"},
          {"null", "invalid type: null, expected struct WorkspaceCompletedWork at line 1 column 4"},
          {"[[],0,null,null,1]", "trailing characters"},
      },
      parse_workspace_completed_work);
}

TEST(WorkspaceChatState, CheckViewOfTheRecords) {
  // Sets a value at each level, from the document down to an activity inside a message's completed
  // work, so that a level lost on the way to the state would show.
  auto chat = parse_workspace_global_chat(R"({"chats":{"conversations":[{"id":"c","scrollMessageID":"s","messages":[
      {"id":"m","role":"user","content":"hi","decision":{"confidence":0.5},
       "completedWork":{"elapsedTime":2,"activities":[{"status":"failed"}]}}]}],"selectedConversationID":"c",
       "nextSequence":9},"usage":{"k":{"reportedModelCalls":1}}})");
  ASSERT_TRUE(chat) << chat.error().to_string();
  const auto state = chat_state(*chat);
  EXPECT_EQ(state.selectedConversationID, "c");
  EXPECT_EQ(state.nextSequence, 9u);
  // Compares the whole usage map with the one that was read, so values derived while reading must
  // arrive unchanged too.
  EXPECT_EQ(state.usage, chat->usage);
  // Stops the test here if the list is empty, since the indexing below would then be undefined.
  ASSERT_EQ(state.conversations.size(), 1u);
  EXPECT_EQ(state.conversations[0].scrollMessageID, "s");
  const auto& m = state.conversations[0].messages.at(0);
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.decision->confidence, 0.5);
  EXPECT_EQ(m.completedWork->elapsedTime, 2.0);
  EXPECT_EQ(m.completedWork->activities.at(0).status, "failed");
}

}  // namespace
}  // namespace ilvo::models::workspace
