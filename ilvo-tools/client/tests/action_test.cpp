/*
 * Checks how the client's actions, observation actions, action kinds and navigations are written
 * as JSON and read back. Most tests are tables: a row's text goes through read_value, and the
 * outcome is compared as one string, either "ok: " with the value written out again or the exact
 * error message. A row that succeeds therefore covers reading and writing together. The few
 * read_text checks also pin the line and column of an error. The rows are independent of one
 * another, so their order carries no state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ilvo/client/action.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_value;

// Written as null wherever it is used below, since JSON has no number for infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The message lists the tags in this fixed order, so adding or reordering an action changes the
// expected text here.
constexpr std::string_view kActionTags =
    "one of `click`, `wait-for`, `type`, `clear`, `press`, `select`, `click-link`, `wait`";

TEST(Action, WrittenTagFirstWithoutAbsentFields) {
  // Empty braces leave an optional field absent, and its key is not written; a present false is.
  // An infinite timeout is present too, so its key stays, with null as the value. Whole numbers in
  // floating-point fields keep a decimal, so 2 is written as 2.0.
  const std::pair<Action, std::string_view> cases[] = {
      {ClickAction{"#q", {}, {}}, R"({"action":"click","selector":"#q"})"},
      {ClickAction{"#q", false, true}, R"({"action":"click","selector":"#q","mouse_move":false,"scroll":true})"},
      {WaitForAction{"s", {}, false}, R"({"action":"wait-for","selector":"s","strict":false})"},
      {WaitForAction{"s", kInf, {}}, R"({"action":"wait-for","selector":"s","timeout":null})"},
      {TypeAction{"#q", "héllo\n"}, R"({"action":"type","selector":"#q","text":"héllo\n"})"},
      {ClearAction{"#q"}, R"({"action":"clear","selector":"#q"})"},
      {PressAction{"#q", "Enter"}, R"({"action":"press","selector":"#q","key":"Enter"})"},
      {SelectAction{"#q", "v"}, R"({"action":"select","selector":"#q","value":"v"})"},
      {ClickLinkAction{"Pricing", {LinkMatchKind::fuzzy_link, 0.8}, {}, {}},
       R"({"action":"click-link","link":"Pricing","match":{"type":"fuzzy-link","threshold":0.8}})"},
      {WaitAction{2}, R"({"action":"wait","seconds":2.0})"},
      {WaitAction{std::numeric_limits<double>::quiet_NaN()}, R"({"action":"wait","seconds":null})"},
  };
  for (const auto& [action, want] : cases) {
    // There are two ways to the same text, written directly or built as a value first. Both must
    // agree to the byte, key order included.
    EXPECT_EQ(kit::json::to_text(action), want);
    EXPECT_EQ(kit::json::to_compact(kit::json::to_value(action)), want);
  }
  EXPECT_EQ(kit::json::to_text(std::vector<Action>{ClearAction{"a"}, WaitAction{0.5}}),
            R"([{"action":"clear","selector":"a"},{"action":"wait","seconds":0.5}])");
}

TEST(Action, ReadFromAValue) {
  const std::string unknown_tag = "unknown variant `Click`, expected " + std::string(kActionTags);
  // The tag may stand anywhere in the object, and null for an optional field counts as absent, so
  // mouse_move disappears from the first result. Required fields refuse null, and tags must match
  // exactly, in case and in hyphens.
  const Case cases[] = {
      {R"({"selector":"#q","action":"click","mouse_move":null})", R"(ok: {"action":"click","selector":"#q"})"},
      {R"({"action":"wait","seconds":2})", R"(ok: {"action":"wait","seconds":2.0})"},
      // Keys the variant does not know are ignored, other variants' included.
      {R"({"action":"clear","selector":"#q","note":1,"text":"x"})", R"(ok: {"action":"clear","selector":"#q"})"},
      // What a non-finite float was written as does not read back as a required number.
      {R"({"action":"wait","seconds":null})", "invalid type: null, expected f64"},
      {R"({"action":"wait-for","selector":"s","timeout":null})", R"(ok: {"action":"wait-for","selector":"s"})"},
      {R"({"action":"Click","selector":"#q"})", unknown_tag},
      {R"({"action":"wait_for","selector":"#q"})", "unknown variant `wait_for`, expected " + std::string(kActionTags)},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"selector":"#q"})", "missing field `action`"},
      {R"({"action":"type","selector":"#q"})", "missing field `text`"},
      {R"({"action":"type","selector":"#q","text":null})", "invalid type: null, expected a string"},
      {R"({"action":"click","selector":"#q","scroll":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("click")", "invalid type: string \"click\", expected internally tagged enum Action"},
      {R"({"action":"click-link","link":"L","match":{"type":"fuzzy","threshold":0.8}})",
       "unknown variant `fuzzy`, expected `fuzzy-link`"},
      {R"({"action":"click-link","link":"L","match":{"threshold":0.8,"x":1}})", "missing field `type`"},
      {R"({"action":"click-link","link":"L","match":"fuzzy-link"})",
       "invalid type: string \"fuzzy-link\", expected struct FuzzyLinkMatch"},
      {R"({"action":"click-link","link":"L","match":{"type":5,"threshold":1}})",
       "invalid type: integer `5`, expected string or map"},
  };
  // The row's text is printed on a failure, which tells which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(read_value<Action>(c.text), c.want) << c.text;
}

TEST(Action, ArrayForms) {
  // In an array the tag comes first and the fields follow in order. Lengths in the messages leave
  // the tag out: ["press","#q"] has length 1 where 2 are needed, and a fourth item makes it 3. The
  // match array is a plain struct, so there "fuzzy-link" counts as one of its 2 elements.
  const Case cases[] = {
      {R"(["press","#q","Enter"])", R"(ok: {"action":"press","selector":"#q","key":"Enter"})"},
      // Trailing optional fields may be left off; required ones may not.
      {R"(["click","#q"])", R"(ok: {"action":"click","selector":"#q"})"},
      {R"(["wait-for","s",null,true])", R"(ok: {"action":"wait-for","selector":"s","strict":true})"},
      {R"(["press","#q"])", "invalid length 1, expected struct variant Action::Press with 2 elements"},
      {R"(["click"])", "invalid length 0, expected struct variant Action::Click with 3 elements"},
      {R"(["clear"])", "invalid length 0, expected struct variant Action::Clear with 1 element"},
      {R"(["wait"])", "invalid length 0, expected struct variant Action::Wait with 1 element"},
      {R"(["click-link","L"])", "invalid length 1, expected struct variant Action::ClickLink with 4 elements"},
      {R"(["press","#q","Enter","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["click","#q",true,false,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["click-link","L",["fuzzy-link",0.5]])",
       R"(ok: {"action":"click-link","link":"L","match":{"type":"fuzzy-link","threshold":0.5}})"},
      {R"(["click-link","L",["fuzzy-link"]])", "invalid length 1, expected struct FuzzyLinkMatch with 2 elements"},
      {"[]", "missing field `action`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<Action>(c.text), c.want) << c.text;

  // In a list the first refused element ends the read.
  EXPECT_EQ(read_value<std::vector<Action>>(R"([{"action":"press","selector":"#q","key":"k"},["press","#q"],{"x":1}])"),
            "invalid length 1, expected struct variant Action::Press with 2 elements");
  // Column 49 is the closing bracket of the outer list; the inner array, with one number too many,
  // closes at column 48.
  EXPECT_EQ(test::read_text<std::vector<Action>>(R"([{"action":"clear","selector":"#q"},["wait",1,2]])"),
            "invalid length 2, expected 1 element in sequence at line 1 column 49");
}

TEST(ObservationAction, ReadAndWritten) {
  // Unlike Action, this type refuses a key it does not know, and the message names the ten keys in
  // the order in which they are written.
  const std::string every_key =
      "one of `ref`, `action`, `text`, `key`, `value`, `mouse_move`, `scroll`, `delta_x`, `delta_y`, `seconds`";
  // Keys are written in the struct's order, so ref comes before action whatever the input order.
  // The deltas are 32-bit: 2147483647 and -2147483648 pass, while 2147483648 and 1.5 are refused.
  // The array form needs all ten places, with null for an absent field; nine or eleven fail.
  const Case cases[] = {
      {R"({"action":"wait"})", R"(ok: {"action":"wait"})"},
      {R"({"action":"type","text":"hi","ref":"e1","key":null})", R"(ok: {"ref":"e1","action":"type","text":"hi"})"},
      {R"({"ref":"e3"})", "missing field `action`"},
      {R"({"ref":"e3","action":"click","note":1})", "unknown field `note`, expected " + every_key},
      {R"({"action":"scroll","delta_x":2147483647,"delta_y":-2147483648,"seconds":2})",
       R"(ok: {"action":"scroll","delta_x":2147483647,"delta_y":-2147483648,"seconds":2.0})"},
      {R"({"action":"scroll","delta_y":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"action":"scroll","delta_y":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"ref":"a","action":"click","mouse_move":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["e1","click",null,null,null,null,null,null,null,null])", R"(ok: {"ref":"e1","action":"click"})"},
      {R"([null,"wait",null,null,null,true,false,1,-2,0.5])",
       R"(ok: {"action":"wait","mouse_move":true,"scroll":false,"delta_x":1,"delta_y":-2,"seconds":0.5})"},
      {R"(["e1","click",null,null,null,null,null,null,null])",
       "invalid length 9, expected struct ObservationAction with 10 elements"},
      {R"(["e1","click",null,null,null,null,null,null,null,null,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"("click")", "invalid type: string \"click\", expected struct ObservationAction"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<ObservationAction>(c.text), c.want) << c.text;
  // The same eleven elements fail differently when read straight from text: the reader stops after
  // the tenth and finds column 55, the extra 1, where the array should close.
  EXPECT_EQ(test::read_text<ObservationAction>(R"(["e1","click",null,null,null,null,null,null,null,null,1])"),
            "trailing characters at line 1 column 55");

  ObservationAction scroll;
  scroll.action = ObservationActionKind::scroll;
  scroll.delta_y = -120;
  // A non-finite number in a present field is written as null, so the seconds key stays, while the
  // fields never set here leave no key.
  scroll.seconds = -kInf;
  EXPECT_EQ(kit::json::to_text(scroll), R"({"action":"scroll","delta_y":-120,"seconds":null})");
}

TEST(ObservationAction, KindsAndNavigationsAreExactNames) {
  // This is not the list of Action tags: hover and scroll appear here, click-link and wait-for do
  // not.
  const std::string kinds = "one of `click`, `type`, `clear`, `press`, `select`, `hover`, `scroll`, `wait`";
  // A name may be given as a string or as the single key of an object holding null. A second key
  // is refused even when both names are valid.
  const Case kind_cases[] = {
      {R"("type")", R"(ok: "type")"},
      {R"("scroll")", R"(ok: "scroll")"},
      {R"({"hover":null})", R"(ok: "hover")"},
      {R"("Scroll")", "unknown variant `Scroll`, expected " + kinds},
      {R"("")", "unknown variant ``, expected " + kinds},
      {R"({"hover":null,"wait":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : kind_cases) EXPECT_EQ(read_value<ObservationActionKind>(c.text), c.want) << c.text;

  // The same two forms hold for navigations, and case counts here too: "URL" is not "url".
  const Case navigation_cases[] = {
      {R"("reload")", R"(ok: "reload")"},
      {R"({"back":null})", R"(ok: "back")"},
      {R"("URL")", "unknown variant `URL`, expected one of `url`, `back`, `forward`, `reload`"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : navigation_cases) EXPECT_EQ(read_value<ObservationNavigation>(c.text), c.want) << c.text;
  // Forward is not among the names read above, so its spelling is pinned by writing it.
  EXPECT_EQ(kit::json::to_text(ObservationNavigation::forward), R"("forward")");
}

}  // namespace
}  // namespace ilvo::client
