// The streamed tool-call tracker, the previews and closings it reports, and
// argument redaction.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ilvo/host/stream_report.h"
#include "ilvo/host/tool_previews.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

using testing::describe;
using testing::parse_json;

using Kind = brask::config::ProviderKind;
namespace json = kit::json;

// Connects a tracker to a channel as one pipeline: report reads provider events, previews turns
// them into host events, and channel carries those. The members depend on one another in that
// order, so their declarations must not be reordered.
struct Fixture {
  std::pair<HostEventSender, HostEventReceiver> channel = host_event_channel();
  ToolPreviews previews{channel.first};
  StreamReport report{previews};

  // Each event is taken as soon as it is pushed, as a flow that keeps up.
  void push(Kind kind, std::string_view event) {
    // The provider kind decides how the event is read, so the same JSON can yield a preview under
    // one kind and nothing under another.
    report.track_tool_calls(kind, parse_json(event));
    keep_up();
  }
  // Skips the stream tracker and feeds a finished preview object straight to ToolPreviews.
  void preview(std::string_view object) {
    previews.preview(parse_json(object));
    keep_up();
  }
  // Emptying the queue after each push matters, because a queued preview is replaced by a newer
  // one of the same call. Without it the tests would see just the last of several previews.
  void keep_up() {
    for (const auto& e : channel.second.drain()) taken.push_back(describe(e));
  }
  // Hands over what was gathered and leaves the list empty, so a second call returns only what
  // happened since the first.
  std::vector<std::string> events() {
    keep_up();
    return std::exchange(taken, {});
  }
  // One line per event, with "-" for an absent value. An activity reads "activity
  // id|title|detail|number" and a call reads "call id|name|status|arguments|error".
  std::vector<std::string> taken;
};

// The text lands inside the tool_calls array as it is, so two objects separated by a comma make
// one piece that carries two calls.
std::string chat_piece(std::string_view call) {
  return R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + std::string(call) + "]}}]}";
}

// A Chat Completions piece carrying one argument fragment of call `index`.
std::string chat_arguments(int index, std::string_view fragment) {
  // Encoding the fragment as a JSON string escapes its quotes and line breaks, so a test can pass
  // raw argument text.
  return chat_piece(R"({"index":)" + std::to_string(index) + R"(,"function":{"arguments":)" +
                    json::to_compact(json::Value(fragment)) + "}}");
}

// The first fragment, {"text": with its trailing blank, is 9 bytes and not yet JSON, so only its
// size is shown. The second completes the object, which is then shown with the value of "text"
// redacted. The activity is sent once, ahead of the call's first preview.
TEST(ToolPreviews, ChatCallInTwoFragmentsShowsTheNoteThenTheRedactedObject) {
  Fixture f;
  f.push(Kind::openai_compatible,
         chat_piece(R"({"index":0,"id":"c1","function":{"name":"ilvo_action","arguments":"{\"text\": "}})"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"function":{"arguments":"\"hi\"}"}})"));
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity c1|Preparing browser work|-|0",
                            "call c1|ilvo_action|preparing|<generating arguments: 9 bytes received>|-",
                            "call c1|ilvo_action|preparing|{\"text\":\"<redacted>\"}|-",
                        }));
}

// A preview that would show what the call's last one showed is not sent:
// white space after a whole value, empty fragments, a repeated name-less
// piece. Anything new (a name, a byte count, a value) is.
TEST(ToolPreviews, APreviewThatShowsNothingNewIsNotSent) {
  // What counts is the text shown, not the bytes received. After {"q":"a b"} further blanks raise
  // the count but the object reads the same, so nothing is sent. In the number case "12" plus a
  // blank still shows 12, and the following "3" makes "12 3", which is no longer one value and
  // falls back to a note of 4 bytes.
  const struct {
    const char* name;
    std::vector<std::string> fragments;  // arguments of call 0, the first with its id and name
    std::vector<std::string> shown;      // the arguments of the previews sent
  } cases[] = {
      {"white space after a whole object",
       {R"({"q":"a b")", "}", " ", "\n", "\t ", "  "},
       {"<generating arguments: 10 bytes received>", R"({"q":"a b"})"}},
      {"empty fragments", {"{", "", "", "}", ""}, {"<generating arguments: 1 bytes received>", "{}"}},
      {"white space inside a string is news",
       {R"({"q":"a)", " ", " "},
       {"<generating arguments: 7 bytes received>", "<generating arguments: 8 bytes received>",
        "<generating arguments: 9 bytes received>"}},
      {"a top-level number grows digit by digit",
       {"1", "2", " ", "3"},
       {"1", "12", "<generating arguments: 4 bytes received>"}},
      {"a second value after the first is never JSON",
       {"{}", " ", "{}", " "},
       {"{}", "<generating arguments: 5 bytes received>", "<generating arguments: 6 bytes received>"}},
  };
  // Each dialect's way of streaming the call: its first event with the id,
  // the name and (where it carries one) the first fragment, then deltas.
  const auto quoted = [](const std::string& text) { return json::to_compact(json::Value(text)); };
  // The same fragments must give the same previews in each dialect, so the tables are crossed
  // below. The lambdas hold quoted by reference and must not outlive this test body.
  const struct {
    Kind kind;
    // Returns a list because a Messages stream needs two events to deliver the id, the name and
    // the first fragment.
    std::function<std::vector<std::string>(const std::string&)> first;
    std::function<std::string(const std::string&)> delta;
  } dialects[] = {
      {Kind::openai_compatible,
       [&](const std::string& a) {
         return std::vector<std::string>{
             chat_piece(R"({"index":0,"id":"c","function":{"name":"n","arguments":)" + quoted(a) + "}}")};
       },
       [](const std::string& a) { return chat_arguments(0, a); }},
      {Kind::openai,
       [&](const std::string& a) {
         return std::vector<std::string>{
             R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n","arguments":)" +
             quoted(a) + "}}"};
       },
       [&](const std::string& a) {
         return R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":)" + quoted(a) + "}";
       }},
      {Kind::anthropic,
       [&](const std::string& a) {
         // The block start has no place for argument text here, so the first fragment follows as a
         // delta of its own.
         return std::vector<std::string>{
             R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"n"}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                 quoted(a) + "}}"};
       },
       [&](const std::string& a) {
         return R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                quoted(a) + "}}";
       }},
  };
  for (const auto& d : dialects)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(d.kind));
      // A new fixture for each pair, since a call's text and last preview would otherwise carry
      // over into the next case.
      Fixture f;
      for (const auto& event : d.first(c.fragments[0])) f.push(d.kind, event);
      for (std::size_t i = 1; i < c.fragments.size(); ++i) f.push(d.kind, d.delta(c.fragments[i]));
      std::vector<std::string> shown;
      constexpr std::string_view head = "call c|n|preparing|";
      // Cuts the fixed head and the closing "|-", leaving the arguments: "call c|n|preparing|{}|-"
      // gives "{}". Activities are skipped, as they say nothing about arguments.
      for (const auto& e : f.events())
        if (e.starts_with("call ")) shown.push_back(e.substr(head.size(), e.size() - head.size() - 2));
      // A Messages block starts before any fragment: first a note of 0 bytes.
      if (d.kind == Kind::anthropic) {
        // front() and erase() below need at least one element, so an empty list must end the test
        // here.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), "<generating arguments: 0 bytes received>");
        shown.erase(shown.begin());
      }
      EXPECT_EQ(shown, c.shown);
    }
  // A name piece is news even when the arguments are not.
  Fixture f;
  // The arguments stay {} throughout. "ilvo_" growing to "ilvo_find" is sent again for the name
  // alone, and the empty name piece adds nothing and is not sent.
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"id":"c","function":{"name":"ilvo_","arguments":"{}"}})"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"function":{"name":"find"}})"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"function":{"name":""}})"));
  EXPECT_EQ(f.events(), (std::vector<std::string>{"activity c|Preparing browser work|-|0",
                                                  "call c|ilvo_|preparing|{}|-", "call c|ilvo_find|preparing|{}|-"}));
}

// What the previews of one call write in all grows with the call, not its
// square: a bare number streamed a digit at a time, and a name streamed a
// byte at a time, are each shown whole at most a bounded number of times.
TEST(ToolPreviews, PreviewsOfAPieceByPieceCallCostItsLengthNotItsSquare) {
  // Streams n one-byte pieces into either the name or the arguments and returns the total length
  // of the described events, along with the last of them.
  const auto written = [](bool name_pieces, std::size_t n) {
    Fixture f;
    // "0." lets any run of digits after it form a valid number, which a plain leading 0 would not.
    // When only the name grows, these two bytes stay incomplete JSON.
    f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"id":"c","function":{"name":"n","arguments":"0."}})"));
    for (std::size_t i = 0; i < n; ++i)
      f.push(Kind::openai_compatible,
             name_pieces ? chat_piece(R"({"index":0,"function":{"name":"x"}})") : chat_arguments(0, "7"));
    // A last blank after the pieces. It marks the end of the number, which may then be shown
    // whole; in the name run it raises the byte count from 2 to 3, which is also news.
    f.push(Kind::openai_compatible, chat_arguments(0, " "));
    std::size_t bytes = 0;
    std::vector<std::string> events = f.events();
    for (const auto& e : events) bytes += e.size();
    return std::pair{bytes, events.back()};
  };
  for (bool name_pieces : {false, true}) {
    SCOPED_TRACE(name_pieces ? "name" : "number");
    const auto [small, small_last] = written(name_pieces, 1000);
    const auto [large, large_last] = written(name_pieces, 4000);
    // Four times the pieces should cost about four times the bytes. Resending the whole text for
    // each piece would cost about sixteen times, so a factor of 6 separates the two with room for
    // fixed overhead.
    EXPECT_LT(large, 6 * small) << small << " -> " << large;
    // The number's last preview still shows all of it once its end is seen.
    if (!name_pieces) {
      // The expected text goes through the same redaction, because numbers are rewritten on the
      // way, as 12.50 becomes 12.5 in the redaction test.
      EXPECT_EQ(large_last, "call c|n|preparing|" + redacted_tool_arguments("0." + std::string(4000, '7')) + "|-");
    }
  }
}

// Until an id arrives the call is previewed as "pending-" plus its index. The entry itself is kept
// by index, so the "{" received earlier still joins the "}" that comes with the id. The record
// under the old id is not renamed; it stays pending and is cancelled at the end with the arguments
// it last showed.
TEST(ToolPreviews, LateIdSwitchesFromThePendingIdAndLeavesItToBeCancelled) {
  Fixture f;
  f.push(Kind::openrouter, chat_piece(R"({"index":0,"function":{"name":"ilvo_find","arguments":"{"}})"));
  f.push(Kind::openrouter, chat_piece(R"({"index":0,"id":"call_z","function":{"arguments":"}"}})"));
  f.previews.finish_preparations();
  // Closings come in ascending id order, so call_z precedes pending-0 although it was seen later.
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity pending-0|Preparing browser work|-|0",
                            "call pending-0|ilvo_find|preparing|<generating arguments: 1 bytes received>|-",
                            "activity call_z|Preparing browser work|-|0",
                            "call call_z|ilvo_find|preparing|{}|-",
                            "activity call_z|Tool preparation stopped|The tool was not executed.|2",
                            "call call_z|ilvo_find|cancelled|{}|The tool was not executed.",
                            "activity pending-0|Tool preparation stopped|The tool was not executed.|2",
                            "call pending-0|ilvo_find|cancelled|<generating arguments: 1 bytes received>|The tool "
                            "was not executed.",
                        }));
  EXPECT_TRUE(f.previews.pending_ids().empty());
}

// The "input" object in the block start is not taken as arguments: the count begins at 0 and grows
// with input_json_delta pieces only.
TEST(ToolPreviews, AnthropicBlockStartShowsZeroBytesAndDeltasFollow) {
  Fixture f;
  f.push(
      Kind::anthropic,
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"ilvo_read","input":{"ignored":1}}})");
  f.push(
      Kind::anthropic,
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"url\":\"u\"}"}})");
  // Not a tool block, a text delta, a thinking delta: no update.
  f.push(Kind::anthropic, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // Uses the index of the open tool block, so it is the delta's type and not its index that keeps
  // this text out of the arguments.
  f.push(Kind::anthropic, R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"x"}})");
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity toolu_1|Preparing browser work|-|0",
                            "call toolu_1|ilvo_read|preparing|<generating arguments: 0 bytes received>|-",
                            "call toolu_1|ilvo_read|preparing|{\"url\":\"u\"}|-",
                        }));
}

// Deltas find their call by output_index, while the id shown is the item's call_id. The message
// item at index 1 opens no entry.
TEST(ToolPreviews, ResponsesItemsAndDeltasByOutputIndex) {
  Fixture f;
  f.push(
      Kind::openai,
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"call_1","name":"ilvo_observe","arguments":""}})");
  f.push(Kind::openai, R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message"}})");
  f.push(Kind::openai, R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"q\":1}"})");
  // Carries arguments that differ from the streamed ones. No event follows, so the text gathered
  // from the deltas stands.
  f.push(Kind::openai, R"({"type":"response.function_call_arguments.done","output_index":2,"arguments":"{}"})");
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity call_1|Preparing browser work|-|0",
                            "call call_1|ilvo_observe|preparing|<generating arguments: 0 bytes received>|-",
                            "call call_1|ilvo_observe|preparing|{\"q\":1}|-",
                        }));
}

// Two rows send a well-formed Chat Completions piece under a kind that is not tracked, which shows
// that the kind is checked and not just the shape. The others have a tracked kind but lack a part,
// or have a wrong type where a list or object is needed.
TEST(ToolPreviews, OtherDialectsAndMalformedEventsNeverPreview) {
  const struct {
    Kind kind;
    std::string event;
  } cases[] = {
      {Kind::gemini, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}]})"},
      {Kind::ollama, R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{}}}]}})"},
      {Kind::openai_decisions, chat_piece(R"({"index":0,"id":"a","function":{"name":"f"}})")},
      {Kind::gemini, chat_piece(R"({"index":0,"id":"a","function":{"name":"f"}})")},
      {Kind::openrouter, R"({"choices":[]})"},
      {Kind::openrouter, R"({"choices":[{"delta":{"tool_calls":{}}}]})"},
      {Kind::openrouter, R"([1,2])"},
      {Kind::anthropic, R"({"type":"content_block_start","index":0})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.push(c.kind, c.event);
    EXPECT_TRUE(f.events().empty()) << c.event;
    // Checked apart from the events, because a leftover entry without a preview would affect later
    // pieces with the same index.
    EXPECT_TRUE(f.report.pending().empty()) << c.event;
  }
}

// Once the arguments exceed 65,536 bytes their text is discarded for good and only the count goes
// on. The opening {"x":" is 6 bytes, so with two halves of 32,768 the count is 65,542. The closing
// quote and brace would complete the object, but there is no text left to show, so a note of
// 65,544 follows.
TEST(ToolPreviews, ArgumentsPastTheLimitAreDroppedAndOnlyCounted) {
  Fixture f;
  const std::string half(32768, 'a');
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"id":"c","function":{"name":"n"}})"));
  f.push(Kind::openai_compatible, chat_arguments(0, "{\"x\":\"" + half));
  f.push(Kind::openai_compatible, chat_arguments(0, half));
  EXPECT_EQ(f.report.pending().at(0).bytes_received, 65542u);
  EXPECT_TRUE(f.report.pending().at(0).arguments.empty());
  f.push(Kind::openai_compatible, chat_arguments(0, "\"}"));
  const auto events = f.events();
  // One activity, then notes for 0, 32,774, 65,542 and 65,544 bytes.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3], "call c|n|preparing|<generating arguments: 65542 bytes received>|-");
  EXPECT_EQ(events[4], "call c|n|preparing|<generating arguments: 65544 bytes received>|-");
  // Dropped arguments appear as an explicit null next to the count, which is the form the
  // tracker's state takes in a preview object.
  EXPECT_EQ(json::to_compact(preview_object({"c", "n", nullptr, 65544, nullptr})),
            R"({"type":"tool_preview","id":"c","name":"n","arguments":null,"bytes_received":65544})");

  // 65,536 bytes still show; one more byte drops them.
  Fixture edge;
  // The 8 bytes are the wrapper around the body: 6 for {"x":" and 2 for the closing quote and
  // brace. The whole text is then exactly 65,536 bytes.
  const std::string body(65536 - 8, 'b');
  edge.push(Kind::openai_compatible, chat_piece(R"({"index":0,"id":"e","function":{"name":"n"}})"));
  edge.push(Kind::openai_compatible, chat_arguments(0, "{\"x\":\"" + body + "\"}"));
  EXPECT_EQ(edge.report.pending().at(0).bytes_received, 65536u);
  EXPECT_EQ(edge.events().back(), "call e|n|preparing|{\"x\":\"" + body + "\"}|-");
  // A blank after a whole value is normally no news. Here it crosses the limit, so the shown
  // object gives way to a note.
  edge.push(Kind::openai_compatible, chat_arguments(0, " "));
  EXPECT_EQ(edge.events().back(), "call e|n|preparing|<generating arguments: 65537 bytes received>|-");
}

// Entries are kept by index, so pieces of different calls may share an event or alternate. Within
// one event calls are reported in the order they stand in the array, here index 1 before index 0,
// and the name pieces "ilvo_" and "find" are joined.
TEST(ToolPreviews, ParallelCallsKeepTheirOwnEntriesAndNamesConcatenate) {
  Fixture f;
  f.push(Kind::openai_compatible,
         chat_piece(R"({"index":1,"id":"b","function":{"name":"ilvo_","arguments":""}},)"
                    R"({"index":0,"id":"a","function":{"name":"ilvo_read","arguments":"[1]"}})"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":1,"function":{"name":"find","arguments":"{}"}})"));
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity b|Preparing browser work|-|0",
                            "call b|ilvo_|preparing|<generating arguments: 0 bytes received>|-",
                            "activity a|Preparing browser work|-|0",
                            "call a|ilvo_read|preparing|[1]|-",
                            "call b|ilvo_find|preparing|{}|-",
                        }));
  // Sorted by id, not by arrival: b was seen first.
  EXPECT_EQ(f.previews.pending_ids(), (std::vector<std::string>{"a", "b"}));
}

// Fields of the wrong type are tolerated unless they identify the call. A numeric id drops the
// whole object, a numeric name reads as empty, and a negative byte count is shown as 0. Null
// arguments give the note with the stated count.
TEST(ToolPreviews, PreviewObjectsFromElsewhere) {
  Fixture f;
  f.preview(R"({"type":"tool_preview","id":7,"name":"x","arguments":"{}"})");
  f.preview(R"({"type":"tool_preview","id":"p","name":3,"arguments":"{\"a\":1}","bytes_received":7})");
  f.preview(R"({"type":"tool_preview","id":"p","arguments":"{","bytes_received":-4})");
  f.preview(R"({"type":"tool_preview","id":"p","arguments":null,"bytes_received":9})");
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity p|Preparing browser work|-|0",
                            "call p||preparing|{\"a\":1}|-",
                            "call p||preparing|<generating arguments: 0 bytes received>|-",
                            "call p||preparing|<generating arguments: 9 bytes received>|-",
                        }));
  // A forgotten call gets no closing from finish_preparations, and an id that was never previewed
  // is simply ignored.
  f.previews.forget("p");
  f.previews.forget("never-seen");
  f.previews.finish_preparations();
  EXPECT_TRUE(f.events().empty());
}

// The ids are previewed as b, then a, so the expected order can come only from sorting.
TEST(ToolPreviews, FinishReportsInAscendingIdOrderAndEmptiesTheMap) {
  Fixture f;
  f.previews.preview(parse_json(R"({"id":"b","name":"nb","arguments":"{}"})"));
  f.previews.preview(parse_json(R"({"id":"a","name":"na","arguments":"{\"password\":\"x\"}"})"));
  // Throws away the preview events, leaving only the closings for the comparison.
  f.events();
  f.previews.finish_preparations();
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity a|Tool preparation stopped|The tool was not executed.|2",
                            "call a|na|cancelled|{\"password\":\"<redacted>\"}|The tool was not executed.",
                            "activity b|Tool preparation stopped|The tool was not executed.|2",
                            "call b|nb|cancelled|{}|The tool was not executed.",
                        }));
  // The first call emptied the map, so repeating it reports nothing and no call is closed twice.
  f.previews.finish_preparations();
  EXPECT_TRUE(f.events().empty());
}

// A cancel repeats what the call's last preview showed, however the shown
// arguments changed on the way (a complete object that stops parsing, a note
// that becomes an object) and whatever the name grew to.
TEST(ToolPreviews, CancelShowsEachCallsLastPreview) {
  // Call a goes from {} to "{} x", which is 4 bytes and no longer JSON, so its cancel shows the
  // note and not the earlier object. Call b goes from a fragment to {"text":1} and from "n" to
  // "nb", so its cancel shows the redacted object under the full name.
  Fixture f;
  f.push(Kind::openai_compatible, chat_piece(R"({"index":0,"id":"a","function":{"name":"fa","arguments":"{}"}})"));
  f.push(Kind::openai_compatible, chat_arguments(0, " x"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":1,"id":"b","function":{"name":"n","arguments":"{\"te"}})"));
  f.push(Kind::openai_compatible, chat_piece(R"({"index":1,"function":{"name":"b","arguments":"xt\":1}"}})"));
  f.events();
  f.previews.finish_preparations();
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "activity a|Tool preparation stopped|The tool was not executed.|2",
                            "call a|fa|cancelled|<generating arguments: 4 bytes received>|The tool was not executed.",
                            "activity b|Tool preparation stopped|The tool was not executed.|2",
                            "call b|nb|cancelled|{\"text\":\"<redacted>\"}|The tool was not executed.",
                        }));
}

// A later report overwrites the keys it has and leaves the others alone. Input tokens end as 5,
// the newer value, and not as the sum 8.
TEST(ToolPreviews, UsageReportsMergeByKey) {
  Fixture f;
  f.report.stream_usage(parse_json(R"({"input_tokens":3})"));
  f.report.stream_usage(parse_json(R"({"output_tokens":4,"input_tokens":5})"));
  EXPECT_EQ(json::to_compact(json::Value(f.report.usage())), R"({"input_tokens":5,"output_tokens":4})");
}

// Feeds the same events to a tracker without a channel. The late id replaces the empty one, and
// the fragments {"a" and :1} add up to 4 + 3 = 7 bytes.
TEST(ToolPreviews, UnhostedTrackerKeepsTheSameState) {
  UnhostedStreamReport quiet;
  Fixture loud;
  const std::string events[] = {chat_piece(R"({"index":0,"function":{"name":"f","arguments":"{\"a\""}})"),
                                chat_piece(R"({"index":0,"id":"x","function":{"arguments":":1}"}})")};
  for (const auto& e : events) {
    quiet.track_tool_calls(Kind::openai_compatible, parse_json(e));
    loud.push(Kind::openai_compatible, e);
  }
  ASSERT_EQ(quiet.pending().size(), 1u);
  EXPECT_EQ(quiet.pending().at(0).id, "x");
  EXPECT_EQ(quiet.pending().at(0).arguments, loud.report.pending().at(0).arguments);
  EXPECT_EQ(quiet.pending().at(0).bytes_received, 7u);
}

TEST(HostEvents, SendingAfterTheReceiverIsGoneDropsTheEvent) {
  auto [sender, receiver] = host_event_channel();
  sender.send(AssistantText{"kept"});
  {
    // Moved into an inner scope so that the receiver is destroyed at the brace while the sender
    // lives on. What was queued before that is still delivered.
    HostEventReceiver gone = std::move(receiver);
    EXPECT_EQ(gone.drain().size(), 1u);
  }
  sender.send(AssistantText{"dropped"});  // no error, no growth
  // Has no expectations of its own: previewing and closing calls must merely run to the end with
  // no one listening.
  ToolPreviews previews(sender);
  previews.preview(parse_json(R"({"id":"a","arguments":"{}"})"));
  previews.finish_preparations();
}

// The flow takes events in batches while a call streams on another thread:
// it gets the events in the order sent, less previews a newer one of the
// same call replaced while they were queued, and every call's last one.
TEST(HostEvents, BatchesDeliverTheEventsInOrderLessSupersededPreviews) {
  // Three calls without ids, 100 fragments each, interleaved.
  const auto stream = [](const HostEventSender& sender, const std::function<void()>& after_each) {
    // "[1," repeated never becomes whole JSON, so each fragment yields a note with a higher count.
    // All 300 notes therefore differ within their call, and none is held back as a repeat.
    ToolPreviews previews(sender);
    StreamReport report(previews);
    for (int i = 0; i < 300; ++i) {
      report.track_tool_calls(Kind::openrouter, parse_json(chat_arguments(i % 3, "[1,")));
      after_each();
    }
  };
  // Reference run on a single thread. The queue is emptied after each fragment, so nothing is
  // replaced and this list holds the complete sequence.
  std::vector<std::string> sent;
  {
    auto [sender, receiver] = host_event_channel();
    stream(sender, [&, &r = receiver] {
      for (const auto& e : r.drain()) sent.push_back(describe(e));
    });
  }
  ASSERT_EQ(sent.size(), 303u);  // three activities, one call record per fragment

  auto [sender, receiver] = host_event_channel();
  std::stop_source finished;
  // The thread owns a copy of the sender. The stop is requested only after the last fragment, so
  // it tells the reader that nothing more will be queued.
  std::jthread producer([&, sender = sender] {
    stream(sender, [] {});
    finished.request_stop();
  });
  std::vector<HostEvent> got;
  // The body is empty because the batches gather in got. How many events each brings depends on
  // timing, so the checks below accept previews that were replaced.
  while (receiver.receive_batch(got, finished.get_token())) {
  }
  producer.join();
  // Nothing may be left after the loop ends, even though the stop request can arrive while events
  // are still queued. The join comes first so that the producer can no longer add any.
  EXPECT_EQ(receiver.drain_into(got), 0u);
  std::vector<std::string> received;
  for (const auto& e : got) received.push_back(describe(e));
  // In order, and each a sent event.
  auto at = sent.begin();
  // The search resumes behind the previous match, so the received events must be a subsequence of
  // the sent ones; an event out of order or delivered twice runs into the end.
  for (const auto& r : received) {
    at = std::find(at, sent.end(), r);
    ASSERT_NE(at, sent.end()) << r;
    ++at;
  }
  // The first four sent events are an activity and a preview for each of the first two calls.
  // Activities are not replaced by later events, so these must arrive exactly once.
  for (const auto& event : std::vector<std::string>(sent.begin(), sent.begin() + 4))
    if (event.starts_with("activity")) {
      EXPECT_EQ(std::count(received.begin(), received.end(), event), 1) << event;
    }
  // The last three are the final notes of the three calls, 300 bytes each. No newer preview exists
  // to replace them, so they must arrive whatever the timing.
  EXPECT_EQ(std::vector<std::string>(received.end() - 3, received.end()),
            std::vector<std::string>(sent.end() - 3, sent.end()));
}

// A reader that falls behind: the newest text replaces a queued one, and a
// call's newest preview its queued one, whatever came between them; the
// events that stay keep their order, the replacing one takes its own place.
TEST(HostEvents, QueuedWholeStateEventsAreReplacedByNewerOnes) {
  const auto text = [](std::string t) { return HostEvent(AssistantText{std::move(t)}); };
  const auto call = [](std::string id, std::string status, std::string arguments) {
    return HostEvent(ToolCallRecord{std::move(id), "f", std::move(status), std::move(arguments), {}, {}, false});
  };
  const auto activity = [](std::string id) {
    return HostEvent(ToolActivity{std::move(id), "Preparing browser work", std::nullopt, 0});
  };
  // In the second case x's first preview survives, because a running record for x was queued after
  // it and the next preview does not reach past that record. The y preview is replaced although
  // records of x lie between.
  const struct {
    const char* name;
    std::vector<std::vector<HostEvent>> batches;  // each sent, then what is queued is taken
    std::vector<std::string> taken;
  } cases[] = {
      {"texts with tool events between them",
       {{text("a"), activity("x"), call("x", "preparing", "1"), text("ab"), call("x", "preparing", "12"), text("abc")}},
       {"activity x|Preparing browser work|-|0", "call x|f|preparing|12|-", "text abc"}},
      {"previews of other calls and other statuses stay",
       {{call("x", "preparing", "1"), call("y", "preparing", "1"), call("x", "running", "1"),
         call("x", "preparing", "2"), call("y", "preparing", "2")}},
       {"call x|f|preparing|1|-", "call x|f|running|1|-", "call x|f|preparing|2|-", "call y|f|preparing|2|-"}},
      {"an event already taken is not replaced",
       {{text("a"), call("x", "preparing", "1")}, {text("ab"), call("x", "preparing", "12")}},
       {"text a", "call x|f|preparing|1|-", "text ab", "call x|f|preparing|12|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = host_event_channel();
    std::vector<std::string> taken;
    for (const auto& batch : c.batches) {
      // Sending reports true as long as the receiver exists, also for an event that replaces a
      // queued one.
      for (const auto& e : batch) EXPECT_TRUE(sender.send(e));
      // Emptied between batches, so a later batch cannot replace what an earlier one delivered.
      for (const auto& e : receiver.drain()) taken.push_back(describe(e));
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// Keys decide, not values. Letter case is ignored, and words such as token, password or secret
// match inside a longer key, so max_tokens is redacted too; "text" must be the whole key, so
// text_input stays. A match replaces the entire value, be it null, a list or an object. A bare
// top-level "password" is a value and is kept. Input that is not exactly one JSON value is
// replaced as a whole.
TEST(Redaction, SecretAndTypedValuesAreReplaced) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"ref":"e1","text":"hunter2"})", R"({"ref":"e1","text":"<redacted>"})"},
      {R"({"headers":{"Authorization":"Bearer x","Accept":"*/*"}})",
       R"({"headers":{"Authorization":"<redacted>","Accept":"*/*"}})"},
      {R"({"credentials":{"user":"u","pw":"p"}})", R"({"credentials":"<redacted>"})"},
      {R"({"api_key":1,"X-Api-Key":null,"accessToken":[1],"set-cookie":"c","Password2":true,"max_tokens":5,"Text":"t"})",
       R"({"api_key":"<redacted>","X-Api-Key":"<redacted>","accessToken":"<redacted>","set-cookie":"<redacted>",)"
       R"("Password2":"<redacted>","max_tokens":"<redacted>","Text":"<redacted>"})"},
      {R"({"text_input":"kept","body":"kept","SECRET_value":0})",
       R"({"text_input":"kept","body":"kept","SECRET_value":"<redacted>"})"},
      {R"([{"actions":[{"action":"type","text":"card 4111"}]},{"token":{}}])",
       R"([{"actions":[{"action":"type","text":"<redacted>"}]},{"token":"<redacted>"}])"},
      {R"( "password" )", R"("password")"},
      {"12.50", "12.5"},
      {R"({ "a" : [ 1 , 2 ] })", R"({"a":[1,2]})"},
      {"{\"a\":1", "<invalid JSON arguments>"},
      {"", "<invalid JSON arguments>"},
      {"{} x", "<invalid JSON arguments>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_tool_arguments(c.in), c.out) << c.in;
}

// The scan may only skip a parse that would fail: for every prefix of every
// text, "cannot be complete" implies the prefix does not parse.
TEST(JsonCompletionScan, NeverRulesOutATextThatParses) {
  // Chosen to mislead a bracket counter: brackets and escaped quotes inside strings, closers
  // without openers, mismatched pairs, blanks around a bare number, and a two-byte character that
  // some prefixes cut in half.
  const std::string_view texts[] = {
      R"({"a":"x}\"]","b":[1,{"c":null}]})",
      R"(["\\",  "\\\"", {}] )",
      R"("just a string")",
      "  12345  ",
      "true",
      R"(}{"a":1})",
      R"({"a":1}})",
      R"({"a":[1,2}])",
      "\"caf\xc3\xa9 \\u00e9\"",
      "[[[[]]]]",
      "{\"k\":\"\\\\\"}",
  };
  for (std::string_view text : texts) {
    JsonCompletionScan scan;
    // Runs from the empty prefix to the full text. The check comes before the push, so the scan
    // has seen exactly the i bytes that are parsed.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const std::string_view prefix = text.substr(0, i);
      json::Value v;
      json::Error e;
      const bool parses = json::parse(prefix, v, e);
      // Only this direction is required. A needless "may be complete" costs one failed parse,
      // while a wrong "cannot" would keep finished arguments from being shown.
      if (parses) {
        EXPECT_TRUE(scan.may_be_complete()) << "prefix " << i << " of " << text;
      }
      if (i < text.size()) scan.push(text.substr(i, 1));
    }
  }
}

// Plain string content is skipped a word at a time; however a text is cut
// into fragments, the verdict after each must be the byte-at-a-time one.
// Top-level strings side by side flip the verdict at every closing quote.
TEST(JsonCompletionScan, FragmentSizesDoNotChangeTheVerdict) {
  std::string text = R"(["x", {"k": "a\\b\"c"}] )";
  // Varies the length of the plain runs and mixes in escapes and non-ASCII bytes, so that quotes
  // and backslashes fall at many offsets within a word. Run 12, for example, has twelve a's, an
  // escaped quote, an escaped backslash and five b's.
  for (int run = 1; run < 24; ++run) {
    text += '"' + std::string(static_cast<std::size_t>(run), 'a');
    if (run % 3 == 0) text += R"(\")";
    if (run % 4 == 0) text += R"(\\)";
    if (run % 5 == 0) text += "caf\xc3\xa9";
    text += std::string(static_cast<std::size_t>(run % 7), 'b') + "\" ";
  }
  std::vector<bool> verdicts;  // after each byte, one byte at a time
  JsonCompletionScan reference;
  for (char c : text) {
    reference.push(std::string_view(&c, 1));
    verdicts.push_back(reference.may_be_complete());
  }
  // Covers fragments shorter and longer than a machine word, so a skip may begin, end or be cut
  // off inside one.
  for (std::size_t fragment = 2; fragment <= 20; ++fragment) {
    JsonCompletionScan scan;
    for (std::size_t at = 0; at < text.size(); at += fragment) {
      // The last fragment may be shorter. After it the scan has seen end bytes, and the matching
      // reference verdict is at end - 1.
      const std::size_t end = std::min(text.size(), at + fragment);
      scan.push(std::string_view(text).substr(at, end - at));
      ASSERT_EQ(scan.may_be_complete(), verdicts[end - 1]) << "fragments of " << fragment << ", through byte " << end;
    }
  }
}

}  // namespace
}  // namespace ilvo::host
