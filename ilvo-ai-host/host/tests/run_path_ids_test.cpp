// `ilvo-ai-host run` against a browser that names its observation "..", "."
// or "": the model acts on and searches that observation, and neither request
// leaves the observation's own route (a URL would step over "/observations/"
// and reach "/v1/actions" or "/v1/find", drop the dot, or leave an empty
// segment that a router merges away).
#include <gtest/gtest.h>

#include "host_process.h"
#include "ilvo/client/observation.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "provider_replies.h"

namespace ilvo::host {
namespace {

namespace json = kit::json;

using test::browser_route;
using test::provider_route;
using test::text_reply;
using test::tool_call_reply;

std::string page_observed_as(std::string id) {
  client::ObservationOperationData page;
  page.page = {.id = "p1", .session_id = "s1", .url = "https://news.test/"};
  page.observation.id = std::move(id);
  page.observation.document_sequence = 1;
  page.observation.title = "Test Town News";
  page.observation.viewport = {.css_width = 1280, .css_height = 800};
  page.observation.content = {{.kind = "paragraph", .text = "Weekly news."}};
  page.observation.elements = {{.ref = "e2", .role = "button", .name = "Subscribe", .in_viewport = true}};
  return json::to_text(page);
}

TEST(ProcessRunPathIds, AnObservationNamedEmptyOrWithDotsReachesNoOtherRoute) {
  for (const std::string id : {"..", ".", ""}) {
    SCOPED_TRACE(json::to_text(id));
    peers::FakeBrowser browser;
    peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
    const std::string find_data = R"({"observation_id":")" + id + R"(","matches":[],"total_matches":0})";
    json::Array routes{test::ready_status_route(), browser_route("POST", "/v1/navigate/observe", page_observed_as(id))};
    // Where the id would lead, answering as if all went well.
    for (const std::string prefix : {"/v1", "/v1/observations", "/v1/observations/", "/v1/observations/."}) {
      routes.push_back(browser_route("POST", prefix + "/actions", page_observed_as("o2")));
      routes.push_back(browser_route("POST", prefix + "/find", find_data));
    }
    browser.script(std::move(routes));
    const std::string target = json::to_text(id);
    provider.script(json::Array{
        provider_route(tool_call_reply("c1", "ilvo_begin_task", R"({"task":"interact","url":"https://news.test/"})")),
        provider_route(tool_call_reply(
            "c2", "ilvo_action", R"({"observation_id":)" + target + R"(,"actions":[{"ref":"e2","action":"click"}]})")),
        provider_route(tool_call_reply("c3", "ilvo_find", R"({"observation_id":)" + target + R"(,"query":"news"})")),
        provider_route(text_reply("Could not subscribe."))});

    const auto o = test::host_program({"run", "--provider", "openai-compatible", "--base-url", provider.base_url(),
                                       "--model", "m", "--session-id", "s1", "Subscribe"},
                                      {.env = {{"ILVO_AGENT_PORT", std::to_string(browser.port())}}});
    EXPECT_EQ(o.status, 0) << o.err;
    // Both refused calls count against the retry limit, which the answer names.
    EXPECT_TRUE(o.out.starts_with("Could not subscribe.")) << o.out;
    std::vector<std::string> calls;
    for (const auto& r : browser.requests()) calls.push_back(r.method + " " + r.path);
    EXPECT_EQ(calls, (std::vector<std::string>{"GET /v1/status", "POST /v1/navigate/observe"}));
    EXPECT_EQ(provider.requests().size(), 4u);
  }
}

}  // namespace
}  // namespace ilvo::host
