/*
 * These tests feed JSON values to validate_profile_setup and compare the rendered result with an
 * exact string, either "ok: ..." or the error message. The rule table starts each row from the
 * same valid setup and applies one change, so a row's expected text shows which rule caught it.
 * Further tests cover values that cannot be decoded, the key order of the normalised form, and the
 * byte limit. The last of these runs /usr/bin/python3 to produce its input, so it needs that
 * interpreter on the machine.
 */
#include "ilvo/models/agent/profile_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/json/json.h"
#include "outcome.h"
#include "test_support/run_process.h"

namespace ilvo::models::agent {
namespace {

using ilvo::models::testing::outcome;
using kit::json::Object;
using kit::json::Value;

// The result is dereferenced without a check, so the text passed here must be well-formed JSON.
Value json(std::string_view text) { return *kit::json::from_text<Value>(text); }

// A valid setup with one text input `city` and one action.
Value base_setup() {
  // The rule table relies on this content: `city` is the one existing key, so adding it again
  // makes a duplicate, and adding twenty more inputs makes 21. The prompt uses the placeholder
  // twice, so a repeated placeholder counts as valid.
  return json(R"({"version":1,"title":"Trip","description":"Plan a trip","sourceUrl":null,
    "inputs":[{"key":"city","label":"City","kind":"text","defaultValue":"Oslo"}],
    "checklist":["Pack"],
    "actions":[{"name":"Go","prompts":["Visit {{city}} and {{city}}"],"startingUrl":null,"schedule":null,
                "stopOnError":false}]})");
}

// Walks down from v and returns a reference into it, so assigning to the result changes v itself.
// In an array the key is read as a decimal index, as "0" in {"actions", "0"}; in an object it is
// looked up by name. Each key must already exist, because the pointer from the lookup is followed
// unchecked.
Value& at(Value& v, std::initializer_list<std::string_view> path) {
  Value* cur = &v;
  for (auto key : path) {
    if (cur->is_array())
      cur = &cur->as_array().at(std::stoul(std::string(key)));
    else
      cur = cur->as_object().find(key);
  }
  return *cur;
}

// Reduces a result to one comparable string: "ok: setup" for a normalised value, "ok: none" for
// success without one, otherwise the error text.
std::string check(const Value& v) {
  return outcome(validate_profile_setup(&v),
                 [](const std::optional<Value>& s) { return s ? std::string("setup") : std::string("none"); });
}

// Many rules share each of these messages, so a row that expects one proves which group of rules
// refused the setup, not which field. The row's name carries that detail.
constexpr std::string_view metadata = "Capture: Invalid Profile setup metadata, version, or limits";
constexpr std::string_view input_rule = "Capture: Invalid or duplicate Profile setup input";
constexpr std::string_view action_rule = "Capture: Invalid Profile Action template";
constexpr std::string_view schedule_rule = "Capture: Invalid Profile Action schedule";

Value repeated(const Value& item, std::size_t n) {
  kit::json::Array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(item);
  return Value(std::move(a));
}

TEST(AgentProfileSetup, AbsentAndNull) {
  // Two forms of absence must both succeed with no setup: a JSON null here, and a null pointer
  // below. The helper passes the address of its argument, so the pointer form has to call the
  // validator directly.
  const Value null;
  EXPECT_EQ(check(null), "ok: none");
  EXPECT_EQ(outcome(validate_profile_setup(nullptr), [](const auto& s) { return std::string(s ? "setup" : "none"); }),
            "ok: none");
  EXPECT_EQ(check(base_setup()), "ok: setup");
}

TEST(AgentProfileSetup, Rules) {
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string_view expected;
  };
  // The label is fixed at a valid "L", so a refused input can only be due to its key, kind or
  // default value.
  auto input = [](std::string key, std::string kind, std::string value) {
    return Value(Object{{"key", key}, {"label", "L"}, {"kind", kind}, {"defaultValue", value}});
  };
  auto set_input = [&](std::string key, std::string kind, std::string value) {
    // Captures by copy because the closure runs later, in the loop, when the parameters of
    // set_input are gone. The input is appended after `city`, which stays in place.
    return [=](Value& v) { at(v, {"inputs"}).as_array().push_back(input(key, kind, value)); };
  };
  auto set = [](std::initializer_list<std::string_view> path, Value value) {
    // The keys are copied into a vector because the array behind an initializer_list ends with the
    // calling expression, while the closure is used later. The string_views themselves stay valid
    // since they point at literals.
    std::vector<std::string_view> keys(path);
    return [keys, value](Value& v) {
      Value* cur = &v;
      // Stops at the parent of the last key. The last step is done apart so that an object member
      // can be added as well as replaced; an array element must already exist, or at() throws.
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) cur = &at(*cur, {keys[i]});
      if (cur->is_array())
        cur->as_array().at(std::stoul(std::string(keys.back()))) = value;
      else
        cur->as_object().insert_or_assign(std::string(keys.back()), value);
    };
  };
  auto schedule = [&](std::string text) { return set({"actions", "0", "schedule"}, json(text)); };
  auto prompt = [&](std::string text) { return set({"actions", "0", "prompts", "0"}, Value(text)); };
  // Limits are pinned from the side where they matter: a title of 120 characters passes and 121
  // fails, and lists of 21 are refused. Where a row changes one thing, the rest of the setup stays
  // valid, so no other rule can produce the expected message.
  const Case cases[] = {
      {"version 2", set({"version"}, Value(2)), metadata},
      {"title 120", set({"title"}, Value(std::string(120, 't'))), "ok: setup"},
      {"title 121", set({"title"}, Value(std::string(121, 't'))), metadata},
      {"blank description", set({"description"}, Value("   ")), metadata},
      {"21 inputs",
       [&](Value& v) {
         // Twenty inputs k0 to k19 join `city` to make 21. Their keys are distinct and their
         // values valid, which leaves the count as the only fault.
         for (int i = 0; i < 20; ++i)
           at(v, {"inputs"}).as_array().push_back(input("k" + std::to_string(i), "text", "x"));
       },
       metadata},
      {"21 checklist items", set({"checklist"}, repeated(Value("step"), 21)), metadata},
      {"0 actions", set({"actions"}, Value(kit::json::Array{})), metadata},
      {"21 actions",
       [&](Value& v) {
         // The copies are complete before the assignment replaces the array that holds the
         // original action, so the reference passed in is still valid while it is read.
         at(v, {"actions"}) = repeated(at(v, {"actions", "0"}), 21);
       },
       metadata},
      {"checklist item 2001", set({"checklist", "0"}, Value(std::string(2001, 'c'))), metadata},
      {"source with user", set({"sourceUrl"}, Value("https://me@example.com/")), metadata},
      {"source with space", set({"sourceUrl"}, Value("https://example.com/a b")), metadata},
      {"source ftp", set({"sourceUrl"}, Value("ftp://example.com/")), metadata},
      {"source relative", set({"sourceUrl"}, Value("/setup")), metadata},
      {"source http", set({"sourceUrl"}, Value("http://example.com/")), "ok: setup"},
      {"start with password", set({"actions", "0", "startingUrl"}, Value("https://:pw@example.com/")), action_rule},
      {"start http", set({"actions", "0", "startingUrl"}, Value("http://example.com/")), "ok: setup"},
      {"key with hyphen", set_input("a-b", "text", "x"), input_rule},
      {"empty key", set_input("", "text", "x"), input_rule},
      {"key of 65", set_input(std::string(65, 'k'), "text", "x"), input_rule},
      {"key twice", set_input("city", "text", "x"), input_rule},
      {"key in other case", set_input("City", "text", "x"), "ok: setup"},
      {"blank text default", set_input("n", "text", " "), input_rule},
      {"number abc", set_input("n", "number", "abc"), input_rule},
      {"number inf", set_input("n", "number", "inf"), input_rule},
      {"number NaN", set_input("n", "number", "NaN"), input_rule},
      {"number 1e400", set_input("n", "number", "1e400"), input_rule},
      {"number leading space", set_input("n", "number", " 7"), input_rule},
      {"number -0.5", set_input("n", "number", "-0.5"), "ok: setup"},
      {"number 1e3", set_input("n", "number", "1e3"), "ok: setup"},
      {"number 7", set_input("n", "number", "7"), "ok: setup"},
      {"name with tab", set({"actions", "0", "name"}, Value("G\to")), action_rule},
      {"name of 81", set({"actions", "0", "name"}, Value(std::string(81, 'n'))), action_rule},
      {"no prompts", set({"actions", "0", "prompts"}, Value(kit::json::Array{})), action_rule},
      {"blank prompt", prompt("  "), action_rule},
      {"weekdays empty", schedule(R"({"weekdays":[],"hour":1,"minute":1})"), schedule_rule},
      {"weekday 0", schedule(R"({"weekdays":[0],"hour":1,"minute":1})"), schedule_rule},
      {"weekday 8", schedule(R"({"weekdays":[8],"hour":1,"minute":1})"), schedule_rule},
      {"weekday twice", schedule(R"({"weekdays":[2,2],"hour":1,"minute":1})"), schedule_rule},
      {"eight weekdays", schedule(R"({"weekdays":[1,2,3,4,5,6,7,1],"hour":1,"minute":1})"), schedule_rule},
      {"hour 24", schedule(R"({"weekdays":[1],"hour":24,"minute":1})"), schedule_rule},
      {"minute 60", schedule(R"({"weekdays":[1],"hour":1,"minute":60})"), schedule_rule},
      {"full week", schedule(R"({"weekdays":[7,6,5,4,3,2,1],"hour":0,"minute":59})"), "ok: setup"},
      {"spaced placeholder", prompt("Go to {{ city }}"), "Capture: Unknown Profile input placeholder:  city "},
      {"unclosed placeholder", prompt("Go to {{city"), "Capture: Unclosed Profile input placeholder"},
      {"lone closing braces", prompt("Go }} {{city}}"), "ok: setup"},
      {"schedule before placeholder",
       [&](Value& v) {
         // Both the weekday 9 and the unknown placeholder `town` are wrong here, so the expected
         // message pins that the schedule is checked before the placeholders.
         schedule(R"({"weekdays":[9],"hour":1,"minute":1})")(v);
         prompt("{{town}}")(v);
       },
       schedule_rule},
      {"input before action",
       [&](Value& v) {
         // The added input has an empty key and the action an empty name; the input message must
         // win, which pins inputs before actions.
         set_input("", "text", "x")(v);
         set({"actions", "0", "name"}, Value(""))(v);
       },
       input_rule},
  };
  for (const auto& c : cases) {
    // A fresh setup for each row keeps one row's change from reaching the next.
    Value v = base_setup();
    c.change(v);
    EXPECT_EQ(check(v), c.expected) << c.name;
  }
}

TEST(AgentProfileSetup, DecodingFailuresCarryTheReaderText) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The rows with an empty action list would also break the rule against 0 actions. That they get
  // the decoding message instead shows that decoding comes before the content rules.
  const Case cases[] = {
      {"extra key", R"({"version":1,"title":"t","description":"d","inputs":[],"checklist":[],"actions":[],"x":1})"},
      {"kind", R"({"version":1,"title":"t","description":"d","inputs":[{"key":"k","label":"l","kind":"date",
        "defaultValue":"x"}],"checklist":[],"actions":[]})"},
      {"hour 1.5", R"({"version":1,"title":"t","description":"d","inputs":[],"checklist":[],"actions":[{"name":"n",
        "prompts":["p"],"schedule":{"weekdays":[1],"hour":1.5,"minute":0},"stopOnError":true}]})"},
      {"missing key", R"({"version":1,"title":"t","description":"d","inputs":[],"checklist":[]})"},
  };
  for (const auto& c : cases) {
    const Value v = json(c.text);
    const auto got = check(v);
    // Only the prefix is compared, since the rest is the reader's own wording; the next check
    // requires that some such text follows it.
    EXPECT_TRUE(got.starts_with("Capture: Invalid Profile setup: ")) << c.name << ": " << got;
    EXPECT_GT(got.size(), std::string_view("Capture: Invalid Profile setup: ").size()) << c.name;
  }
}

TEST(AgentProfileSetup, NormalisedFormListsEveryKeyInOrder) {
  // The keys are given out of order, and sourceUrl, startingUrl and schedule are left out. The
  // output must restore the order and write the three missing keys as null.
  const Value v = json(R"({"actions":[{"stopOnError":true,"prompts":["p"],"name":"n"}],"checklist":[],
    "inputs":[{"defaultValue":"2","kind":"number","label":"l","key":"k"}],"description":"d","title":"t","version":1})");
  auto normal = validate_profile_setup(&v);
  // Two levels are tested: the call succeeded, and it returned a setup rather than none.
  ASSERT_TRUE(normal && *normal);
  EXPECT_EQ(kit::json::to_compact(**normal),
            R"({"version":1,"title":"t","description":"d","sourceUrl":null,)"
            R"("inputs":[{"key":"k","label":"l","kind":"number","defaultValue":"2"}],"checklist":[],)"
            R"("actions":[{"name":"n","prompts":["p"],"startingUrl":null,"schedule":null,"stopOnError":true}]})");
}

// The size rule counts the bytes of the compact JSON text as Python's json
// module writes it (separators without spaces, non-ASCII kept); it is
// checked before anything else.
TEST(AgentSetupOracle, SizeLimitMatchesPythonCompactJson) {
  // The padding is worked out in bytes: "ü" takes two in UTF-8, and one "x" fills an odd
  // remainder. With an empty pad the text has 93 bytes, so 512,000 needs 255,953 "ü" and one "x",
  // while 512,001 needs 255,954 "ü" and none. Counting characters instead of bytes would put both
  // far below the limit.
  const std::string script = R"py(
import json, sys
setup = {"version": 1, "title": "é", "description": "d", "inputs": [], "checklist": [], "actions": [],
         "pad": ""}
base = len(json.dumps(setup, separators=(",", ":"), ensure_ascii=False).encode())
for total in (512000, 512001):
    setup["pad"] = "ü" * ((total - base) // 2) + "x" * ((total - base) % 2)
    text = json.dumps(setup, separators=(",", ":"), ensure_ascii=False)
    assert len(text.encode()) == total
    print(text)
)py";
  auto out = test_support::run_process({"/usr/bin/python3", "-c", script});
  // A failed assert in the script makes Python exit with a non-zero status, so a wrongly sized
  // text stops the test here.
  ASSERT_EQ(out.status, 0) << out.err;
  // JSON escapes line breaks inside strings, so the first newline can only be the one print adds
  // after the first text. The second text keeps its trailing newline, which is plain whitespace to
  // a JSON reader.
  const auto newline = out.out.find('\n');
  const Value exact = json(out.out.substr(0, newline));
  const Value over = json(out.out.substr(newline + 1));
  // Confirms that writing the value again gives the same length Python counted; without this the
  // two limit checks below could be off by some bytes unnoticed.
  EXPECT_EQ(kit::json::to_compact(exact).size(), 512000u);
  // Both have an unknown key and no action; only the size decides which message comes first.
  EXPECT_TRUE(check(exact).starts_with("Capture: Invalid Profile setup: ")) << check(exact);
  EXPECT_EQ(check(over), "Capture: Profile setup exceeds 512,000 bytes");
}

}  // namespace
}  // namespace ilvo::models::agent
