// The chat's request reader, its event lines and the bounded line reader.
// The whole chat, as the browser app drives it, is tested through
// tests/peers/chat_ui.py (ilvo-ai-host/main/tests/chat_test.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ilvo/host/chat_loop.h"
#include "ilvo/host/chat_protocol.h"
#include "ilvo/host/input_lines.h"

namespace ilvo::host {
namespace {

// Opens and closes the same number of arrays, so 2 gives "[[]]" and the text is balanced at any
// depth. In the table below it sits inside an object, which adds one level: 126 arrays make 127
// levels. The refusal at column 147 points at the 127th "[", after the 20 characters that precede
// the arrays, and that bracket opens the 128th level.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The tag and the line's framing are read from the text and carry positions;
// a variant's members are read once its object has ended, so theirs do not.
TEST(HostChatRequest, ReaderVerdicts) {
  // Shared by the cases with 0, 513 and the largest u64: the limit is refused by its range there,
  // not as a wrong type. The cases with 1 and 512 are the accepted ends of that range.
  const std::string limit_message(response_call_limit_message);
  // Columns count from 1: the first object takes 16 characters and a space, so a second object is
  // reported at 18. Blank input reports where it ended, which is 0 for the empty line and 3 for
  // three spaces.
  const struct {
    std::string line;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"type":"clear"})", ""},
      {R"({"content":"hi","type":"prompt"})", ""},
      {R"(  {"type":"prompt","content":"hi"}  )", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"clear"} {"type":"clear"})", "trailing characters at line 1 column 18"},
      {R"({"type":"prompt"})", "missing field `content`"},
      {R"({"content":"hi"})", "missing field `type` at line 1 column 16"},
      {R"({"type":"reset"})",
       "unknown variant `reset`, expected one of `prompt`, `restore`, `clear` at line 1 column 15"},
      {R"({"type":"prompt","content":"hi","content":"ho"})", "duplicate field `content`"},
      {R"({"type":"prompt","content":"hi","model":"x"})",
       "unknown field `model`, expected one of `content`, `system_prompt`, `current_page`, `search_provider`, "
       "`response_token_budget`, `response_call_limit`"},
      {R"({"type":"prompt","content":"hi","response_call_limit":0})", limit_message},
      {R"({"type":"prompt","content":"hi","response_call_limit":513})", limit_message},
      {R"({"type":"prompt","content":"hi","response_call_limit":18446744073709551615})", limit_message},
      {R"({"type":"prompt","content":"hi","response_call_limit":1})", ""},
      {R"({"type":"prompt","content":"hi","response_call_limit":512})", ""},
      {R"({"type":"prompt","content":"hi","response_call_limit":null})", ""},
      {R"({"type":"prompt","content":"hi","response_token_budget":0})", ""},
      {R"({"type":"prompt","content":"hi","response_token_budget":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"prompt","content":"hi","response_token_budget":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"prompt","content":"hi","search_provider":"yahoo.com"})",
       "unknown variant `yahoo.com`, expected one of `duckduckgo.com`, `google.com`, `bing.com`, `search.brave.com`, "
       "`kagi.com`"},
      {R"({"type":"prompt","content":"hi","current_page":{"url":"https://a.test/"}})", "missing field `revision`"},
      {R"({"type":"prompt","content":"hi","current_page":{"revision":1,"title":"A"}})",
       "unknown field `title`, expected one of `session_id`, `url`, `revision`"},
      {R"({"type":"restore","messages":[{"role":"system","content":"x"}]})",
       "unknown variant `system`, expected `user` or `assistant`"},
      {R"({"type":"restore","messages":[{"role":"user","content":"x","id":1}]})",
       "unknown field `id`, expected `role` or `content`"},
      {R"({"type":"restore","messages":[],"clear":true})", "unknown field `clear`, expected `messages`"},
      {R"({"type":"clear","now":true})", "unknown field `now`, there are no fields"},
      // 127 levels are read (and the member refused); 128 are not.
      {R"({"type":"clear","x":)" + nested_arrays(126) + "}", "unknown field `x`, there are no fields"},
      {R"({"type":"clear","x":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 147"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_chat_request(c.line);
    // GoogleTest evaluates the streamed text only when a check fails, so error() is read here only
    // if there is one. The other branch puts "accepted" in place of an absent error, and a line
    // taken against expectation then shows up as a plain mismatch.
    if (c.error.empty())
      EXPECT_TRUE(parsed) << c.line << ": " << parsed.error();
    else
      EXPECT_EQ(parsed ? std::string("accepted") : parsed.error(), c.error) << c.line;
  }
}

// The tag stands in the middle and the members are out of the struct's order, so the result must
// not depend on where the tag comes.
TEST(HostChatRequest, PromptMembers) {
  const auto parsed = parse_chat_request(
      R"({"response_call_limit":7,"current_page":{"revision":3,"session_id":"B","url":null},"type":"prompt",)"
      R"("content":" hi ","search_provider":"search.brave.com","system_prompt":null,"response_token_budget":900})");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& p = std::get<chat_request::Prompt>(*parsed);
  // The content keeps its outer spaces, and a null counts as not given, for the system prompt as
  // well as for the url inside the page. The budget 900 and the call limit 7 differ, so swapping
  // the two would fail the comparison.
  EXPECT_EQ(p, (chat_request::Prompt{" hi ", std::nullopt, ChatCurrentPageContext{"B", std::nullopt, 3},
                                     ChatSearchProvider::brave, 900, 7}));
}

TEST(HostChatEvent, Lines) {
  UsageEvent usage{.model_call = 2, .reported = true, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15};
  UsageEvent priced = usage;
  // 0.25 has an exact binary form, so its printed text doesn't depend on rounding.
  priced.provider_cost_usd = 0.25;
  // Set to false on purpose: the member is written because it is set, not because it is true. In
  // the plain usage it is unset and left out of the line.
  priced.local_decision = false;
  UsageEvent unpriceable = usage;
  // JSON has no NaN, so a cost that is set but not a number is written as null, while an unset
  // cost leaves the member out.
  unpriceable.provider_cost_usd = std::nan("");
  // The counters not set above still appear, as 0. The closing brace is left to each case, so that
  // the optional members can follow.
  const std::string usage_fields =
      R"("model_call":2,"reported":true,"input_tokens":10,"output_tokens":5,"total_tokens":15,)"
      R"("cached_input_tokens":0,"cache_creation_input_tokens":0,"tool_use_prompt_tokens":0,"reasoning_tokens":0)";
  // The arguments are JSON text kept in a string, so the line must carry them escaped as a string
  // and not as a nested object. With no output and no images both members are left out, but
  // output_truncated is written all the same.
  ToolCallRecord shown{.id = "c1", .tool_name = "ilvo_read", .status = "success", .arguments = R"({"url":"u"})"};
  ToolCallRecord with_output = shown;
  with_output.output = "PAGE u";
  with_output.output_truncated = true;
  with_output.images = {{"image/png", "iVBO"}};

  const struct {
    ChatEvent event;
    std::string line;
  } cases[] = {
      {chat_event::Ready{ProviderKind::openai_compatible, "m", std::nullopt},
       R"({"type":"ready","provider":"openai-compatible","model":"m","session_id":null})"},
      {chat_event::Ready{ProviderKind::ilvo, "q", "A"},
       R"({"type":"ready","provider":"ilvo","model":"q","session_id":"A"})"},
      {chat_event_of(AssistantText{"a\nb\tc\x01 \"q\" \\ \x7f é"}),
       R"({"type":"assistant_progress","content":"a\nb\tc\u0001 \"q\" \\ )"
       "\x7f"
       R"( é"})"},
      {chat_event_of(ToolActivity{"c1", "Reading page", std::nullopt, 0}),
       R"({"type":"activity","activity":{"id":"c1","title":"Reading page","status":"running"}})"},
      {chat_event_of(ToolActivity{"c1", "Reading page", "u", 2}),
       R"({"type":"activity","activity":{"id":"c1","title":"Reading page","detail":"u","status":"failed"}})"},
      {chat_event_of(shown),
       R"({"type":"action","action":{"id":"c1","tool_name":"ilvo_read","status":"success","arguments":"{\"url\":\"u\"}","output_truncated":false}})"},
      {chat_event_of(with_output),
       R"({"type":"action","action":{"id":"c1","tool_name":"ilvo_read","status":"success","arguments":"{\"url\":\"u\"}",)"
       R"("output":"PAGE u","output_truncated":true,"images":[{"mime_type":"image/png","data":"iVBO"}]}})"},
      {chat_event_of(usage), R"({"type":"usage","usage":{)" + usage_fields + "}}"},
      {chat_event_of(priced),
       R"({"type":"usage","usage":{)" + usage_fields + R"(,"provider_cost_usd":0.25,"local_decision":false}})"},
      {chat_event_of(unpriceable), R"({"type":"usage","usage":{)" + usage_fields + R"(,"provider_cost_usd":null}})"},
      {chat_event::Assistant{"done"}, R"({"type":"assistant","content":"done"})"},
      {chat_event::Restored{}, R"({"type":"restored"})"},
      {chat_event::Cleared{}, R"({"type":"cleared"})"},
      {chat_event::Error{"The prompt must not be empty."},
       R"({"type":"error","message":"The prompt must not be empty."})"},
  };
  for (const auto& c : cases) {
    // The writer appends, so each case needs its own empty string.
    std::string out;
    append_chat_event_line(out, c.event);
    EXPECT_EQ(out, c.line + "\n");
  }
  // The progress line written straight from the host's text.
  const HostEvent progress = AssistantText{"a\nb\tc\x01 \"q\" \\ \x7f é"};
  std::string direct, generic;
  // The two functions must agree to the byte, because a reader of the output can't tell which of
  // them made a line.
  append_host_event_line(direct, progress);
  append_chat_event_line(generic, chat_event_of(progress));
  EXPECT_EQ(direct, generic);
}

// A closed reader fails the write (the program ignores SIGPIPE, as here).
TEST(HostChatEvent, ClosedOutputIsAnError) {
  // By default a write to a pipe without a reader ends the process with SIGPIPE. Ignored, the same
  // write returns EPIPE, which is the error under test. The setting holds for the whole process
  // and isn't put back here.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The test closes fds[1] itself, after the write, so the descriptor has to stay open while the
  // output is in use.
  ChatOutput output(fds[1]);
  const auto written = write_chat_event(output, chat_event::Cleared{});
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "The chat input or output stream failed: Broken pipe");
}

// Progress lines escape only what each text adds to the last one; the bytes
// must be those of the line written whole, also when the text restarts (a
// new model call) or grows from inside a UTF-8 sequence or an escape.
TEST(HostChatEvent, ProgressLinesAreWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChatOutput output(fds[1]);
  // The third text ends in \xC3, the first byte of a two-byte letter, and the fourth supplies
  // \xA9. The activity comes between two growing texts, so the next progress line has to be right
  // after another kind of line too. "b" doesn't extend the text before it, and the last text is
  // shorter than its predecessor.
  const std::vector<HostEvent> events = {
      AssistantText{""},
      AssistantText{"a"},
      AssistantText{"a\"\xC3"},
      AssistantText{"a\"\xC3\xA9\n"},
      ToolActivity{"c1", "t", std::nullopt, 1},
      AssistantText{"a\"\xC3\xA9\n\x01z"},
      AssistantText{"b"},
      AssistantText{"b\\"},
      AssistantText{""},
  };
  std::string expected;
  for (const auto& e : events) {
    // One output takes all the events, so whatever it keeps from one progress line meets the next.
    // The expected bytes come from the function that is given no such output. Nothing reads the
    // pipe yet, so these few short lines have to fit its buffer.
    ASSERT_TRUE(forward_host_event(output, e));
    append_host_event_line(expected, e);
  }
  ::close(fds[1]);
  // One byte more than expected leaves room for surplus output to show. With an exact size the
  // loop would stop at a full buffer and hide it.
  std::string got(expected.size() + 1, '\0');
  std::size_t n = 0;
  // The loop ends when read returns 0, which needs the write end closed beforehand; otherwise the
  // last read would wait forever.
  for (ssize_t r; (r = ::read(fds[0], got.data() + n, got.size() - n)) > 0;) n += static_cast<std::size_t>(r);
  ::close(fds[0]);
  got.resize(n);
  EXPECT_EQ(got, expected);
}

TEST(HostChatInput, BoundedLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Limit 4: the line end is not counted; one "\r" goes with the feed.
  const std::string input = "abcd\r\nabcde\r\nx\r\r\n\n" + std::string(100000, 'y') + "\nok\ntail";
  // The long line is more than a pipe usually holds, so writing it from the test's own thread
  // could block before any reading starts. The chunks of up to 1000 bytes also make that line
  // arrive in pieces.
  std::thread writer([&] {
    for (std::size_t i = 0; i < input.size();)
      i += static_cast<std::size_t>(
          ::write(fds[1], input.data() + i, 1000 < input.size() - i ? 1000 : input.size() - i));
    ::close(fds[1]);
  });
  InputLines lines(fds[0]);
  using Kind = InputLines::Line::Kind;
  // "abcd" fits the limit exactly and "abcde" is one over. A line that is too long gives no text
  // and is consumed up to its feed, so "ok" is read whole after the 100000 letters. In "x\r\r\n"
  // only the second "\r" is dropped. The end is listed twice because reading on must report it
  // again.
  const std::pair<Kind, std::string> expected[] = {
      {Kind::line, "abcd"}, {Kind::too_long, ""},         {Kind::line, "x\r"}, {Kind::line, ""}, {Kind::too_long, ""},
      {Kind::line, "ok"},   {Kind::unterminated, "tail"}, {Kind::end, ""},     {Kind::end, ""},
  };
  for (const auto& [kind, text] : expected) {
    const auto line = lines.read_bounded_line(4);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->kind, kind) << text;
    EXPECT_EQ(line->text, text);
  }
  // The end is seen only after the writer has closed its side, so this wait is short. The thread
  // must be joined before its object and the captured locals go away.
  writer.join();
  ::close(fds[0]);
}

TEST(HostChatHistory, HarnessMessages) {
  namespace h = brask::harness;
  // The role is matched with its case: "Assistant" isn't taken for "assistant" and becomes a user
  // message.
  const auto messages = history_to_harness_messages({{"user", "a"}, {"assistant", "b"}, {"Assistant", "c"}});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]->role, h::Role::assistant);
  EXPECT_EQ(messages[2]->role, h::Role::user);

  // Two text parts become one history entry, joined by a line feed, as the last check shows.
  h::Message two_texts{h::Role::assistant, std::nullopt, {h::TextPart{"x"}, h::TextPart{"y"}}};
  h::Message system{h::Role::system, std::nullopt, {h::TextPart{"s"}}};
  // Reusing messages[0] checks the way back for a message made by the forward conversion. The
  // system message is dropped, so three messages give two entries.
  const auto history = harness_messages_to_history(
      {messages[0], std::make_shared<const h::Message>(system), std::make_shared<const h::Message>(two_texts)});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].role + ":" + history[0].content, "user:a");
  EXPECT_EQ(history[1].role + ":" + history[1].content, "assistant:x\ny");
}

}  // namespace
}  // namespace ilvo::host
