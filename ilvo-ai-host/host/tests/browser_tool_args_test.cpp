/*
 * Checks how the JSON a model writes for the browser tools becomes typed argument records, and
 * which rule refuses it when it does not. The first tests feed text to the kit::json readers and
 * compare verdicts and error texts. The action item tests cover parse_action_item, called directly
 * and through the actions array of IlvoActionArgs. Later tests take records that already read and
 * run the checks that follow: the profile rule, the wait-and-act rules and the conversion to an
 * ObservationAction. The tables pair an input with its expected outcome, and the last test covers
 * an output record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ilvo/host/browser_tool_args.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

using client::ObservationAction;
using client::ObservationActionKind;

// The reader's error for `text`, "" when it reads; also checks that reading
// the same JSON as a Value gives the same verdict (the wording may differ).
template <class T>
std::string read_error(std::string_view text) {
  auto from_text = kit::json::from_text<T>(text);
  // The second route parses to a generic Value and then converts that. It is skipped when the text
  // does not read as a Value, so the direct route alone judges such text. A mismatch marks the
  // test as failed but does not stop it, and the direct route's error is still returned.
  if (auto v = kit::json::from_text<kit::json::Value>(text)) {
    auto from_value = kit::json::from_value<T>(*v);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  }
  return from_text ? "" : from_text.error().to_string();
}

// Holding read as a std::function lets rows for different record types share one array, because
// read_error has the same signature for each T.
struct ReadCase {
  std::string_view text;
  std::function<std::string(std::string_view)> read;
  std::string_view error;  // a part of the expected error; "" when it reads
};

// The array rows show that a record can also be written by position. `["o1"]` reads as
// IlvoFindArgs, which needs one leading value, but is refused for IlvoRecallVisualArgs, which
// needs three places filled even though the last two may be null.
TEST(BrowserToolRecords, ReadOrRefuseAsTheModelWroteThem) {
  // The reader judges shape, not range: a limit of 0 and an empty observation_id read, and a
  // wait-and-act action of `scroll` reads here but is refused by a later check. How a number is
  // written matters too: a limit of 5.0 is refused although it is whole, while timeout takes a
  // plain 5.
  const ReadCase cases[] = {
      // Arrays reach the last required field, later ones default.
      {R"(["u"])", read_error<IlvoCaptureArgs>, ""},
      {"[]", read_error<IlvoCaptureArgs>, "expected struct IlvoCaptureArgs with 9 elements"},
      {R"(["o1"])", read_error<IlvoRecallVisualArgs>, "expected struct IlvoRecallVisualArgs with 3 elements"},
      {R"(["o1", null, null])", read_error<IlvoRecallVisualArgs>, ""},
      {R"(["o1"])", read_error<IlvoFindArgs>, ""},
      {"[]", read_error<IlvoFindArgs>, "expected struct IlvoFindArgs with 4 elements"},
      {"[]", read_error<IlvoReadArgs>, ""},
      {R"([null, "o1"])", read_error<IlvoActionArgs>, "with 6 elements"},
      {R"([null, "o1", []])", read_error<IlvoActionArgs>, ""},
      {R"([null, ["q"], ["n", null, "click"]])", read_error<IlvoWaitAndActArgs>, ""},
      {R"([null, ["q"]])", read_error<IlvoWaitAndActArgs>, "with 7 elements"},
      {R"(["n", null])", read_error<IlvoWaitAndActAction>, "with 8 elements"},
      {R"(["read"])", read_error<BeginTaskArgs>, ""},
      {"[]", read_error<BeginTaskArgs>, "with 5 elements"},
      {"[]", read_error<delegate::Args>, "expected struct Args with 4 elements"},
      {R"(["f"])", read_error<delegate::TextValue>, "expected struct TextValue with 2 elements"},
      // Null: absent for optional fields, refused for defaulted ones.
      {R"({"url": null, "navigation": null})", read_error<IlvoNavigateArgs>, ""},
      {R"({"mode": null})", read_error<IlvoNavigateArgs>, "expected value"},
      {R"({"include_html": null})", read_error<IlvoCurrentPageArgs>, "invalid type: null"},
      {R"({"url": "u", "html_mode": null})", read_error<IlvoCaptureArgs>, "expected value"},
      {R"({"evidence_ids": null})", read_error<IlvoRecallArgs>, "invalid type: null"},
      {R"({"fields": null, "query": null})", read_error<IlvoRecallArgs>, ""},
      {R"({"goal": "g", "text_values": null})", read_error<delegate::Args>, "invalid type: null"},
      {R"({"goal": "g", "finish_when": null})", read_error<delegate::Args>, ""},
      {R"({"task": null})", read_error<BeginTaskArgs>, "expected value"},
      // Enumerations: exact names, or the one-key object form.
      {R"({"mode": {"semantic": null}})", read_error<IlvoObserveArgs>, ""},
      {R"({"mode": "Semantic"})", read_error<IlvoObserveArgs>,
       "unknown variant `Semantic`, expected one of `auto`, `semantic`, `hybrid`, `visual`"},
      {R"({"navigation": "Back"})", read_error<IlvoNavigateArgs>, "unknown variant `Back`"},
      {R"({"url": "u", "html_mode": "RAW"})", read_error<IlvoCaptureArgs>, "unknown variant `RAW`"},
      {R"({"task": "AUTO"})", read_error<BeginTaskArgs>, "unknown variant `AUTO`"},
      {R"({"task": {"diagnostics": null}})", read_error<BeginTaskArgs>, ""},
      {R"({"wait_for": {"query": "q"}, "action": {"name": "n", "action": "scroll"}})", read_error<IlvoWaitAndActArgs>,
       ""},
      // Numbers: floats take integers; counts take non-negative integers only.
      {R"({"observation_id": "o", "limit": 5.0})", read_error<IlvoFindArgs>, "expected u64"},
      {R"({"observation_id": "o", "limit": -1})", read_error<IlvoFindArgs>, "expected u64"},
      {R"({"observation_id": "", "limit": 0})", read_error<IlvoFindArgs>, ""},
      {R"({"url": "u", "max_chars": 600.5})", read_error<IlvoCaptureArgs>, "expected u64"},
      {R"({"timeout": 5})", read_error<IlvoReadArgs>, ""},
      // Keys: unknown, repeated, missing.
      {R"({"mode": "auto"})", read_error<IlvoReadArgs>, "unknown field `mode`"},
      {R"({"query": "q"})", read_error<IlvoFindArgs>, "missing field `observation_id`"},
      {R"({"wait_for": {}, "action": {"name": "n", "action": "click"}})", read_error<IlvoWaitAndActArgs>,
       "missing field `query`"},
      {R"({"wait_for": {"query": "q"}, "action": {"name": "n", "action": "click", "ref": "e1"}})",
       read_error<IlvoWaitAndActArgs>, "unknown field `ref`"},
      {R"({"goal": "g", "text_values": [{"field": "f", "text": "t", "x": 1}]})", read_error<delegate::Args>,
       "unknown field `x`"},
      // Finish conditions are closed per kind.
      {R"({"goal": "g", "finish_when": [{"kind": "url_equals", "url": "u", "text": "x"}]})", read_error<delegate::Args>,
       "unknown field `text`"},
      {R"({"finish_when": [{"kind": "text_present", "text": "Saved"}], "observation_id": "o", "actions": []})",
       read_error<IlvoActionArgs>, ""},
  };
  for (const auto& c : cases) {
    const std::string error = c.read(c.text);
    // The empty case needs its own comparison. Every string contains the empty string, so
    // error.find("") would give 0 and pass for an input that was refused.
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.text;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
}

// Both values are `a`, so nothing would be lost by keeping either. The refusal shows that the rule
// looks at the key and not at a conflict between values.
TEST(BrowserToolRecords, RefuseARepeatedKeyEvenWithEqualValues) {
  const auto read = kit::json::from_text<IlvoReadArgs>(R"({"url": "a", "url": "a"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `url`");
}

// Shows what a field holds when the input leaves it out: the enumerations take a fixed value, the
// optional fields are unset and the list is empty.
TEST(BrowserToolRecords, DefaultsOfAnEmptyRecord) {
  const auto page = kit::json::from_text<IlvoCurrentPageArgs>("{}");
  ASSERT_TRUE(page);
  // Comparing with a value-initialised record ties the reader's defaults to those of the struct,
  // so changing one without the other fails here.
  EXPECT_EQ(*page, IlvoCurrentPageArgs{});
  EXPECT_EQ(page->html_mode, IlvoHTMLMode::compact);
  const auto capture = kit::json::from_text<IlvoCaptureArgs>(R"(["https://a.example/"])");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->url, "https://a.example/");
  EXPECT_FALSE(capture->max_chars);
  EXPECT_EQ(capture->html_mode, IlvoHTMLMode::compact);
  const auto args = kit::json::from_text<delegate::Args>(R"({"goal": "g"})");
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->text_values.empty());
  EXPECT_FALSE(args->finish_when);
  // Nested records may be positional as well. In `["n", null, "type"]` the null holds the place of
  // an optional field, so that the third value lands on the action kind.
  const auto wait = kit::json::from_text<IlvoWaitAndActArgs>(R"({"wait_for": ["q"], "action": ["n", null, "type"]})");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->mode, IlvoObservationMode::auto_);
  EXPECT_EQ(wait->action.action, ObservationActionKind::type);
}

// parse_tool_arguments takes the text `null` in place of an argument object, provided the record
// can be read from nothing. IlvoObserveArgs can, so it yields its defaults. IlvoFindArgs needs
// observation_id, so the call fails.
TEST(BrowserToolRecords, NullTextReadsAsTheEmptyRecordOnlyWhenThatReads) {
  auto observe = parse_tool_arguments<IlvoObserveArgs>(" null\n");
  ASSERT_TRUE(observe);
  EXPECT_EQ(*observe, IlvoObserveArgs{});
  auto find = parse_tool_arguments<IlvoFindArgs>("null");
  ASSERT_FALSE(find);
  // rfind with a start position of 0 can match only at index 0, so this tests a prefix. The
  // problem reported is the null itself, not the missing observation_id that reading `{}` would
  // give.
  EXPECT_EQ(
      find.error().message.rfind("failed to parse tool arguments: invalid type: null, expected struct IlvoFindArgs", 0),
      0u)
      << find.error().message;
}

// ------------------------------------------------------------- action items

ObservationAction action(std::string_view json) { return *kit::json::from_text<ObservationAction>(json); }

// parse_action_item takes a scroll as a direction and a distance and returns it as wheel deltas.
// Down 600 gives delta_y -600, up 1 gives 1, left 10000 gives delta_x 10000 and right 5 gives -5,
// with 0 on the other axis. A ref or seconds beside them is carried over.
TEST(ActionItems, TranslateChatScrollsAndRefuseInOrder) {
  // want holds either a part of the expected error or the expected action, so a row cannot state
  // both. A plain string literal selects the error.
  struct Case {
    std::string_view item;
    std::variant<std::string_view, ObservationAction> want;
  };
  // Rows that break two rules fix the order: `{"action":"scroll"}` lacks both fields and reports
  // the distance, and `{"direction":"down"}` reports the scroll-only rule, not the missing action.
  // A native delta key is refused even when null, while a null direction or distance on a click
  // counts as absent.
  const Case cases[] = {
      {R"({"action":"scroll","direction":"down","distance":600})",
       action(R"({"action":"scroll","delta_x":0,"delta_y":-600})")},
      {R"({"action":"scroll","direction":"up","distance":1,"ref":"e3","seconds":2})",
       action(R"({"ref":"e3","action":"scroll","delta_x":0,"delta_y":1,"seconds":2})")},
      {R"({"action":"scroll","direction":"left","distance":10000})",
       action(R"({"action":"scroll","delta_x":10000,"delta_y":0})")},
      {R"({"action":"scroll","direction":"right","distance":5})",
       action(R"({"action":"scroll","delta_x":-5,"delta_y":0})")},
      {R"({"action":"scroll","direction":"down","distance":10001})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":0})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":-5})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":300.0})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":3e2})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":"300"})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"down","distance":18446744073709551616})",
       "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll"})", "Scroll distance must be 1–10000 CSS pixels"},
      {R"({"action":"scroll","direction":"Down","distance":300})", "Scroll direction must be down, up, left, or right"},
      {R"({"action":"scroll","direction":null,"distance":300})", "Scroll direction must be down, up, left, or right"},
      {R"({"action":"click","ref":"e1","direction":null,"distance":null})", action(R"({"ref":"e1","action":"click"})")},
      {R"({"action":"click","distance":100})", "Only scroll actions accept direction and distance"},
      {R"({"direction":"down"})", "Only scroll actions accept direction and distance"},
      {R"({"action":"click","delta_y":null})",
       "Chat scroll actions require direction and distance, not native wheel deltas"},
      {R"({"action":"scroll","delta_x":5,"direction":"down","distance":1})",
       "Chat scroll actions require direction and distance, not native wheel deltas"},
      {R"("click")", "Expected an action object"},
      {"7", "Expected an action object"},
      {R"([{"action":"click"}])", "Expected an action object"},
      {R"({"action":"click","text":"x","mouse_move":false})",
       action(R"({"action":"click","text":"x","mouse_move":false})")},
      {R"({"action":"drag"})", "unknown variant `drag`"},
      {R"({"ref":"e1"})", "missing field `action`"},
      {R"({"action":"click","selector":"#x"})", "unknown field `selector`"},
      {R"({"action":"wait","seconds":"2"})", "invalid type: string \"2\", expected f64"},
  };
  for (const auto& c : cases) {
    // The item has to read as a Value before parse_action_item can judge it. That holds even for
    // 18446744073709551616, one more than a 64-bit unsigned integer can hold, which then gets the
    // ordinary distance error. 300.0 and 3e2 equal 300 but are refused too, because the distance
    // must be written as an integer.
    const auto item = kit::json::from_text<kit::json::Value>(c.item);
    ASSERT_TRUE(item) << c.item;
    const auto got = parse_action_item(*item);
    if (const auto* want = std::get_if<ObservationAction>(&c.want)) {
      ASSERT_TRUE(got) << c.item << ": " << got.error();
      EXPECT_EQ(kit::json::to_text(*got), kit::json::to_text(*want)) << c.item;
    } else {
      // Stops the test here on an unexpected success, so that error() is not read from a result
      // that holds an action.
      ASSERT_FALSE(got) << c.item;
      EXPECT_NE(got.error().find(std::get<std::string_view>(c.want)), std::string::npos)
          << c.item << " gave: " << got.error();
    }
  }
}

TEST(ActionItems, TheFirstFailingItemEndsTheReadWithAPosition) {
  // The third item would fail differently; it is never looked at.
  const auto args = kit::json::from_text<IlvoActionArgs>(
      R"({"observation_id":"o1","actions":[{"action":"click","ref":"e1"},{"action":"click","distance":1},7]})");
  ASSERT_FALSE(args);
  // parse_action_item reports a bare text. Inside the read of a whole record that text becomes the
  // message of a JSON error, which also carries a position in the input.
  EXPECT_EQ(args.error().message, "Only scroll actions accept direction and distance");
  EXPECT_TRUE(args.error().has_position());

  auto ok = kit::json::from_text<IlvoActionArgs>(
      R"({"observation_id":"o1","actions":[{"action":"scroll","direction":"down","distance":600},{"action":"click","ref":"e2"}]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The size is asserted first because operator[] does not check its index.
  ASSERT_EQ(ok->actions.size(), 2u);
  // The scroll arrives already translated, so code that takes an IlvoActionArgs deals with wheel
  // deltas and not with direction and distance.
  EXPECT_EQ(ok->actions[0].delta_y, -600);
  EXPECT_EQ(ok->actions[1].ref, "e2");
  EXPECT_EQ(ok->mode, IlvoObservationMode::auto_);
}

// Pins the depth limit from both sides. Neither input is a valid record, so the error is what
// tells them apart: 128 levels hit the recursion limit, while 127 are read and the item is then
// refused for being an array.
TEST(ActionItems, NestingIsTheReadersLimit) {
  // depth must be at least 2, because depth - 2 becomes a string length. nested(127) writes 125
  // opening and 125 closing brackets, and 125 + 2 = 127.
  auto nested = [](int depth) {
    // The record itself and its actions array are two levels.
    return R"({"observation_id":"o","actions":[)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
  };
  auto deep = kit::json::from_text<IlvoActionArgs>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos) << deep.error().message;
  auto deepest_allowed = kit::json::from_text<IlvoActionArgs>(nested(127));
  ASSERT_FALSE(deepest_allowed);
  EXPECT_EQ(deepest_allowed.error().message, "Expected an action object");
}

// ------------------------------------------------------------- checks

TEST(ProfileRule, NeedsAUrlAndNoSession) {
  const std::string empty = "profile must not be empty.";
  const std::string combined =
      "profile requires a URL for a new Session and cannot be combined with session_id or a pinned Session.";
  struct Case {
    std::optional<std::string> profile;
    bool url;
    std::optional<std::string> session;
    std::string error;
  };
  // An absent profile passes even without a URL and with a session. A blank one is reported as
  // empty before URL and session count, as the row with the ideographic space U+3000, no URL and
  // session s1 shows; blank is therefore not limited to ASCII spaces. A session of "" still counts
  // as a session.
  const Case cases[] = {
      {std::nullopt, false, "s1", ""}, {"Work", true, std::nullopt, ""}, {"   ", true, std::nullopt, empty},
      {"\u3000", false, "s1", empty},  {"", true, std::nullopt, empty},  {"Work", false, std::nullopt, combined},
      {"Work", true, "s1", combined},  {"Work", true, "", combined},
  };
  for (const auto& c : cases) {
    const auto got = task::validate_profile_selection(c.profile, c.url, c.session);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.profile.value_or("<none>");
    } else {
      ASSERT_FALSE(got) << c.profile.value_or("<none>");
      EXPECT_EQ(got.error().kind(), IlvoToolError::Kind::action_arguments);
      // payload() is the bare message. to_string() puts a code in front of it, as the wait-and-act
      // test below expects.
      EXPECT_EQ(got.error().payload(), c.error);
    }
  }
}

// Gives the later checks a record they may refuse, which works because the reader leaves lengths
// and ranges alone. json itself must be readable as the record. gtest's ASSERT macros return
// without a value, so they cannot be used in a function like this one.
IlvoWaitAndActArgs wait_args(std::string_view json) {
  auto a = kit::json::from_text<IlvoWaitAndActArgs>(json);
  EXPECT_TRUE(a) << json;
  return *a;
}

// validate_wait_and_act_args reports the first rule that fails. An empty query wins over a bad
// name, kind and poll_interval, and a negative wait wins over the unsupported kind `wait`.
TEST(WaitAndActChecks, FirstBrokenRuleInOrder) {
  // The lengths sit at the limits. A query of 1024 characters passes and 1025 fail, yet 1024 with
  // two spaces on either side pass, so the length is taken after trimming. A name of 513 is one
  // over its limit of 512.
  const std::string q1024(1024, 'q');
  const std::string n513(513, 'n');
  struct Case {
    std::string json;
    std::string error;  // "" passes
  };
  // The bounds are inclusive except for the lower end of timeout: 60 passes and 60.5 fails, and
  // poll_interval accepts both 0.1 and 2. A wait of -0.0 passes because negative zero compares
  // equal to zero.
  const Case cases[] = {
      {R"({"wait_for":{"query":"   "},"action":{"name":"n","action":"click"}})",
       "wait_for.query must contain from 1 to 1024 characters."},
      {R"({"wait_for":{"query":"  )" + q1024 + R"(  "},"action":{"name":"n","action":"click"}})", ""},
      {R"({"wait_for":{"query":")" + q1024 + R"(q"},"action":{"name":"n","action":"click"}})",
       "wait_for.query must contain from 1 to 1024 characters."},
      {R"({"wait_for":{"query":"q"},"action":{"name":")" + n513 + R"(","action":"click"}})",
       "action.name must contain from 1 to 512 characters."},
      {R"({"wait_for":{"query":"q","role":" "},"action":{"name":"n","action":"click"}})",
       "wait_for.role must contain from 1 to 128 characters."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","role":"","action":"click"}})",
       "action.role must contain from 1 to 128 characters."},
      // The query rule wins over every later one.
      {R"({"wait_for":{"query":""},"action":{"name":"","action":"scroll"},"poll_interval":9})",
       "wait_for.query must contain from 1 to 1024 characters."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"timeout":60.5})",
       "timeout must be greater than 0 and at most 60 seconds."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"timeout":60})", ""},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"poll_interval":0.05})",
       "poll_interval must be from 0.1 to 2 seconds."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"poll_interval":2.01})",
       "poll_interval must be from 0.1 to 2 seconds."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"poll_interval":0.1})", ""},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"poll_interval":2})", ""},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"wait":-1})", "wait must be 0 or greater."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"wait":-0.0})", ""},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"wait"},"wait":-1})", "wait must be 0 or greater."},
      {R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"wait"}})",
       "ilvo_wait_and_act supports click, type, clear, press, select, or hover."},
  };
  for (const auto& c : cases) {
    const auto got = validate_wait_and_act_args(wait_args(c.json));
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a result that passed.
      EXPECT_TRUE(got) << c.json << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().to_string(), "WAIT_TARGET_INVALID: " + c.error) << c.json;
    }
  }
}

// wait_and_act_observation_action judges the kind before its fields: a scroll with text gets the
// list of supported kinds, not a complaint about the text.
TEST(WaitAndActChecks, EachKindTakesOnlyWhatItUses) {
  const std::string type = "A type action requires only non-empty text.";
  const std::string press = "A press action requires only a supported key.";
  const std::string select = "A select action requires only a value.";
  const std::string click = "Click, clear, and hover actions cannot include text, key, or value.";
  const std::string kinds = "ilvo_wait_and_act supports click, type, clear, press, select, or hover.";
  struct Case {
    std::string_view action;
    std::string error;
  };
  // Mostly presence counts, not content. `scroll: false` on a select is refused, and select
  // accepts an empty value. A type action is stricter: empty text is refused, though a single
  // space passes. `NotAKey` passes, so key names are not checked at this step. When a clear has
  // both mouse_move and scroll, mouse_move is reported.
  const Case cases[] = {
      {R"({"name":"n","action":"type","text":"hi"})", ""},
      {R"({"name":"n","action":"type","text":""})", type},
      {R"({"name":"n","action":"type","text":" "})", ""},
      {R"({"name":"n","action":"type"})", type},
      {R"({"name":"n","action":"type","text":"hi","key":"Enter"})", type},
      {R"({"name":"n","action":"press","key":"NotAKey"})", ""},
      {R"({"name":"n","action":"press","key":"Enter","value":"v"})", press},
      {R"({"name":"n","action":"press"})", press},
      {R"({"name":"n","action":"select","value":""})", ""},
      {R"({"name":"n","action":"select","value":"v","text":"t"})", select},
      {R"({"name":"n","action":"select"})", select},
      {R"({"name":"n","action":"click","text":"t"})", click},
      {R"({"name":"n","action":"clear","value":"v"})", click},
      {R"({"name":"n","action":"hover","key":"Tab"})", click},
      {R"({"name":"n","action":"click","mouse_move":false,"scroll":true})", ""},
      {R"({"name":"n","action":"hover","scroll":false})", ""},
      {R"({"name":"n","action":"hover","mouse_move":true})", "Only click accepts mouse_move."},
      {R"({"name":"n","action":"select","value":"v","scroll":false})", "Only click and hover accept scroll."},
      {R"({"name":"n","action":"clear","scroll":true,"mouse_move":true})", "Only click accepts mouse_move."},
      {R"({"name":"n","action":"scroll"})", kinds},
      {R"({"name":"n","action":"scroll","text":"x"})", kinds},
      {R"({"name":"n","action":"wait","key":"Enter"})", kinds},
  };
  for (const auto& c : cases) {
    const auto a = kit::json::from_text<IlvoWaitAndActAction>(c.action);
    ASSERT_TRUE(a) << c.action;
    // The ref comes from the caller because the argument record has no such field; the reader
    // refuses `ref` as unknown.
    const auto got = wait_and_act_observation_action(*a, "e7");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.action << ": " << got.error().to_string();
      EXPECT_EQ(got->ref, "e7");
      EXPECT_EQ(got->action, a->action);
      EXPECT_EQ(got->text, a->text);
      EXPECT_EQ(got->key, a->key);
      EXPECT_EQ(got->value, a->value);
      EXPECT_EQ(got->mouse_move, a->mouse_move);
      EXPECT_EQ(got->scroll, a->scroll);
      // The eight fields of the action record include no deltas and no seconds, so these must stay
      // unset in the result.
      EXPECT_FALSE(got->delta_x || got->delta_y || got->seconds);
    } else {
      ASSERT_FALSE(got) << c.action;
      EXPECT_EQ(got.error().kind(), IlvoToolError::Kind::wait_target);
      EXPECT_EQ(got.error().payload(), c.error) << c.action;
    }
  }
}

// An unset status drops its key instead of writing null. Once set, it appears between url and
// html, so the order of the keys is checked along with their presence.
TEST(CaptureOutput, LeavesOutAnAbsentStatus) {
  // The values are given by position. std::nullopt is the fifth and stands for target_http_status.
  IlvoCaptureOutput out{"r", -1, "s", "u", std::nullopt, "<p>", true, "raw", false};
  EXPECT_EQ(kit::json::to_text(out),
            R"({"request_id":"r","exit_code":-1,"session_id":"s","url":"u","html":"<p>","html_truncated":true,)"
            R"("html_mode":"raw","query_matched":false})");
  out.target_http_status = 200;
  EXPECT_EQ(kit::json::to_text(out),
            R"({"request_id":"r","exit_code":-1,"session_id":"s","url":"u","target_http_status":200,"html":"<p>",)"
            R"("html_truncated":true,"html_mode":"raw","query_matched":false})");
}

}  // namespace
}  // namespace ilvo::host
