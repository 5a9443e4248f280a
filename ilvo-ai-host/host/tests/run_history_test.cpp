// What the model is told across turns, end to end: the built `ilvo-ai-host
// run` against the fake browser and a scripted provider of each request
// dialect that records every request. The model reads three pages, one per
// turn, with the same call ID every turn (as OpenAI-compatible servers do
// with "call_0"); each request must carry every page read so far, older
// results as receipts of their own call and the newest whole.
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

// Each event becomes one "data: " line closed by a blank line, which is what ends an event in the
// event-stream format. Compact JSON matters here: a line break inside the payload would cut the
// event in two.
std::string sse(const std::vector<json::Value>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + json::to_compact(e) + "\n\n";
  return out;
}

// Unwraps the parse result unchecked, so the text must be valid JSON. Gemini and Ollama need it
// because they carry tool arguments as an object, while the other dialects carry them as JSON
// text.
json::Value object_of(std::string_view text) { return *json::from_text<json::Value>(text); }

// One provider dialect: how it is started, its endpoint, its replies and
// where its requests carry the tool results.
struct Dialect {
  // Passed to `--provider`, and also what run() goes by when it chooses the base URL and whether
  // to supply a key.
  std::string provider;
  std::string method_path;  // the streamed turn's endpoint, after the origin
  // Empty when the endpoint takes no query; the scripted route then gets no "query" entry at all.
  std::string query;
  std::string content_type;
  // Builds a whole reply body that asks for one tool call. `arguments` is JSON text; each dialect
  // embeds it as a string or parses it into an object, as its format wants.
  std::function<std::string(const std::string& id, const std::string& name, const std::string& arguments)> call;
  // Builds a whole reply body with plain text and no tool call, which is what ends the run.
  std::function<std::string(const std::string& text)> text;
  // The text of every tool result of one request body, in order.
  std::function<std::vector<std::string>(const json::Value& body)> results;
};

// A string comes back without quotes, so that a check on how a result begins sees its first real
// character. Any other value is serialized, so it can still be searched as text.
std::string string_or_compact(const json::Value& v) { return v.is_string() ? v.as_string() : json::to_compact(v); }

// Serves both the openai-compatible and the Ollama dialect, since both send results back as
// "messages" entries with the role "tool". Every message must have a "role" and every tool message
// a "content", because neither lookup is checked.
std::vector<std::string> chat_results(const json::Value& body) {
  std::vector<std::string> out;
  for (const auto& m : body.find("messages")->as_array())
    if (m.find("role")->as_string() == "tool") out.push_back(string_or_compact(*m.find("content")));
  return out;
}

// A Messages stream of one content block: its start, one delta, the stop.
std::string messages_stream(json::Value block, json::Value delta, std::string stop_reason) {
  // The block opens empty and the delta fills it; index 0 ties start, delta and stop to the same
  // block. The stop reason comes only in the later message_delta: "tool_use" after a call,
  // "end_turn" after text.
  return sse({json::Object{{"type", "message_start"},
                           {"message", json::Object{{"id", "msg"}, {"role", "assistant"}, {"content", json::Array{}}}}},
              json::Object{{"type", "content_block_start"}, {"index", 0}, {"content_block", std::move(block)}},
              json::Object{{"type", "content_block_delta"}, {"index", 0}, {"delta", std::move(delta)}},
              json::Object{{"type", "content_block_stop"}, {"index", 0}},
              json::Object{{"type", "message_delta"}, {"delta", json::Object{{"stop_reason", std::move(stop_reason)}}}},
              json::Object{{"type", "message_stop"}}});
}

// Builds one entry per request format. The braces fill Dialect's fields by position, so a field
// added or moved in the struct must be added or moved in each entry too. The two "results" readers
// shared through chat_results fit because those requests have the same shape.
std::vector<Dialect> dialects() {
  Dialect chat{"openai-compatible",
               "/v1/chat/completions",
               "",
               "text/event-stream",
               [](const std::string& id, const std::string& name, const std::string& arguments) {
                 return test::tool_call_reply(id, name, arguments);
               },
               [](const std::string& text) { return test::text_reply(text); },
               chat_results};
  Dialect responses{
      "openai",
      "/v1/responses",
      "",
      "text/event-stream",
      [](const std::string& id, const std::string& name, const std::string& arguments) {
        // The caller's ID goes into "call_id", the field that pairs a call with its output; "id"
        // names the item itself and stays fixed. The same item is sent twice, once as done and
        // once inside the completed response, and must still count as one call.
        const json::Value item = json::Object{
            {"id", "fc1"}, {"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", arguments}};
        return sse({json::Object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
                    json::Object{{"type", "response.completed"},
                                 {"response",
                                  json::Object{{"id", "r"}, {"status", "completed"}, {"output", json::Array{item}}}}}});
      },
      [](const std::string& text) {
        // The text reaches the host three times: as a delta, in the finished item and in the
        // completed response. The test compares the program's output with a single copy, so a
        // reader that added them up would fail.
        const json::Value item =
            json::Object{{"id", "m1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"content", json::Array{json::Object{{"type", "output_text"}, {"text", text}}}}};
        return sse({json::Object{{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", text}},
                    json::Object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
                    json::Object{{"type", "response.completed"},
                                 {"response",
                                  json::Object{{"id", "r"}, {"status", "completed"}, {"output", json::Array{item}}}}}});
      },
      [](const json::Value& body) {
        // Input items of several kinds share one list and may lack a "type", hence the null check
        // before it is read. Only "function_call_output" items hold results.
        std::vector<std::string> out;
        for (const auto& i : body.find("input")->as_array())
          if (const auto* t = i.find("type"); t && t->as_string() == "function_call_output")
            out.push_back(string_or_compact(*i.find("output")));
        return out;
      }};
  Dialect messages{"anthropic",
                   "/v1/messages",
                   "",
                   "text/event-stream",
                   [](const std::string& id, const std::string& name, const std::string& arguments) {
                     // The block starts with an empty "input"; the arguments then arrive as JSON
                     // text in one input_json_delta, which the reader has to collect and parse.
                     return messages_stream(
                         json::Object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Object{}}},
                         json::Object{{"type", "input_json_delta"}, {"partial_json", arguments}}, "tool_use");
                   },
                   [](const std::string& text) {
                     // The block's own text is empty, so the answer is carried by the delta alone.
                     return messages_stream(json::Object{{"type", "text"}, {"text", ""}},
                                            json::Object{{"type", "text_delta"}, {"text", text}}, "end_turn");
                   },
                   [](const json::Value& body) {
                     // A message's content may be a plain string, which holds no blocks, so only
                     // arrays are searched. Each tool_result is read through its first content
                     // block, which must exist and have a "text".
                     std::vector<std::string> out;
                     for (const auto& m : body.find("messages")->as_array())
                       if (const auto* c = m.find("content"); c && c->is_array())
                         for (const auto& b : c->as_array())
                           if (b.find("type")->as_string() == "tool_result")
                             out.push_back(b.find("content")->as_array()[0].find("text")->as_string());
                     return out;
                   }};
  Dialect gemini{
      "gemini",
      "/v1/models/m:streamGenerateContent",
      "alt=sse",
      "text/event-stream",
      [](const std::string& id, const std::string& name, const std::string& arguments) {
        // Here "args" is an object, not JSON text, and the call's ID travels as "id" within the
        // functionCall itself.
        const json::Value call = json::Object{{"name", name}, {"args", object_of(arguments)}, {"id", id}};
        // The whole reply is one event. Its finishReason is "STOP" just as for a text answer, so
        // only the functionCall part shows that a tool is wanted.
        return sse({json::Object{
            {"candidates", json::Array{json::Object{
                               {"content", json::Object{{"role", "model"},
                                                        {"parts", json::Array{json::Object{{"functionCall", call}}}}}},
                               {"finishReason", "STOP"}}}}}});
      },
      [](const std::string& text) {
        return sse({json::Object{
            {"candidates",
             json::Array{json::Object{
                 {"content", json::Object{{"role", "model"}, {"parts", json::Array{json::Object{{"text", text}}}}}},
                 {"finishReason", "STOP"}}}}}});
      },
      [](const json::Value& body) {
        // A functionResponse wraps its result in a "response" object. The "output" member is taken
        // when there is one; otherwise the whole object is compared as compact JSON, so a result
        // of another shape shows up in the failure message.
        std::vector<std::string> out;
        for (const auto& c : body.find("contents")->as_array())
          for (const auto& p : c.find("parts")->as_array())
            if (const auto* r = p.find("functionResponse")) {
              const auto& response = *r->find("response");
              const auto* output = response.find("output");
              out.push_back(string_or_compact(output ? *output : response));
            }
        return out;
      }};
  // Ollama gives no call IDs; the harness makes one per call.
  Dialect ollama{
      "ollama",
      "/api/chat",
      "",
      "application/x-ndjson",
      [](const std::string&, const std::string& name, const std::string& arguments) {
        // The ID parameter is left unnamed because it has no place in this format; name and
        // argument object are all that is sent.
        const json::Value call =
            json::Object{{"function", json::Object{{"name", name}, {"arguments", object_of(arguments)}}}};
        // Two lines of newline-delimited JSON: the first carries the call with "done" false, the
        // second is empty and closes the stream. The call must be remembered from the first line,
        // as the closing one does not repeat it.
        return json::to_compact(json::Value(json::Object{
                   {"message", json::Object{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Array{call}}}},
                   {"done", false}})) +
               "\n" + R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})" + "\n";
      },
      [](const std::string& text) {
        // Text and end of stream share a single line here, so content on a line with "done" true
        // must still be read.
        return json::to_compact(
                   json::Value(json::Object{{"message", json::Object{{"role", "assistant"}, {"content", text}}},
                                            {"done", true},
                                            {"done_reason", "stop"}})) +
               "\n";
      },
      chat_results};
  return {chat, responses, messages, gemini, ollama};
}

// A page whose one paragraph is `text`, as observation `id`.
std::string page(std::string url, std::string id, std::string text) {
  // Everything but the URL, the observation ID and the text is the same for each page, so those
  // three are what tells pages apart. The session "s1" is the one run() passes with
  // `--session-id`.
  client::ObservationOperationData p;
  p.page = {.id = "p1", .session_id = "s1", .url = std::move(url)};
  p.observation.id = std::move(id);
  p.observation.document_sequence = 1;
  p.observation.title = "Notes";
  p.observation.viewport = {.css_width = 1280, .css_height = 800};
  p.observation.content = {{.kind = "paragraph", .text = std::move(text)}};
  return json::to_text(p);
}

// One page to be read: where it is, the observation ID its receipt must name, and the sentence
// that proves its content reached the model.
struct Read {
  std::string url, observation, text;
};
// Listed in reading order; the test derives each result's expected place from the index. No
// sentence or observation ID occurs in another entry, so a match identifies one page.
const std::vector<Read> reads = {{"https://a.test/", "oA", "Alpha harbour opens at seven."},
                                 {"https://b.test/", "oB", "Bravo bakery sells rye bread."},
                                 {"https://c.test/", "oC", "Charlie ferry leaves at noon."}};

// How a result begins once it has been cut down to a receipt. It must match the host's wording
// exactly, since it is compared as a prefix.
constexpr std::string_view receipt_opening = "Ilvo PAGE EVIDENCE RECEIPT";

// Two scripted HTTP servers around the real program: one in the browser's place, one in the model
// provider's. A test scripts both, calls run(), then reads from `provider` what the model would
// have seen.
class ProcessRunHistory : public ::testing::Test {
 protected:
  // Starts the host for one dialect and waits for its outcome. Only `d.provider` is used, so a
  // caller may leave the other fields empty. Both servers must be scripted before the call.
  test_support::ProcessOutcome run(const Dialect& d) {
    std::vector<std::string> args{"run",
                                  "--provider",
                                  d.provider,
                                  "--base-url",
                                  d.provider == "ollama" ? provider.origin() : provider.base_url(),
                                  "--model",
                                  "m",
                                  "--session-id",
                                  "s1"};
    // The host finds the fake browser by its port, handed over in the environment.
    test_support::ProcessOptions options{.env = {{"ILVO_AGENT_PORT", std::to_string(browser.port())}}};
    // These two providers run without a key. For the others the flag and the input go together:
    // the key is read from the first line of stdin, and a blank line there is an error.
    if (d.provider != "ollama" && d.provider != "openai-compatible") {
      args.push_back("--api-key-stdin");
      options.input = "sk-test\n";
    }
    // The prompt follows the options as separate words, the way a shell would pass it unquoted.
    for (const char* w : {"Collect", "the", "three", "notes"}) args.emplace_back(w);
    return test::host_program(args, options);
  }

  peers::FakeBrowser browser;
  // The same kind of scripted server as the browser, because all it has to do is answer with fixed
  // replies and record the requests.
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
};

// Each dialect plays five model turns: begin_task, three reads and the answer. Request 0 therefore
// carries no result and request 4 carries four: three receipts, then the last page whole.
TEST_F(ProcessRunHistory, EveryRequestCarriesEachPageReadSoFarInItsOwnPlace) {
  for (const auto& d : dialects()) {
    SCOPED_TRACE(d.provider);
    // The servers live for the whole test while the loop reuses them for each dialect. Without the
    // resets the requests of an earlier dialect would be counted among the five expected below.
    browser.reset();
    provider.reset();
    json::Array browser_routes{test::ready_status_route(),
                               browser_route("POST", "/v1/observe", page("about:blank", "o0", "Empty tab."))};
    // The three reads hit the same method and path, so the order of these routes decides which
    // page each read gets.
    for (const auto& r : reads)
      browser_routes.push_back(browser_route("POST", "/v1/navigate/observe", page(r.url, r.observation, r.text), 1));
    browser.script(browser_routes);

    // Every turn of a dialect goes to one endpoint. A route is good for a single request, so the
    // order in the script becomes the order of the turns.
    const auto route = [&](std::string body) {
      json::Object r{{"method", "POST"},
                     {"path", d.method_path},
                     {"content_type", d.content_type},
                     {"body", std::move(body)},
                     {"times", 1}};
      if (!d.query.empty()) r.insert_or_assign("query", d.query);
      return json::Value(std::move(r));
    };
    json::Array provider_routes;
    // Anthropic's output ceiling is read from the model's metadata first.
    if (d.provider == "anthropic")
      provider_routes.push_back(json::Object{
          {"method", "GET"}, {"path", "/v1/models/m"}, {"json", json::Object{{"id", "m"}, {"max_tokens", 4096}}}});
    // This first call names no page. Its result takes place 0 and moves every read one place on,
    // which the index checks below rely on.
    provider_routes.push_back(route(d.call("call_0", "ilvo_begin_task", R"({"task":"read"})")));
    for (const auto& r : reads)
      provider_routes.push_back(route(d.call("call_0", "ilvo_read", R"({"url":")" + r.url + R"("})")));
    provider_routes.push_back(route(d.text("Alpha opens at seven, Bravo sells rye, Charlie leaves at noon.")));
    provider.script(provider_routes);

    const auto o = run(d);
    // Stops the test at the first dialect that fails, because the checks below would index
    // requests that were never sent.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Alpha opens at seven, Bravo sells rye, Charlie leaves at noon.\n");

    // Only the model turns are POST requests; Anthropic's metadata lookup is a GET and is left
    // out, so the count is the same for every dialect.
    std::vector<json::Value> sent;
    for (const auto& r : provider.requests())
      if (r.method == "POST") sent.push_back(*json::from_text<json::Value>(r.body.value_or("")));
    ASSERT_EQ(sent.size(), 5u);
    // Request k follows k results: begin_task's, then one read each.
    for (std::size_t k = 1; k < sent.size(); ++k) {
      SCOPED_TRACE("request " + std::to_string(k));
      const auto results = d.results(sent[k]);
      // Must stop the test on a mismatch, since the lines below index `results` up to k - 1.
      ASSERT_EQ(results.size(), k);
      const std::string text = json::to_compact(sent[k]);
      // Covers all results but the newest: at k = 3 it checks places 0 and 1 and leaves place 2 to
      // the check for a whole page.
      for (std::size_t j = 0; j + 1 < k; ++j) {
        // An older result is the receipt of its own call.
        EXPECT_TRUE(results[j].starts_with(receipt_opening)) << j << ": " << results[j];
        // Read r sits at place r + 1, after begin_task's result. So place 2 must name oB and
        // neither oA nor oC, and place 0 must name none of them. With one call ID for all turns,
        // this is what catches a receipt attached to the wrong call.
        for (std::size_t r = 0; r < reads.size(); ++r)
          EXPECT_EQ(results[j].find("observation=" + reads[r].observation) != std::string::npos, r + 1 == j)
              << j << ": " << results[j];
      }
      // At k = 1 the newest result is begin_task's and holds no page. From then on the newest is
      // read k - 2: at k = 4, place 3 holds the third page.
      if (k >= 2) {
        EXPECT_NE(results[k - 1].find(reads[k - 2].text), std::string::npos) << results[k - 1];
      }
      // Every page read so far reaches the model, whole or as evidence.
      for (std::size_t r = 0; r + 2 <= k; ++r) EXPECT_NE(text.find(reads[r].text), std::string::npos) << r;
    }
  }
}

// Gemini may give a call the "id" "": the run takes it as no ID, so each such
// call runs under a local ID of its own (two in one reply included), and its
// result goes back without an "id" while the model's item keeps what it sent.
TEST_F(ProcessRunHistory, GeminiCallsWithAnEmptyIdRunUnderLocalIds) {
  // Takes a list of parts, unlike the dialect's own builder, so that one reply can hold two calls.
  const auto gemini_reply = [](json::Array parts) {
    return sse(
        {json::Object{{"candidates", json::Array{json::Object{
                                         {"content", json::Object{{"role", "model"}, {"parts", std::move(parts)}}},
                                         {"finishReason", "STOP"}}}}}});
  };
  // The "id" is present but empty, which is a different case from leaving it out.
  const auto call = [](std::string name, std::string_view arguments) {
    return json::Value(json::Object{
        {"functionCall", json::Object{{"name", std::move(name)}, {"args", object_of(arguments)}, {"id", ""}}}});
  };
  json::Array browser_routes{test::ready_status_route(),
                             browser_route("POST", "/v1/observe", page("about:blank", "o0", "Empty tab."))};
  for (const auto& r : reads)
    browser_routes.push_back(browser_route("POST", "/v1/navigate/observe", page(r.url, r.observation, r.text), 1));
  browser.script(browser_routes);
  // The model name "m" in the path is the one run() passes with `--model`.
  const auto route = [](std::string body) {
    return json::Value(json::Object{{"method", "POST"},
                                    {"path", "/v1/models/m:streamGenerateContent"},
                                    {"query", "alt=sse"},
                                    {"content_type", "text/event-stream"},
                                    {"body", std::move(body)},
                                    {"times", 1}});
  };
  // Three replies make three requests: the two reads share a reply, and their results go back
  // together in the last request.
  provider.script(json::Array{
      route(gemini_reply(json::Array{call("ilvo_begin_task", R"({"task":"read"})")})),
      route(gemini_reply(json::Array{call("ilvo_read", R"({"url":"https://a.test/"})"),
                                     call("ilvo_read", R"({"url":"https://b.test/"})")})),
      route(gemini_reply(json::Array{json::Object{{"text", "Alpha opens at seven, Bravo sells rye."}}})),
  });

  // run() looks at nothing but the provider, so the remaining fields can stay empty.
  const auto o = run(Dialect{.provider = "gemini"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Alpha opens at seven, Bravo sells rye.\n");
  std::vector<json::Value> sent;
  for (const auto& r : provider.requests())
    if (r.method == "POST") sent.push_back(*json::from_text<json::Value>(r.body.value_or("")));
  ASSERT_EQ(sent.size(), 3u);
  // The last request repeats the whole conversation, so all three calls and all three results can
  // be counted in it. The counts also keep the checks inside the loop from passing merely because
  // no part matched.
  std::size_t calls = 0, responses = 0;
  for (const auto& c : sent[2].find("contents")->as_array())
    for (const auto& p : c.find("parts")->as_array()) {
      if (const auto* f = p.find("functionCall")) {
        ++calls;
        // The model's own item must go back unchanged: the local ID that the call ran under must
        // not be written into it.
        EXPECT_EQ(json::to_compact(*f->find("id")), "\"\"");
      }
      if (const auto* r = p.find("functionResponse")) {
        ++responses;
        // The key must be absent, not empty, so the local ID does not leak to the provider here
        // either.
        EXPECT_EQ(r->find("id"), nullptr) << json::to_compact(*r);
      }
    }
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(responses, 3u);
  const std::string last = json::to_compact(sent[2]);
  // Only the first two pages were read. Both came from one reply, so finding both texts shows that
  // neither result replaced the other.
  for (std::size_t r = 0; r < 2; ++r) EXPECT_NE(last.find(reads[r].text), std::string::npos) << r;
}

}  // namespace
}  // namespace ilvo::host
