/*
 * Checks how status reports and server health are read from JSON, and how reports and workers are
 * written back. Small helpers assemble the texts from fragments, so each case changes one piece
 * and expects either the rewritten JSON or an exact error with its column. Health is the
 * exception: its cases compare only success or the error message, and a few fields are read
 * directly afterwards. A worker requires state and keeps its other members, and for that reason it
 * has no array form.
 */
#include <gtest/gtest.h>

#include "ilvo/client/health.h"
#include "ilvo/client/status.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;
using test::read_value;

// Its keys stand in the order in which they are written, so the same text serves as input and as
// expected output. The last pid is the largest u32, which puts that limit into each case that uses
// the check unchanged.
constexpr std::string_view kCheck =
    R"({"id":"c","name":"n","kind":"k","running":true,"status":"ok","detail":"","pids":[1,4294967295]})";
// Also in written order, for use on both sides of a case.
constexpr std::string_view kBuild =
    R"({"id":"b","configuration":"release","worktree":"w","branch":"main","commit":"c","dirty":false})";

// The check lands inside the array, so an empty string gives an empty list. The counts are fixed
// at 3 and 1 and need not fit the number of checks. Text in more must start with a comma.
std::string status(std::string_view check, std::string_view more = "") {
  return R"({"overall_status":"ok","running_count":3,"total_count":1,"checks":[)" + std::string(check) + "]" +
         std::string(more) + "}";
}

// Changes the first occurrence in a copy. The text in from must occur in kCheck: otherwise find
// returns npos and replace throws std::out_of_range.
std::string check_with(std::string_view from, std::string_view to) {
  std::string s(kCheck);
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(Status, Reports) {
  const std::string written_check = std::string(kCheck);
  // Error columns refer to the full report: 67 characters come before the check, and the last pid
  // ends at its character 93, hence 160. In the array form build needs an explicit null, and
  // leaving off the last element is refused with length 4.
  const Case cases[] = {
      // Counts are taken as sent; an absent build is written as null.
      {status(kCheck), R"(ok: {"overall_status":"ok","running_count":3,"total_count":1,"build":null,"checks":[)" +
                           written_check + "]}"},
      {status(kCheck, R"(,"build":null)"),
       R"(ok: {"overall_status":"ok","running_count":3,"total_count":1,"build":null,"checks":[)" + written_check +
           "]}"},
      {status(kCheck, R"(,"build":)" + std::string(kBuild)),
       R"(ok: {"overall_status":"ok","running_count":3,"total_count":1,"build":)" + std::string(kBuild) +
           R"(,"checks":[)" + written_check + "]}"},
      {status(""), R"(ok: {"overall_status":"ok","running_count":3,"total_count":1,"build":null,"checks":[]})"},
      {status(check_with("4294967295", "4294967296")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 160"},
      {status(check_with("4294967295", "-1")), "invalid value: integer `-1`, expected u32 at line 1 column 152"},
      {status(check_with("4294967295", "1.5")),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 153"},
      {status(check_with(R"("detail":"",)", "")), "missing field `detail` at line 1 column 150"},
      {status(kCheck, R"(,"build":{"id":"b"})"), "missing field `configuration` at line 1 column 182"},
      {R"({"running_count":3,"total_count":1})", "missing field `overall_status` at line 1 column 35"},
      {R"(["ok",1,1,null,[]])",
       R"(ok: {"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})"},
      {R"(["ok",1,1,null])", "invalid length 4, expected struct StatusReport with 5 elements at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<StatusReport>(c.text), c.want) << c.text;
  EXPECT_EQ(read_text<StatusCheck>(R"(["c","n","k",true,"s",""])"),
            "invalid length 6, expected struct StatusCheck with 7 elements at line 1 column 25");
  EXPECT_EQ(read_text<BuildIdentity>(R"(["b"])"),
            "invalid length 1, expected struct BuildIdentity with 6 elements at line 1 column 5");
}

// The middle part is pasted between commas that are already there, so it needs none at its ends,
// while more must start with one. An out-of-range port or pid can be passed because both are raw
// text.
std::string health(std::string_view middle, std::string_view worker = R"({"state":"ready","since":12,"queue":[1,2]})",
                   std::string_view more = "") {
  std::string s = R"({"version":"1.2.3",)" + std::string(middle) + R"(,"worker":)" + std::string(worker);
  return s + std::string(more) + "}";
}

TEST(Status, Health) {
  // The object is left open so that a case can either add retained_sessions or close it without
  // that key and get the missing field error.
  const std::string recovery =
      R"(,"database_recovery":{"schema_version":53,"backup_path":"b","report_path":"r","issue_count":0)";
  // Reduces the result to "ok" or the error text, so a field read into the wrong member would not
  // show in the table.
  auto read = [](const std::string& text) {
    auto h = kit::json::from_text<Health>(text);
    return h ? std::string("ok") : h.error().to_string();
  };
  // Health itself may come as an array, but the worker inside it may not: the last case fails on
  // ["s"] in the fifth slot, where the case before it passes with an object.
  const std::pair<std::string, std::string> cases[] = {
      {health(R"("pid":42,"browser_proxy_port":65535)", R"({"state":"ready"})",
              R"(,"build":null,"database_recovery":null)"),
       "ok"},
      {health(R"("pid":42,"browser_proxy_port":65536)"),
       "invalid value: integer `65536`, expected u16 at line 1 column 54"},
      {health(R"("pid":4294967296,"browser_proxy_port":1)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"version":"1.2.3","pid":42,"browser_proxy_port":65535})", "missing field `worker` at line 1 column 55"},
      {R"({"version":"1.2.3","browser_proxy_port":65535})", "missing field `pid` at line 1 column 46"},
      {health(R"("pid":42,"browser_proxy_port":65535)", R"(["ready"])"),
       "invalid type: sequence, expected struct Worker at line 1 column 64"},
      {health(R"("pid":42,"browser_proxy_port":65535)", R"({"since":12})"),
       "missing field `state` at line 1 column 76"},
      {health(R"("pid":42,"browser_proxy_port":65535)", R"({"state":"ready","since":12,"queue":[1,2]})",
              recovery + R"(,"retained_sessions":2})"),
       "ok"},
      {health(R"("pid":42,"browser_proxy_port":65535)", R"({"state":"ready","since":12,"queue":[1,2]})",
              recovery + "}"),
       "missing field `retained_sessions` at line 1 column 200"},
      {R"(["1",1,2,null,{"state":"s"},null])", "ok"},
      {R"(["1",1,2,null,["s"],null])", "invalid type: sequence, expected struct Worker at line 1 column 14"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;

  // This text has no build key, unlike the first case, which sends null. Reading it must leave
  // build empty and still fill the recovery data.
  auto h = kit::json::from_text<Health>(health(R"("pid":42,"browser_proxy_port":65535)",
                                               R"({"state":"ready","since":12,"queue":[1,2]})",
                                               recovery + R"(,"retained_sessions":2})"));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->build);
  ASSERT_TRUE(h->database_recovery);
  EXPECT_EQ(h->database_recovery->retained_sessions, 2u);
}

TEST(Status, WorkerKeepsOtherMembersByName) {
  // Sorting applies to the worker's own members only: queue moves ahead of since, but y stays
  // before x inside b. A repeated state is an error, whereas a repeated z silently takes the later
  // value.
  const Case cases[] = {
      // Held by name in byte order; a repeated name keeps its last value.
      {R"({"state":"ready","since":12,"queue":[1,2]})", R"(ok: {"state":"ready","queue":[1,2],"since":12})"},
      {R"({"state":"a","z":1,"b":{"y":1,"x":2},"z":3})", R"(ok: {"state":"a","b":{"y":1,"x":2},"z":3})"},
      {R"({"state":"a","state":"b"})", "duplicate field `state` at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct Worker at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Worker>(c.text), c.want) << c.text;
  // Read from a parsed value, the same refusal comes without a line and column.
  EXPECT_EQ(read_value<Worker>(R"(["ready"])"), "invalid type: sequence, expected struct Worker");
}

}  // namespace
}  // namespace ilvo::client
