// Every schema variant compiles under ajv (strict, draft 2020-12) and Debian's
// python3-jsonschema, and sample arguments get the same verdict from both
// validators and from our reader and checks, except where the schema and
// the checks are documented to differ (the exception table).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_tool_variants.h"
#include "kit/json/json.h"
#include "recording_operations.h"
#include "test_support/run_process.h"

namespace ilvo::host {
namespace {

using kit::json::Value;
using testing::SchemaVariant;

// One set of arguments, run against each variant of its tool. The args text also serves as the key
// into the divergence table, so a row there must repeat it character for character, spaces
// included.
struct Sample {
  std::string_view tool;
  std::string_view args;
};

// Valid and invalid arguments per tool, the documented differences included.
const Sample samples[] = {
    {"ilvo_navigate", "{}"},
    {"ilvo_navigate", R"({"url":"https://a.example/","navigation":null,"timeout":30,"wait":2})"},
    {"ilvo_navigate", R"({"url":""})"},
    {"ilvo_navigate", R"({"wait":61})"},
    {"ilvo_navigate", R"({"timeout":0})"},
    {"ilvo_navigate", R"({"mode":"visual"})"},
    {"ilvo_navigate", R"({"navigation":"Back"})"},
    {"ilvo_navigate", R"({"url":"u","session_id":"s9","profile":"Work","proxy":"p"})"},
    {"ilvo_navigate", R"({"extra":1})"},
    {"ilvo_observe", R"({"session_id":"","mode":"semantic"})"},
    {"ilvo_observe", R"({"mode":"hybrid"})"},
    {"ilvo_observe", R"({"mode":null})"},
    {"ilvo_observe", R"({"wait":60.5})"},
    {"ilvo_current_page", R"({"timeout":60,"wait":60})"},
    {"ilvo_current_page", R"({"wait":61})"},
    {"ilvo_current_page", R"({"include_html":false})"},
    {"ilvo_current_page", R"({"html_mode":"raw"})"},
    {"ilvo_capture", R"({"url":"https://a.example/","html_mode":"raw","max_chars":512})"},
    {"ilvo_capture", R"({"url":""})"},
    {"ilvo_capture", "{}"},
    {"ilvo_capture", R"({"url":"u","max_chars":100})"},
    {"ilvo_capture", R"({"url":"u","profile":"Work"})"},
    {"ilvo_capture", R"({"url":"u","profile":"Work","session_id":"s"})"},
    {"ilvo_capture", R"({"url":"u","html_mode":null})"},
    {"ilvo_capture", R"({"url":"u","wait":61})"},
    {"ilvo_read", "{}"},
    {"ilvo_read", R"({"url":""})"},
    {"ilvo_read", R"({"profile":"Work"})"},
    {"ilvo_read", R"({"url":"u","profile":"Work"})"},
    {"ilvo_read", R"({"mode":"auto"})"},
    {"ilvo_recall", "{}"},
    {"ilvo_recall", R"({"evidence_ids":["o1"],"query":"price"})"},
    {"ilvo_recall", R"({"evidence_ids":[]})"},
    {"ilvo_recall", R"({"evidence_ids":null})"},
    {"ilvo_recall", R"({"fields":[]})"},
    {"ilvo_recall_visual", R"({"observation_id":"o1","element_ref":"e2","padding_css":128})"},
    {"ilvo_recall_visual", "{}"},
    {"ilvo_recall_visual", R"({"observation_id":"o1","padding_css":128.5})"},
    {"ilvo_recall_visual", R"({"observation_id":"o1","element_ref":null})"},
    {"ilvo_find", R"({"observation_id":"o1","query":"Buy","limit":20})"},
    {"ilvo_find", R"({"observation_id":"o1","limit":0})"},
    {"ilvo_find", R"({"observation_id":"o1","limit":50})"},
    {"ilvo_find", R"({"observation_id":"o1","limit":5.0})"},
    {"ilvo_find", R"({"query":"Buy"})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"e1"}]})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"scroll","direction":"down","distance":600}],)"
                    R"("finish_when":[{"kind":"text_present","text":"Saved"}]})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[]})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","delta_y":5}]})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"e1"}],"mode":"visual"})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"x1"}]})"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click"}],"finish_when":[]})"},
    {"ilvo_wait_and_act",
     R"({"wait_for":{"query":"Ready"},"action":{"name":"Buy","action":"click"},"poll_interval":2})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"scroll"}})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"poll_interval":0.05})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"wait":70})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"   "},"action":{"name":"n","action":"click"}})"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"mode":"hybrid"})"},
    {"ilvo_wait_and_act", R"({"session_id":"s9","wait_for":{"query":"q"},"action":{"name":"n","action":"click"}})"},
    {"ilvo_begin_task", R"({"task":"read","url":"u","query":"Pro plan"})"},
    {"ilvo_begin_task", R"({"task":"auto"})"},
    {"ilvo_begin_task", R"({"task":"read","url":"u","profile":"Work"})"},
    {"ilvo_delegate_browser", R"({"goal":"open pricing","text_values":[{"field":"Email","text":"a@b.c"}]})"},
    {"ilvo_delegate_browser", R"({"goal":"g","text_values":null})"},
    {"ilvo_delegate_browser", R"({"goal":""})"},
};

// Selects the variants of a tool to which a divergence applies; on its other variants the same
// sample must get equal verdicts from us and the validators.
enum class When { always, pinned, unpinned, narrowed };

// Where our verdict differs from the validators' on purpose.
struct Divergence {
  std::string_view tool;
  std::string_view args;
  // Too wide a condition fails as well as too narrow a one, because a row must differ on each
  // variant it applies to.
  When when;
  bool ours;  // our verdict
  // For the reader of the table; the test neither compares nor prints it.
  std::string_view why;
};
// A sample without a row must get the same verdict on both sides. {"wait":61} is listed for
// ilvo_navigate but not for ilvo_current_page, so for the latter the schema and the checks have to
// agree.
const Divergence divergences[] = {
    {"ilvo_navigate", R"({"url":""})", When::always, true, "an empty url reaches the browser"},
    {"ilvo_read", R"({"url":""})", When::always, true, "an empty url reaches the browser"},
    {"ilvo_navigate", R"({"wait":61})", When::always, false,
     "wait above 60 is refused although the schema has no maximum"},
    {"ilvo_capture", R"({"url":"u","wait":61})", When::always, false, "wait above 60"},
    {"ilvo_observe", R"({"wait":60.5})", When::always, false, "wait above 60"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"wait":70})",
     When::always, false, "wait above 60"},
    {"ilvo_find", R"({"observation_id":"o1","limit":0})", When::always, true, "limit 0 is passed on as 0"},
    {"ilvo_find", R"({"observation_id":"o1","limit":50})", When::always, true, "the find operation lowers it to 20"},
    {"ilvo_find", R"({"observation_id":"o1","limit":5.0})", When::always, false,
     "JSON Schema counts 5.0 as an integer; the reader takes integers only"},
    {"ilvo_capture", R"({"url":"u","max_chars":100})", When::always, true, "the capture clamps max_chars to 512–32768"},
    {"ilvo_recall", R"({"evidence_ids":[]})", When::always, true, "an empty list recalls every catalog entry"},
    {"ilvo_recall", R"({"fields":[]})", When::always, true, "the recall operation checks fields"},
    {"ilvo_recall_visual", R"({"observation_id":"o1","padding_css":128.5})", When::always, true,
     "the visual recall checks the padding when it crops"},
    {"ilvo_recall_visual", R"({"observation_id":"o1","element_ref":null})", When::always, true,
     "null is absent for every optional field"},
    {"ilvo_navigate", R"({"mode":"visual"})", When::narrowed, true, "narrowed modes: the operation refuses them"},
    {"ilvo_observe", R"({"mode":"hybrid"})", When::narrowed, true, "narrowed modes"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"e1"}],"mode":"visual"})",
     When::narrowed, true, "narrowed modes"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"q"},"action":{"name":"n","action":"click"},"mode":"hybrid"})",
     When::narrowed, true, "narrowed modes"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[]})", When::always, true,
     "the action operation counts the actions"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click","ref":"x1"}]})", When::always, true,
     "refs are checked against the observation, not the pattern"},
    {"ilvo_action", R"({"observation_id":"o1","actions":[{"action":"click"}],"finish_when":[]})", When::always, true,
     "finish conditions are validated by the action operation"},
    {"ilvo_wait_and_act", R"({"wait_for":{"query":"   "},"action":{"name":"n","action":"click"}})", When::always, false,
     "lengths are counted after trimming"},
    {"ilvo_capture", R"({"url":"u","profile":"Work","session_id":"s"})", When::unpinned, false, "the profile rule"},
    {"ilvo_read", R"({"profile":"Work"})", When::unpinned, false, "the profile rule"},
    {"ilvo_current_page", R"({"include_html":false})", When::always, true,
     "the record reads the metadata fields the schema does not offer"},
    {"ilvo_begin_task", R"({"task":"auto"})", When::always, true, "the begin-task operation refuses auto"},
    {"ilvo_delegate_browser", R"({"goal":""})", When::always, true, "the delegate operation checks the goal"},
    // A pinned schema hides session properties; the record still reads them
    // and the pin wins.
    {"ilvo_navigate", R"({"url":"u","session_id":"s9","profile":"Work","proxy":"p"})", When::pinned, true,
     "pinned: hidden properties are read and overridden"},
    {"ilvo_observe", R"({"session_id":"","mode":"semantic"})", When::pinned, true, "pinned"},
    {"ilvo_wait_and_act", R"({"session_id":"s9","wait_for":{"query":"q"},"action":{"name":"n","action":"click"}})",
     When::pinned, true, "pinned"},
    {"ilvo_begin_task", R"({"task":"read","url":"u","profile":"Work"})", When::pinned, true,
     "pinned: the begin-task operation applies the profile rule"},
};

// Looks at the variant alone; the caller has already matched the tool and the arguments.
bool applies(When when, const SchemaVariant& v) {
  switch (when) {
    case When::always:
      return true;
    case When::pinned:
      return v.pinned;
    case When::unpinned:
      return !v.pinned;
    case When::narrowed:
      // schema_variants adds this suffix only to tools that narrow their modes, so the label is
      // enough to tell.
      return v.label.ends_with(" unknown");
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return false;
}

// Our verdict: the reader, then the wrapper's checks; begin task and the
// delegate tool check in their operations, so the reader alone.
bool our_verdict(const SchemaVariant& v, std::string_view args) {
  // Success here means the arguments could be read, nothing more. That is why {"task":"auto"} and
  // an empty goal count as accepted and have rows in the divergence table.
  if (v.tool == "ilvo_begin_task") return kit::json::from_text<BeginTaskArgs>(args).has_value();
  if (v.tool == "ilvo_delegate_browser") return kit::json::from_text<delegate::Args>(args).has_value();
  // A new recorder per verdict, so calls from an earlier sample cannot pass for acceptance of this
  // one. The local pointer keeps it alive after the tool is gone.
  auto ops = std::make_shared<testing::RecordingOperations>();
  auto s = testing::variant_state(v.pinned, v.images);
  // Must be set before call_tool, which builds the tool from this state.
  s.operations = ops;
  (void)testing::call_tool(v.tool, s, args);
  // Accepted means that an operation was reached; the tool's own result is ignored. Arguments that
  // the real operation would refuse, such as a visual mode without image support, therefore still
  // count as accepted here.
  return !ops->calls().empty();
}

// Runs one validator script and parses what it prints to standard output. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void; on unreadable output a default
// Value goes back, and the caller tests is_object() before using it.
Value run_validator(const std::vector<std::string>& command) {
  const auto out = test_support::run_process(command);
  // A non-zero exit is recorded with the script's error output, and the output is parsed all the
  // same, so one run can report both problems.
  EXPECT_EQ(out.status, 0) << out.err;
  auto v = kit::json::from_text<Value>(out.out);
  EXPECT_TRUE(v) << out.out << out.err;
  return v ? *v : Value();
}

// Writes the variants with their samples to one input file, has both validators judge it, then
// walks the same variants and samples again to set the three verdicts side by side. The
// validators' answers are objects keyed by label, each holding an array of booleans in sample
// order.
TEST(ProcessToolSchemaVerdicts, ValidatorsAndOurChecksDifferOnlyWhereDocumented) {
  const auto variants = testing::schema_variants();
  kit::json::Array cases;
  for (const auto& v : variants) {
    kit::json::Array args;
    // Keeps the table's order within a tool. The verdicts carry no sample text and are matched by
    // position, so this filter and the one in the comparison loop must select the same samples in
    // the same order.
    for (const auto& s : samples)
      if (s.tool == v.tool) args.push_back(*kit::json::from_text<Value>(s.args));
    // The validators receive the parsed and rewritten value, whereas our reader later gets the
    // sample's raw text.
    cases.push_back(kit::json::Object{{"label", v.label}, {"schema", v.schema}, {"samples", std::move(args)}});
  }
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tool-verdicts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = (dir / "cases.json").string();
  // The temporary stream is flushed and closed when the statement ends, so the scripts started
  // below find the complete file.
  std::ofstream(input, std::ios::binary) << kit::json::to_text(Value(kit::json::Object{{"cases", std::move(cases)}}));
  const std::string data = ILVO_HOST_TEST_DATA_DIR;
  // Both scripts get the same input file, so a disagreement between them comes from the validators
  // and not from the data.
  const Value ajv = run_validator({"node", data + "/schemas/schema_verdicts.mjs", ILVO_NPM_DIR, input});
  const Value py = run_validator({"/usr/bin/python3", data + "/schemas/schema_verdicts.py", input});
  // Comes after both runs, which need the file, and before the assertions, which could leave the
  // test early and the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ajv.is_object() && py.is_object());

  // One flag per divergence row, kept across all variants, since a row for pinned variants, say,
  // matches only some of them.
  std::vector<bool> used(std::size(divergences), false);
  for (const auto& v : variants) {
    const Value* a = ajv.as_object().find(v.label);
    const Value* p = py.as_object().find(v.label);
    // Stops if the label is absent or its value is not an array, and prints the value received
    // instead, because the indexing below relies on an array.
    ASSERT_TRUE(a && a->is_array()) << v.label << ": " << (a ? kit::json::to_text(*a) : "missing");
    ASSERT_TRUE(p && p->is_array()) << v.label << ": " << (p ? kit::json::to_text(*p) : "missing");
    // Position among this tool's samples, not in the whole table. The first ilvo_observe sample is
    // the tenth entry of samples but has i = 0, as the nine for ilvo_navigate are skipped without
    // counting.
    std::size_t i = 0;
    for (const auto& s : samples) {
      if (s.tool != v.tool) continue;
      const bool validators = a->as_array()[i].as_bool();
      // The two validators must agree before either serves as the reference; no divergence row can
      // excuse a difference between them.
      EXPECT_EQ(validators, p->as_array()[i].as_bool()) << v.label << " " << s.args << ": ajv and jsonschema differ";
      // Without a matching row our verdict has to equal the validators'.
      bool want = validators;
      for (std::size_t d = 0; d < std::size(divergences); ++d)
        if (divergences[d].tool == s.tool && divergences[d].args == s.args && applies(divergences[d].when, v)) {
          // A row has to earn its place: once the schema and the checks agree, it fails here and
          // should be removed. For ilvo_navigate with {"wait":61} the validators say true and the
          // row says false, so this passes and our verdict is expected to be false.
          EXPECT_NE(divergences[d].ours, validators) << v.label << " " << s.args << ": no longer differs";
          want = divergences[d].ours;
          used[d] = true;
        }
      // Checks our side against the documented verdict, so a row cannot merely claim a difference;
      // the checks must show it.
      EXPECT_EQ(our_verdict(v, s.args), want) << v.label << " " << s.args << " (validators: " << validators << ")";
      // Advances only for samples of this tool, which keeps i in step with the arrays written
      // above.
      ++i;
    }
  }
  // A row that never matched fails too. This catches args that differ from the sample by a single
  // character, a sample that was deleted, or a condition that no variant of the tool meets, such
  // as pinned for a tool without pinned variants.
  for (std::size_t d = 0; d < std::size(divergences); ++d)
    EXPECT_TRUE(used[d]) << divergences[d].tool << " " << divergences[d].args << ": not exercised";
}

}  // namespace
}  // namespace ilvo::host
