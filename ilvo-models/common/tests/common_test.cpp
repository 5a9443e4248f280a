/*
 * Checks the common helpers: error texts, identifiers, environment settings, JSON fields, name
 * tokens and start-up spans. Most cases turn a Result into one string through outcome, so a table
 * can hold successes and failures side by side and compare kind and text at once. The environment
 * rules are mainly tested through the overloads that take a raw value; one test sets real
 * variables to follow the folder lookup. The span test captures its lines through a sink instead
 * of standard error.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "ilvo/models/clock.h"
#include "ilvo/models/environment.h"
#include "ilvo/models/error.h"
#include "ilvo/models/identifiers.h"
#include "ilvo/models/json_fields.h"
#include "ilvo/models/startup_span.h"
#include "kit/json/json.h"
#include "test_support/scoped_env.h"

namespace ilvo::models {
namespace {

// "Usage: text", "Capture: text", "ok: value": the kind and text of an outcome.
template <class T>
std::string outcome(const Result<T>& r) {
  // A void result has no value to print and a path is printed through its string form, hence the
  // compile-time branches.
  if (r) {
    if constexpr (std::is_void_v<T>)
      return "ok";
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
      return "ok: " + r->string();
    else
      return "ok: " + fmt::to_string(*r);
  }
  // Every kind other than Usage is labelled Capture here, so this helper can't tell a Fatal or Io
  // error from a Capture one.
  const char* kind = r.error().template get_if<Error::Usage>() ? "Usage: " : "Capture: ";
  return kind + r.error().render_for_stderr();
}

TEST(ModelsError, RendersTheMessageOrTheCausesOwnText) {
  EXPECT_EQ(Error::usage("u").render_for_stderr(), "u");
  EXPECT_EQ(Error::message("m").render_for_stderr(), "m");
  EXPECT_EQ(Error::fatal("CODE", "f").render_for_stderr(), "f");
  const Error rpc = Error::rpc("VALIDATION_FAILED", "r", false);
  EXPECT_EQ(rpc.render_for_stderr(), "r");
  // Compares the whole record, since the rendered text shows only the message and not the code or
  // the flag.
  EXPECT_EQ(*rpc.get_if<Error::Rpc>(), (Error::Rpc{"VALIDATION_FAILED", "r", false, std::nullopt}));
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).render_for_stderr(),
            "No such file or directory");
  // The array is cut off on purpose to get a real parser error, whose text the next checks expect
  // unchanged and with its position.
  auto bad = kit::json::from_text<std::vector<int>>("[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Error::json(bad.error()).render_for_stderr(), bad.error().to_string());
  EXPECT_NE(bad.error().to_string().find(" at line 1 column"), std::string::npos);
}

TEST(ModelsIdentifiers, GroupAndSessionForms) {
  const std::string group_error = "Usage: group_id must use the Group<number> format";
  const std::string session_error = "Usage: session_id must use the Session<number> format";
  struct Case {
    std::string_view text;
    std::string group;
  };
  // Covers both ends of the range: 9223372036854775807 is the largest signed 64-bit number and
  // passes, one more is refused, and so are zero and negatives. White space counts only around the
  // identifier, so "Group 3" fails.
  const Case groups[] = {
      {" GROUP007 ", "ok: Group7"},
      {"group+5", "ok: Group5"},
      {"\u3000Group12\n", "ok: Group12"},  // Unicode white space is trimmed
      {"Group9223372036854775807", "ok: Group9223372036854775807"},
      {"Group0", group_error},
      {"Group-3", group_error},
      {"Group", group_error},
      {"Group+", group_error},
      {"Group 3", group_error},
      {"Groups3", group_error},
      {"Group3x", group_error},
      {"Group9223372036854775808", group_error},
      {"Group-9223372036854775808", group_error},
      {"Session3", group_error},
  };
  for (const auto& c : groups) EXPECT_EQ(outcome(normalize_group_id(c.text)), c.group) << c.text;

  EXPECT_EQ(outcome(normalize_session_id("session12")), "ok: Session12");
  EXPECT_EQ(outcome(normalize_session_id(" session007")), "ok: Session7");
  EXPECT_EQ(outcome(normalize_session_id("Sess12")), session_error);
  // Each parser takes only its own prefix, so a valid group identifier is no session identifier.
  EXPECT_EQ(outcome(normalize_session_id("Group12")), session_error);
  EXPECT_EQ(parse_session_number("SESSION-1"), std::nullopt);
}

TEST(ModelsEnvironment, ApplicationSupportDirectoryName) {
  const std::string charset =
      "Capture: Ilvo application-support directory name may contain only letters, numbers, '-' and '_'";
  struct Case {
    std::optional<std::string_view> raw;
    std::string expected;
  };
  // Unset and empty both give the default name. The accented name is valid UTF-8 and so fails on
  // its characters, while the bytes ff fe fail earlier, on the encoding.
  const Case cases[] = {
      {std::nullopt, "ok: Ilvo"},
      {"", "ok: Ilvo"},
      {"Team_2-beta", "ok: Team_2-beta"},
      {"My Team", charset},
      {"Caf\u00e9", charset},
      {"a/b", charset},
      {"..", charset},
      {std::string_view("\xff\xfe", 2), "Capture: Ilvo application-support directory name must be UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(application_support_directory_name(c.raw)), c.expected);
}

// Walks down the order of places: an absolute XDG_DATA_HOME, then .local/share under HOME, then
// the relative tmp folder. The variables are changed step by step, so each expectation depends on
// the settings above it.
TEST(ModelsEnvironment, ApplicationSupportDirectoryFollowsTheDataHome) {
  test_support::ScopedEnv env;
  env.set("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "Work");
  env.set("XDG_DATA_HOME", "/data/home");
  env.set("HOME", "/home/u");
  EXPECT_EQ(outcome(application_support_directory()), "ok: /data/home/Work");
  env.set("XDG_DATA_HOME", "relative/dir");  // not absolute: ignored
  EXPECT_EQ(outcome(application_support_directory()), "ok: /home/u/.local/share/Work");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  // An empty name counts as unset, which is why the path ends in the default name.
  env.set("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "");
  EXPECT_EQ(outcome(application_support_directory()), "ok: tmp/Ilvo");
  env.set("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "bad name");
  // Only the kind is compared, as the first 8 characters are "Capture:"; the text is covered by
  // the name test.
  EXPECT_EQ(outcome(application_support_directory()).substr(0, 8), "Capture:");
}

TEST(ModelsEnvironment, MaxBrowserSessions) {
  const std::string refused = "Capture: ILVO_MAX_BROWSER_SESSIONS must be an integer from 1 through 32";
  struct Case {
    std::optional<std::string_view> raw;
    std::string expected;
  };
  // Unset gives the limit, but an empty value is refused. White space isn't trimmed, so " 8" and
  // "8 " fail, while leading zeros are read as decimal and "008" gives 8. The long row of nines
  // doesn't fit 64 bits and is refused as an overflow.
  const Case cases[] = {
      {std::nullopt, "ok: 32"}, {"+8", "ok: 8"},  {"1", "ok: 1"},
      {"32", "ok: 32"},         {"008", "ok: 8"}, {"0", refused},
      {"33", refused},          {"-1", refused},  {" 8", refused},
      {"8 ", refused},          {"", refused},    {"+", refused},
      {"++8", refused},         {"8.0", refused}, {"99999999999999999999999", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(max_browser_sessions(c.raw)), c.expected) << c.raw.value_or("unset");
}

TEST(ModelsJsonFields, RejectUnsupportedFieldsSortsTheExtraKeys) {
  constexpr std::array<std::string_view, 3> allowed{"model_id", "effort", "speed"};
  // The text must be a valid JSON object, because the parse result is used without a check.
  auto check = [&](std::string_view text) {
    auto v = kit::json::from_text<kit::json::Value>(text);
    return outcome(reject_unsupported_fields(v->as_object(), allowed, "Project model"));
  };
  EXPECT_EQ(check(R"({"model_id":"x","b":1,"a":2})"),
            "Capture: Project model request contains unsupported field(s): a, b");
  // Keys are compared with their case, so Model_id is reported although model_id is allowed.
  EXPECT_EQ(check(R"({"Model_id":1,"speed":2})"),
            "Capture: Project model request contains unsupported field(s): Model_id");
  // Only keys are looked at, so a null value under an allowed key passes.
  EXPECT_EQ(check(R"({"model_id":"x","effort":null})"), "ok");
  EXPECT_EQ(check("{}"), "ok");
}

TEST(ModelsJsonFields, TextFieldOnlyForStrings) {
  auto v = kit::json::from_text<kit::json::Value>(R"({"a":"x","b":1,"c":null})");
  EXPECT_EQ(json_text_field(*v, "a"), "x");
  EXPECT_EQ(json_text_field(*v, "b"), std::nullopt);
  EXPECT_EQ(json_text_field(*v, "c"), std::nullopt);
  EXPECT_EQ(json_text_field(*v, "d"), std::nullopt);
  // A value that isn't an object gives nullopt too, even when its own text equals the key.
  EXPECT_EQ(json_text_field(kit::json::Value("a"), "a"), std::nullopt);
}

TEST(ModelsClock, UnixSecondsAndNameTokens) {
  using namespace std::chrono;
  // The 999 milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(unix_time_seconds(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000u);
  EXPECT_EQ(unix_time_seconds(system_clock::time_point(-seconds(5))), 0u);
  // The parts are joined in hexadecimal without padding: 1f, 0 and a give "1f0a", and below 255,
  // 4096 and 0 give ff, 1000 and 0.
  EXPECT_EQ(unique_name_token(0x1f, 0, 0xa), "ilvo1f0a");
  EXPECT_EQ(unique_name_token(255, 4096, 0), "ilvoff10000");

  // Calls from several threads never repeat a token, whatever the clock says.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::jthread> threads;
  // Each thread appends to its own vector, and the outer one keeps its size, so no lock is needed.
  for (auto& out : seen)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(unique_name_suffix());
    });
  // Destroying a jthread joins it, so all four threads have ended before their vectors are read.
  threads.clear();
  std::set<std::string> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  // Four threads with 500 tokens each make 2000; a repeated token would leave the set smaller.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.begin()->substr(0, 4), "ilvo");
}

TEST(ModelsStartupSpan, WritesBeginAndEndLines) {
  EXPECT_EQ(StartupSpan::elapsed_ms_text(std::chrono::microseconds(400)), "0.400");
  // 1234567891 ns are 1234.567891 ms, which rounds to three decimals as 1234.568.
  EXPECT_EQ(StartupSpan::elapsed_ms_text(std::chrono::nanoseconds(1234567891)), "1234.568");
  EXPECT_EQ(StartupSpan::elapsed_ms_text(std::chrono::nanoseconds(0)), "0.000");

  // Declared outside the block because the sink refers to it when the span is destroyed at the
  // block's end.
  std::vector<std::string> lines;
  {
    auto span = StartupSpan::begin("database.checkpoint", [&](std::string_view l) { lines.emplace_back(l); });
    auto moved = std::move(span);  // only the live span writes the end line
    // Still one line: moving the span has written nothing.
    ASSERT_EQ(lines.size(), 1u);
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(lines[0], "[startup] pid=" + pid + " stage=database.checkpoint event=begin\n");
  const std::string end_prefix = "[startup] pid=" + pid + " stage=database.checkpoint event=end elapsed_ms=";
  EXPECT_EQ(lines[1].substr(0, end_prefix.size()), end_prefix);
  EXPECT_EQ(lines[1].back(), '\n');
  // The line ends in a point, three digits and a line feed, so the point is the fifth character
  // from the end.
  EXPECT_EQ(lines[1][lines[1].size() - 5], '.');  // three decimals
}

}  // namespace
}  // namespace ilvo::models
