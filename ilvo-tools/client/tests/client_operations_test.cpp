// Every operation against the fake browser: the request it makes (method,
// path, query, body with its key order, headers), the payload it decodes,
// and the time limit it gives the exchange.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "client_fixture.h"

namespace ilvo::client {
namespace {

using test::describe;
using test::kind_of;
using test::ok_envelope;
using test::parse_json;
using test::Route;

// A payload the browser could send, as the client writes the record back.
template <class T>
std::string sample() {
  // Gives the JSON of a default-built T. The same text serves as the scripted reply data and as
  // the expected outcome, so T must come back unchanged after being decoded and written again.
  // Using the client's own writer keeps these cases independent of the field list of each record.
  return kit::json::to_text(T{});
}

using test::OperationCase;

// Each test gets a new fake browser and a client with a 60-second limit from the base fixture.
class ClientOperations : public test::FakeBrowserTest {
 protected:
  // The helper resets the fake before each case, so cases do not see each other's requests. A
  // wrong number of requests is a fatal check inside it and skips the rest of the table, while
  // other mismatches are reported and the table goes on.
  void check(const std::vector<OperationCase>& cases) { test::check_operations(fake, client, cases); }
};

// Bodies are compared as text, so key order and number form count. Optional fields that are unset
// are left out rather than sent as null, and seconds are written as floats, so a timeout of 600 is
// sent as 600.0.
TEST_F(ClientOperations, PagesAndObservations) {
  // JSON has no NaN, so a timeout holding this value must reach the wire as null. That differs
  // from an unset timeout, which drops the key.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These replies stay the same for all cases of an operation, because the cases vary the request
  // and not the payload.
  const auto page_op = sample<PageOperationData>();
  const auto observation = sample<ObservationOperationData>();
  const auto screenshot = sample<ScreenshotOperationData>();
  // The values of a case are its name, the call, the method, the path after /v1, the query, the
  // body and the reply data. The path and query are the encoded forms, so "p/1 é?" has to appear
  // as the single segment p%2F1%20%C3%A9%3F; a bare slash would address another route.
  check({
      {"attach writes url first, also when empty", [](auto& c) { return describe(c.attach_page({.url = ""})); }, "POST",
       "/pages", "", R"({"url":""})", page_op},
      {"attach with every field",
       [](auto& c) {
         // A wait of 0 is a value that was set, so it is written as 0.0. Leaving it out would mean
         // something else to the time limit too, where an unset wait counts as 1 second.
         return describe(c.attach_page({.url = "https://e.com/",
                                        .session_id = "s",
                                        .project_id = "p",
                                        .profile = "pr",
                                        .proxy = "px",
                                        .output = "/tmp/o.html",
                                        .timeout = 12.5,
                                        .wait = 0}));
       },
       "POST", "/pages", "",
       R"({"url":"https://e.com/","session_id":"s","project_id":"p","profile":"pr","proxy":"px","output":"/tmp/o.html","timeout":12.5,"wait":0.0})",
       page_op},
      {"observe sends the empty object and encodes the page id into one segment",
       [](auto& c) { return describe(c.observe_page("p/1 é?", {})); }, "POST", "/pages/p%2F1%20%C3%A9%3F/observe", "",
       "{}", observation},
      {"observe with mode, timeout and wait",
       [](auto& c) {
         // The body carries the caller's 600 and 5 as they are. The 30 seconds added for the
         // exchange belong to the client's own limit, 635 seconds here, and are not sent.
         return describe(c.observe_page("p1", {.mode = ObservationMode::hybrid, .timeout = 600, .wait = 5}));
       },
       "POST", "/pages/p1/observe", "", R"({"mode":"hybrid","timeout":600.0,"wait":5.0})", observation},
      {"a timeout that is not a number is sent as null",
       [=](auto& c) { return describe(c.observe_page("p1", {.timeout = nan})); }, "POST", "/pages/p1/observe", "",
       R"({"timeout":null})", observation},
      {"page action nests the tagged action",
       [](auto& c) {
         // The negative timeout is sent unchanged. Only the client's own limit reacts to it: -200
         // + 1 + 30 is below zero, so the exchange runs under the fallback of 120 seconds.
         return describe(
             c.perform_page_action("p1", {.action = ClickAction{.selector = "#go"}, .output = "o", .timeout = -200}));
       },
       "POST", "/pages/p1/actions", "",
       R"({"action":{"action":"click","selector":"#go"},"output":"o","timeout":-200.0})", page_op},
      {"click-link action",
       [](auto& c) {
         // The tags "click-link" and "fuzzy-link" come from the types used and are not set by the
         // caller. They are written before the fields of their objects, and a scroll of false is
         // sent because it was set.
         return describe(c.perform_page_action(
             "p1", {.action = ClickLinkAction{.link = "Next", .match = {.threshold = 0.5}, .scroll = false}}));
       },
       "POST", "/pages/p1/actions", "",
       R"({"action":{"action":"click-link","link":"Next","match":{"type":"fuzzy-link","threshold":0.5},"scroll":false}})",
       page_op},
      {"navigate back alone",
       [](auto& c) { return describe(c.navigate_and_observe({.navigation = ObservationNavigation::back})); }, "POST",
       "/navigate/observe", "", R"({"navigation":"back"})", observation},
      {"navigate to a url leaves navigation out",
       [](auto& c) { return describe(c.navigate_and_observe({.url = "https://e.com"})); }, "POST", "/navigate/observe",
       "", R"({"url":"https://e.com"})", observation},
      {"navigate with every field",
       [](auto& c) {
         // A url and a navigation kind may be given together, and both are sent. The case before
         // it shows that a url alone does not make the client fill in the navigation.
         return describe(c.navigate_and_observe({.url = "u",
                                                 .navigation = ObservationNavigation::url,
                                                 .session_id = "s",
                                                 .project_id = "p",
                                                 .profile = "pr",
                                                 .proxy = "px",
                                                 .mode = ObservationMode::semantic,
                                                 .timeout = 1,
                                                 .wait = 2}));
       },
       "POST", "/navigate/observe", "",
       R"({"url":"u","navigation":"url","session_id":"s","project_id":"p","profile":"pr","proxy":"px","mode":"semantic","timeout":1.0,"wait":2.0})",
       observation},
      {"current page, mode visual alone",
       [](auto& c) { return describe(c.observe_current_page({.mode = ObservationMode::visual})); }, "POST", "/observe",
       "", R"({"mode":"visual"})", observation},
      {"current page with every field",
       [](auto& c) {
         // The keys follow the order of the record: session and project come first, then mode,
         // timeout and wait. This request has no page id, so the path is fixed and the page is
         // chosen by the body.
         return describe(c.observe_current_page(
             {.session_id = "s", .project_id = "p", .mode = ObservationMode::semantic, .timeout = 3, .wait = 0.5}));
       },
       "POST", "/observe", "", R"({"session_id":"s","project_id":"p","mode":"semantic","timeout":3.0,"wait":0.5})",
       observation},
      {"page screenshot always writes full_page", [](auto& c) { return describe(c.take_page_screenshot("p 1", {})); },
       "POST", "/pages/p%201/screenshot", "", R"({"full_page":false})", screenshot},
      {"page screenshot with every field",
       [](auto& c) {
         // full_page is the one field here without an unset state; the case above it sends false
         // for an empty request. The other fields appear because they are set.
         return describe(c.take_page_screenshot("p1", {.output = "o.webp",
                                                       .format = ScreenshotFormat::webp,
                                                       .quality = 255,
                                                       .full_page = true,
                                                       .timeout = 4,
                                                       .wait = 1}));
       },
       "POST", "/pages/p1/screenshot", "",
       R"({"output":"o.webp","format":"webp","quality":255,"full_page":true,"timeout":4.0,"wait":1.0})", screenshot},
      {"current page screenshot with every field",
       [](auto& c) {
         // A quality of 0 is kept apart from an unset quality and is sent. The session and project
         // ids lead the body, while the rest follows the same order as the page screenshot.
         return describe(c.screenshot_current_page({.session_id = "s",
                                                    .project_id = "p",
                                                    .output = "o.jpg",
                                                    .format = ScreenshotFormat::jpeg,
                                                    .quality = 0,
                                                    .full_page = false,
                                                    .timeout = 4,
                                                    .wait = 1}));
       },
       "POST", "/screenshot", "",
       R"({"session_id":"s","project_id":"p","output":"o.jpg","format":"jpeg","quality":0,"full_page":false,"timeout":4.0,"wait":1.0})",
       screenshot},
      {"observation actions: an empty list is sent",
       [](auto& c) { return describe(c.perform_observation_action("o 1", {})); }, "POST", "/observations/o%201/actions",
       "", R"({"actions":[]})", observation},
      {"observation actions in order, then mode, timeout, wait",
       [](auto& c) {
         // The refs run e2 then e1 so that sorting them would show. An action without text drops
         // that key, and each action is written in its own object before the options of the whole
         // request.
         return describe(c.perform_observation_action(
             "o1", {.actions = {{.ref = "e2", .action = ObservationActionKind::click},
                                {.ref = "e1", .action = ObservationActionKind::type, .text = "hi"}},
                    .mode = ObservationMode::semantic,
                    .timeout = 9,
                    .wait = 0}));
       },
       "POST", "/observations/o1/actions", "",
       R"({"actions":[{"ref":"e2","action":"click"},{"ref":"e1","action":"type","text":"hi"}],"mode":"semantic","timeout":9.0,"wait":0.0})",
       observation},
      {"find with nothing set", [](auto& c) { return describe(c.find_in_observation("o/1", {})); }, "POST",
       "/observations/o%2F1/find", "", "{}", sample<ObservationFindData>()},
      {"find with every field",
       [](auto& c) { return describe(c.find_in_observation("o1", {.query = "q", .role = "button", .limit = 5})); },
       "POST", "/observations/o1/find", "", R"({"query":"q","role":"button","limit":5})",
       sample<ObservationFindData>()},
      {"notifications", [](auto& c) { return describe(c.list_notifications()); }, "GET", "/notifications", "",
       std::nullopt, sample<BrowserNotificationListData>()},
      {"status", [](auto& c) { return describe(c.status()); }, "GET", "/status", "", std::nullopt,
       sample<StatusReport>()},
      {"health", [](auto& c) { return describe(c.health()); }, "GET", "/health", "", std::nullopt, sample<Health>()},
  });
}

// Most diagnostic replies are free-form JSON that the client hands back without a record type, so
// one value serves them all. Its keys are out of alphabetical order and it holds a null, a float
// and a nested object, which shows that nothing is sorted, dropped or reshaped on the way.
TEST_F(ClientOperations, SessionsProjectsProxiesAndDiagnostics) {
  const auto session = sample<SessionData>();
  const auto sessions = sample<SessionListData>();
  const std::string value = R"({"z":[null,1.5],"a":{"b":"c"}})";  // key order kept
  // Queries are compared in encoded form. In "a/b c&d" the ampersand must become %26, or the rest
  // would read as a second parameter. An unset project id gives no query at all, while an empty
  // one still gives "project_id=". Cases with std::nullopt as the body also require that no
  // Content-Type header was sent; a ping has the body {} and so does send one.
  check({
      {"projects", [](auto& c) { return describe(c.list_projects()); }, "GET", "/projects", "", std::nullopt, value},
      {"all sessions", [](auto& c) { return describe(c.list_sessions_in_project(std::nullopt)); }, "GET", "/sessions",
       "", std::nullopt, sessions},
      {"sessions of a project: a slash stays inside the value",
       [](auto& c) { return describe(c.list_sessions_in_project("a/b c&d")); }, "GET", "/sessions",
       "project_id=a%2Fb%20c%26d", std::nullopt, sessions},
      {"an empty project id is sent as an empty value",
       [](auto& c) { return describe(c.list_sessions_in_project("")); }, "GET", "/sessions",
       "project_id=", std::nullopt, sessions},
      {"create with nothing set", [](auto& c) { return describe(c.create_session({})); }, "POST", "/sessions", "", "{}",
       session},
      {"create with a project only", [](auto& c) { return describe(c.create_session({.project_id = "p"})); }, "POST",
       "/sessions", "", R"({"project_id":"p"})", session},
      {"create with every field, no proxy written as null",
       [](auto& c) {
         // An empty optional string set as the proxy alias is written as null, while an alias that
         // is not set at all drops the key, as in the case with nothing set. The two must stay
         // distinct in the request type. The size limit of -1 is passed on without a range check.
         return describe(c.create_session({.project_id = "p",
                                           .group_id = "g",
                                           .lifetime = IndefiniteLifetime{},
                                           .name = "n",
                                           .profile = "pr",
                                           .proxy_alias = std::optional<std::string>(),
                                           .adblock_enabled = true,
                                           .image_blocking_mode = ImageBlockingMode::over_limit,
                                           .image_size_limit_kb = -1}));
       },
       "POST", "/sessions", "",
       R"({"project_id":"p","group_id":"g","lifetime":{"type":"indefinite"},"name":"n","profile":"pr","proxy_alias":null,"adblock_enabled":true,"image_blocking_mode":"over_limit","image_size_limit_kb":-1})",
       session},
      {"create with an inactivity lifetime and a proxy alias",
       [](auto& c) {
         // The lifetime type picks the tag, and only the inactivity form adds timeout_seconds. The
         // blocking mode `none` is a value of its own and is sent as "none", not left out.
         return describe(c.create_session({.lifetime = InactivityLifetime{120},
                                           .proxy_alias = "residential",
                                           .image_blocking_mode = ImageBlockingMode::none}));
       },
       "POST", "/sessions", "",
       R"({"lifetime":{"type":"inactivity","timeout_seconds":120},"proxy_alias":"residential","image_blocking_mode":"none"})",
       session},
      {"delete", [](auto& c) { return describe(c.delete_session("s/1")); }, "DELETE", "/sessions/s%2F1", "",
       std::nullopt, R"({"deleted_id":"s/1"})"},
      {"ping sends the empty object", [](auto& c) { return describe(c.ping_session("s1")); }, "POST",
       "/sessions/s1/ping", "", "{}", session},
      {"trace with the limit alone", [](auto& c) { return describe(c.session_trace("s1", std::nullopt, 50)); }, "GET",
       "/sessions/s1/trace", "limit=50", std::nullopt, value},
      {"trace with a limit of 0 and an after value",
       [](auto& c) { return describe(c.session_trace("s 1", "req 7&x", 0)); }, "GET", "/sessions/s%201/trace",
       "limit=0&after=req%207%26x", std::nullopt, value},
      {"debug state", [](auto& c) { return describe(c.debug_state("s1")); }, "GET", "/sessions/s1/debug-state", "",
       std::nullopt, value},
      {"debug bundle without a since id",
       [](auto& c) { return describe(c.debug_bundle("s1", std::nullopt, true, false)); }, "POST",
       "/sessions/s1/debug-bundle", "", R"({"include_html":true,"include_screenshot":false})", value},
      {"debug bundle with an empty since id", [](auto& c) { return describe(c.debug_bundle("s1", "", false, true)); },
       "POST", "/sessions/s1/debug-bundle", "",
       R"({"include_html":false,"include_screenshot":true,"since_request_id":""})", value},
      {"network request encodes both identifiers", [](auto& c) { return describe(c.network_request("s 1", "n/2")); },
       "GET", "/sessions/s%201/network-requests/n%2F2", "", std::nullopt, value},
      {"network capture sends null unchanged",
       [](auto& c) { return describe(c.network_capture_configure("s1", nullptr)); }, "PUT",
       "/sessions/s1/network-capture", "", "null", "null"},
      {"network capture keeps the caller's key order",
       [](auto& c) { return describe(c.network_capture_configure("s1", parse_json(R"({"z":1,"a":[true]})"))); }, "PUT",
       "/sessions/s1/network-capture", "", R"({"z":1,"a":[true]})", value},
      {"proxies", [](auto& c) { return describe(c.list_proxies()); }, "GET", "/proxies", "", std::nullopt,
       sample<ProxyListData>()},
  });
}

// Each operation gets a time limit of half a second: the long page
// operations through their own timeout (-29.5 + 0 + 30 s), the others
// through the client's. The fake holds every head back for much longer, so
// an operation that used the other limit would succeed instead of failing.
// All run at once on one shared client.
TEST_F(ClientOperations, EachOperationUsesItsOwnTimeLimit) {
  using Call = std::function<std::string(const IlvoClient&)>;
  // A copy with the short limit; `client` itself keeps its 60 seconds, which the long operations
  // below must not use.
  const auto quick = client.with_timeout(std::chrono::milliseconds(500));
  // Both must be set: with the default wait of 1 second the sum would be 1.5 seconds instead of
  // 0.5.
  const std::optional<double> t = -29.5, w = 0;
  // `on` names the client a case runs on. Long operations run on the 60-second client and must
  // shorten the limit through t and w. The others run on `quick` and pass no timeout, so only the
  // client's limit can stop them early. A new operation belongs in the group whose rule it
  // follows.
  const struct {
    std::string method, path;
    const IlvoClient* on;
    Call call;
  } cases[] = {
      {"POST", "/pages", &client,
       [&](auto& c) { return kind_of(c.attach_page({.url = "u", .timeout = t, .wait = w})); }},
      {"POST", "/pages/p/observe", &client,
       [&](auto& c) { return kind_of(c.observe_page("p", {.timeout = t, .wait = w})); }},
      {"POST", "/pages/p/actions", &client,
       [&](auto& c) {
         return kind_of(c.perform_page_action("p", {.action = WaitAction{1}, .timeout = t, .wait = w}));
       }},
      {"POST", "/navigate/observe", &client,
       [&](auto& c) { return kind_of(c.navigate_and_observe({.timeout = t, .wait = w})); }},
      {"POST", "/observe", &client,
       [&](auto& c) { return kind_of(c.observe_current_page({.timeout = t, .wait = w})); }},
      {"POST", "/pages/p/screenshot", &client,
       [&](auto& c) { return kind_of(c.take_page_screenshot("p", {.timeout = t, .wait = w})); }},
      {"POST", "/screenshot", &client,
       [&](auto& c) { return kind_of(c.screenshot_current_page({.timeout = t, .wait = w})); }},
      {"POST", "/observations/o/actions", &client,
       [&](auto& c) { return kind_of(c.perform_observation_action("o", {.timeout = t, .wait = w})); }},
      {"POST", "/observations/o/find", &quick, [](auto& c) { return kind_of(c.find_in_observation("o", {})); }},
      {"GET", "/notifications", &quick, [](auto& c) { return kind_of(c.list_notifications()); }},
      {"GET", "/status", &quick, [](auto& c) { return kind_of(c.status()); }},
      {"GET", "/health", &quick, [](auto& c) { return kind_of(c.health()); }},
      {"GET", "/projects", &quick, [](auto& c) { return kind_of(c.list_projects()); }},
      {"GET", "/sessions", &quick, [](auto& c) { return kind_of(c.list_sessions_in_project("p")); }},
      {"POST", "/sessions", &quick, [](auto& c) { return kind_of(c.create_session({})); }},
      {"DELETE", "/sessions/s", &quick, [](auto& c) { return kind_of(c.delete_session("s")); }},
      {"POST", "/sessions/s/ping", &quick, [](auto& c) { return kind_of(c.ping_session("s")); }},
      {"GET", "/sessions/s/trace", &quick, [](auto& c) { return kind_of(c.session_trace("s", "a", 5)); }},
      {"GET", "/sessions/s/debug-state", &quick, [](auto& c) { return kind_of(c.debug_state("s")); }},
      {"POST", "/sessions/s/debug-bundle", &quick,
       [](auto& c) { return kind_of(c.debug_bundle("s", std::nullopt, false, false)); }},
      {"GET", "/sessions/s/network-requests/n", &quick, [](auto& c) { return kind_of(c.network_request("s", "n")); }},
      {"PUT", "/sessions/s/network-capture", &quick,
       [](auto& c) { return kind_of(c.network_capture_configure("s", kit::json::Object{})); }},
      {"GET", "/proxies", &quick, [](auto& c) { return kind_of(c.list_proxies()); }},
      {"GET", "/observations/o", &quick, [](auto& c) { return kind_of(c.get_observation("o")); }},
      {"GET", "/model-providers", &quick, [](auto& c) { return kind_of(c.model_providers()); }},
      {"POST", "/capture", &client,
       [&](auto& c) { return kind_of(c.capture_current_page({.timeout = t, .wait = w})); }},
  };
  // One route for each case. No two cases share both method and path, so a call finds its own
  // reply in whatever order the threads arrive.
  std::vector<Route> routes;
  // The delay of 20 seconds lies between the two limits. It is far above the half second that
  // should apply, and below the 60 seconds of `client`, so a wrong limit would let the reply
  // arrive. A delay above 60 would make both limits fail alike and hide the mistake.
  for (const auto& c : cases)
    routes.push_back({.method = c.method, .path = c.path, .body = ok_envelope("{}"), .delay_ms = 20000});
  // The routes have to be in place before the first thread starts calling.
  script(routes);

  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates; that is why no lock is needed.
  std::vector<std::string> outcomes(std::size(cases));
  {
    // The block sets the order: leaving it destroys the jthreads, which joins them, and only then
    // are the outcomes read. Running the calls together also keeps the test near the length of one
    // limit instead of the sum of all of them.
    std::vector<std::jthread> threads;
    // The index is captured by value because the loop changes it while earlier threads still run.
    // The tables are captured by reference and outlive the threads.
    for (std::size_t i = 0; i < std::size(cases); ++i)
      threads.emplace_back([&, i] { outcomes[i] = cases[i].call(*cases[i].on); });
  }
  // Checked on the main thread after the join. Only the kind is compared, and the path in the
  // message tells which operation missed its limit.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "Transport") << cases[i].path;
}

// The empty base URL is accepted when the client is copied and refused when an operation is
// called. The calls below cover POST, GET, DELETE and PUT, with and without a page-style time
// limit, and all give the same protocol error.
TEST_F(ClientOperations, EmptyBaseUrlFailsEveryOperationWithoutSending) {
  const auto none = client.with_base_url("");
  // The prefix is the error kind added by describe; the rest is the client's own wording.
  const std::string want = "Protocol: Ilvo RPC base URL cannot be empty";
  EXPECT_EQ(describe(none.attach_page({.url = "u"})), want);
  EXPECT_EQ(describe(none.observe_current_page({})), want);
  EXPECT_EQ(describe(none.find_in_observation("o", {})), want);
  EXPECT_EQ(describe(none.create_session({})), want);
  EXPECT_EQ(describe(none.delete_session("s")), want);
  EXPECT_EQ(describe(none.session_trace("s", std::nullopt, 1)), want);
  EXPECT_EQ(describe(none.network_capture_configure("s", nullptr)), want);
  // The fake is new for this test and nothing else has called it, so an empty list means that none
  // of these calls reached it.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace ilvo::client
