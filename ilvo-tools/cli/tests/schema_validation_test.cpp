// The published schemas checked by an independent validator (ajv in JSON
// Schema 2020-12 mode, run by node): every schema is valid, and every
// sample that a tool's schema accepts also reads through the tool's record.
// Samples the schema refuses show the schema's bounds; where the record
// reads them anyway, that is the record being wider than its schema.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ilvo/mcp/catalog.h"
#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "tool_readers.h"

namespace ilvo::mcp {
namespace {

using kit::json::Value;
using testing_support::json;

// Pairs one tool call's arguments with the verdict that the tool's published schema should give.
// The whole table is written to a file beside the tool catalog, judged by a node script, and the
// verdicts come back as a list in the same order. Samples that the script accepts are then read by
// the tool's C++ reader. The last check walks the catalog and wants an accepted sample for each
// tool in it.
struct Sample {
  const char* tool;
  const char* arguments;
  // The expected answer of the schema alone. A false here says nothing about the C++ reader, which
  // is not tried on a sample that the validator refuses.
  bool schema_accepts;
};

// Many rows sit on either side of a bound: a retry of 100 is accepted and 101 refused, a trace
// limit of 200 passes and 201 does not. A tool added to the catalog needs at least one accepted
// row here and an entry that reader_for can find, or the test fails.
const Sample samples[] = {
    {"ilvo_status", R"({})", true},
    {"ilvo_status", R"({"verbose":true})", false},
    {"ilvo_notifications", R"({})", true},

    {"ilvo_capture", R"({"url":"https://a.test"})", true},
    {"ilvo_capture",
     R"({"url":"https://a.test","output_uri":"file:///tmp/o.html","timeout":0.5,"wait":0,
         "actions":[{"action":"click","selector":"#a","mouse_move":false,"scroll":true},
                    {"action":"wait-for","selector":"#b","timeout":2.5,"strict":true},
                    {"action":"type","selector":"#q","text":"hello"},
                    {"action":"clear","selector":"#q"},
                    {"action":"press","selector":"#q","key":"Space"},
                    {"action":"select","selector":"#s","value":""},
                    {"action":"wait","seconds":0},
                    {"action":"click-link","link":"Next","match":{"type":"fuzzy-link","threshold":1},"mouse_move":true,"scroll":false}],
         "session_id":"s","project_id":"p","proxy":"x","retry":100,"retry_delay":86400})",
     true},
    {"ilvo_capture",
     R"({"url":"u","profile":"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"})",
     true},
    {"ilvo_capture", R"({"url":""})", false},
    {"ilvo_capture", R"({"url":"u","retry":101})", false},
    {"ilvo_capture", R"({"url":"u","timeout":0})", false},
    {"ilvo_capture", R"({"url":"u","output_uri":"https://a.test/o.html"})", false},
    {"ilvo_capture", R"({"url":"u","output_uri":"file:///tmp/a b.html"})", false},
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"hover","selector":"#a"}]})", false},
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"click","selector":"#a","button":"left"}]})", false},
    {"ilvo_capture", R"({"url":"u","actions":[{"action":"wait","seconds":-1}]})", false},

    {"ilvo_page_attach",
     R"({"url":"u","session_id":"s","project_id":"p","proxy":"x","output_uri":"file:///tmp/a.html","timeout":1,"wait":2})",
     true},
    {"ilvo_page_attach", R"({"session_id":"s"})", false},

    {"ilvo_navigate", R"({"url":"https://a.test"})", true},
    {"ilvo_navigate", R"({"navigation":"reload","session_id":"s","project_id":"p","mode":"visual"})", true},
    {"ilvo_navigate",
     R"({"url":"u","navigation":"url","profile":"p","proxy":"x","mode":"hybrid","timeout":9,"wait":0})", true},
    {"ilvo_navigate", R"({})", false},
    {"ilvo_navigate", R"({"navigation":"url"})", false},

    {"ilvo_read", R"({})", true},
    {"ilvo_read",
     R"({"url":"u","session_id":"s","project_id":"p","profile":"x","proxy":"y","query":"q","max_chars":32768,"max_sections":1,"timeout":3,"wait":0})",
     true},
    {"ilvo_read", R"({"max_chars":511})", false},
    {"ilvo_read", R"({"max_sections":101})", false},
    {"ilvo_read", R"({"query":""})", false},

    {"ilvo_page_action",
     R"({"page_id":"p","action":{"action":"click-link","link":"x","match":{"type":"fuzzy-link","threshold":0}}})",
     true},
    {"ilvo_page_action",
     R"({"page_id":"p","action":{"action":"press","selector":"#q","key":"ArrowDown"},"output_uri":"file:///tmp/p.html","timeout":1,"wait":0})",
     true},
    {"ilvo_page_action", R"({"page_id":"p","action":{"action":"press","selector":"#q","key":"space"}})", false},
    {"ilvo_page_action", R"({"page_id":"p","action":{"action":"type","selector":"#q","text":""}})", false},
    {"ilvo_page_action",
     R"({"page_id":"p","action":{"action":"click-link","link":"x","match":{"type":"fuzzy-link","threshold":1.5}}})",
     false},
    {"ilvo_page_action", R"({"page_id":"p","action":{"action":"wait-for","selector":"#a","timeout":0}})", false},

    {"ilvo_take_screenshot", R"({})", true},
    {"ilvo_take_screenshot",
     R"({"page_id":"p","output_uri":"file:///tmp/s.webp","format":"webp","quality":100,"full_page":true,"timeout":1,"wait":0})",
     true},
    {"ilvo_take_screenshot", R"({"session_id":"s","project_id":"p","quality":0,"format":"jpeg"})", true},
    {"ilvo_take_screenshot", R"({"quality":101})", false},
    {"ilvo_take_screenshot", R"({"format":"gif"})", false},

    {"ilvo_observe", R"({})", true},
    {"ilvo_observe", R"({"page_id":"p","mode":"hybrid","timeout":2,"wait":0})", true},
    {"ilvo_observe", R"({"mode":"auto"})", false},

    {"ilvo_find", R"({"observation_id":"o","query":"price"})", true},
    {"ilvo_find", R"({"observation_id":"o","role":"button","limit":100})", true},
    {"ilvo_find", R"({"observation_id":"o"})", false},
    {"ilvo_find", R"({"observation_id":"o","query":"q","limit":0})", false},

    {"ilvo_action",
     R"({"observation_id":"o","mode":"semantic","timeout":1,"wait":0,"actions":[
          {"ref":"e1","action":"click","mouse_move":false,"scroll":true},
          {"action":"scroll","delta_x":-10000,"delta_y":10000},
          {"ref":"e2","action":"type","text":"hi"},
          {"ref":"e2","action":"press","key":"Enter"},
          {"ref":"e3","action":"select","value":""},
          {"ref":"e40","action":"hover"},
          {"ref":"e5","action":"clear"},
          {"action":"wait","seconds":60}]})",
     true},
    {"ilvo_action", R"({"observation_id":"o","actions":[]})", false},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"ref":"E1","action":"click"}]})", false},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"action":"wait","seconds":61}]})", false},
    {"ilvo_action", R"({"observation_id":"o","actions":[{"action":"scroll","delta_y":10001}]})", false},

    {"ilvo_list_projects", R"({})", true},
    {"ilvo_list_sessions", R"({})", true},
    {"ilvo_list_sessions", R"({"project_id":"p"})", true},
    {"ilvo_list_sessions", R"({"project_id":""})", false},
    {"ilvo_close_session", R"({"session_id":"s"})", true},
    {"ilvo_close_session", R"({"session_id":""})", false},
    {"ilvo_create_session",
     R"({"project_id":"p","name":"","group_id":"g","profile":"","lifetime":{"type":"inactivity","timeout_seconds":4294967295}})",
     true},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"indefinite"}})", true},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"inactivity","timeout_seconds":0}})", false},
    {"ilvo_create_session", R"({"project_id":"p","lifetime":{"type":"indefinite","timeout_seconds":5}})", false},
    {"ilvo_ping_session", R"({"session_id":""})", true},
    {"ilvo_list_proxies", R"({})", true},
    {"ilvo_session_trace", R"({"session_id":"s","after":"a","limit":200})", true},
    {"ilvo_session_trace", R"({"session_id":"s","limit":201})", false},
    {"ilvo_debug_state", R"({"session_id":"s"})", true},
    {"ilvo_debug_bundle", R"({"session_id":"s","since_request_id":"r","include_html":true,"include_screenshot":false})",
     true},
    {"ilvo_network_request", R"({"session_id":"s","network_request_id":"n"})", true},
    {"ilvo_network_request", R"({"session_id":"s"})", false},
    {"ilvo_network_capture_configure",
     R"({"session_id":"s","enabled":true,"resource_types":["document","xhr","fetch"],"url_prefixes":["https://a.test/"],
         "status_codes":[100,599],"max_bytes_per_response":262144,"max_total_bytes":4194304})",
     true},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":false})", true},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"status_codes":[600]})", false},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"resource_types":["image"]})", false},
    {"ilvo_network_capture_configure", R"({"session_id":"s","enabled":true,"max_total_bytes":0})", false},
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error; for the validator's output that ends as a JSON parse failure in validate.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the test a scratch directory for the two files exchanged with node. The directory goes
// away even after a failed ASSERT, since gtest still runs TearDown then.
class SchemaValidation : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time, under one temporary root,
    // from overwriting each other's input and output.
    dir_ = std::filesystem::path(testing::TempDir()) / ("mcp-schemas-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the validator over the catalog and the samples; its verdict per sample.
  Value validate() {
    kit::json::Array sample_values;
    // Table order matters: no index or name is sent to match a verdict to its sample, so the test
    // relies on position alone.
    for (const auto& s : samples)
      sample_values.push_back(kit::json::Object{{"tool", s.tool}, {"arguments", json(s.arguments)}});
    const auto input = dir_ / "input.json";
    const auto output = dir_ / "output.json";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. Node starts further down and so reads the complete input; a named stream still
    // open at that point could leave the end of the text in its buffer.
    std::ofstream(input, std::ios::binary) << kit::json::to_text(
        Value(kit::json::Object{{"tools", mcp_tool_catalog()}, {"samples", std::move(sample_values)}}));

    const std::string npm_dir = ILVO_NPM_DIR;
    const std::string ajv = npm_dir + "/node_modules/ajv/dist/2020.js";
    // Checked before node is started, so that a missing install is reported with the command that
    // mends it and not as a general validator failure.
    if (!std::filesystem::exists(ajv)) {
      // ADD_FAILURE records the failure and lets the function return a value; the ASSERT macros
      // work only in functions returning void. The caller therefore has to test the returned Value
      // before using it.
      ADD_FAILURE() << "ajv is not installed under " << npm_dir << "; run scripts/setup";
      return Value();
    }
    // The script takes its arguments in this order: the npm directory, the file to read, the file
    // to write. The verdict travels through the output file, not through the child's standard
    // output.
    auto child = kit::sys::Child::spawn(
        {"node", std::string(ILVO_MCP_TEST_DIR) + "/validate_schemas.js", npm_dir, input.string(), output.string()});
    if (!child) {
      ADD_FAILURE() << "could not start node: " << child.error().message;
      return Value();
    }
    auto status = child->wait();
    // An unsuccessful exit discards the verdict. Schema problems can be listed one by one only if
    // the script writes them to its output and still exits with success.
    if (!status || !status->success()) {
      ADD_FAILURE() << "the validator failed";
      return Value();
    }
    auto verdict = kit::json::from_text<Value>(read_file(output));
    if (!verdict) ADD_FAILURE() << "unreadable validator output";
    return verdict ? std::move(*verdict) : Value();
  }

  std::filesystem::path dir_;
};

TEST_F(SchemaValidation, SchemasAreValidAndRecordsAcceptWhatTheyAllow) {
  const Value verdict = validate();
  // Must be fatal: the lines below dereference the results of find directly, so they need an
  // object holding both "problems" and "accepted".
  ASSERT_TRUE(verdict.is_object());
  // Each problem becomes its own non-fatal failure, so one run shows them all and the samples are
  // still compared.
  for (const auto& problem : verdict.find("problems")->as_array()) ADD_FAILURE() << problem.as_string();

  const auto& accepted = verdict.find("accepted")->as_array();
  // Guards the indexing below. A longer list would read past the end of samples, and a shorter one
  // would leave the last samples unchecked.
  ASSERT_EQ(accepted.size(), std::size(samples));
  std::set<std::string> tools_with_accepted_sample;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const Sample& s = samples[i];
    // Lasts for one pass of the loop and adds the tool and its arguments to any failure inside it.
    SCOPED_TRACE(std::string(s.tool) + " " + s.arguments);
    EXPECT_EQ(accepted[i].as_bool(), s.schema_accepts) << "the schema judged the sample otherwise";
    // Goes by the validator's actual verdict, not the expected one. If the schema wrongly accepted
    // a max_chars of 511, the line above would fail and the reader would still be tried; a sample
    // wrongly refused does not count towards its tool's coverage.
    if (!accepted[i].as_bool()) continue;
    tools_with_accepted_sample.insert(s.tool);
    const auto* reader = testing_support::reader_for(s.tool);
    // Fatal because the pointer is used next. It ends the whole test, so later samples and the
    // coverage check do not run.
    ASSERT_NE(reader, nullptr);
    // Parses the same text that was sent to node, so the schema and the reader judge the same
    // arguments.
    const auto read = reader->read(json(s.arguments));
    // The streamed part is evaluated only when the expectation fails, so error() is called only
    // when there is no value.
    EXPECT_TRUE(read.has_value()) << "the record refuses what its schema allows: " << read.error().message;
  }
  // Every published tool is exercised.
  for (const auto& tool : mcp_tool_catalog())
    EXPECT_TRUE(tools_with_accepted_sample.contains(tool.find("name")->as_string())) << tool.find("name")->as_string();
}

}  // namespace
}  // namespace ilvo::mcp
