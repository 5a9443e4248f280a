// What a page costs the model's context: for generated pages of 1k, 10k and
// 50k elements (as many content items, non-ASCII text), the characters of
// the host's observation, read and find results beside the text the MCP
// adapter returns for the same browser reply, and the time to shape the
// observation beside the time to decode the reply it comes from. Best of
// several runs, thread CPU time.
//
//   bench_page_results [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/host/scoped_output.h"
#include "ilvo/mcp/results.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace {

using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::ObservationOperationData;
using Reply = ilvo::client::RpcResponse<ObservationOperationData>;

// Ten of the 14 words hold characters outside ASCII, so a length in bytes would run well above the
// count of characters that the results are judged by.
const char* const words[] = {"Preis", "Übersicht", "naïve", "résumé", "caña",   "Straße", "価格",
                             "注文",  "доставка",  "отзыв", "market", "review", "return", "Größe"};

// Picks words by arithmetic instead of at random, so each run of the program measures the same
// text. With 14 words, `seed * 7` starts at index 0 for an even seed and 7 for an odd one, and
// adding 13 steps back by one. Seed 5 with three words gives indices 7, 6, 5: "注文 価格 Straße". A
// count of zero gives an empty string.
std::string phrase(std::size_t seed, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += words[(seed * 7 + i * 13) % std::size(words)];
  }
  return out;
}

// Adds one content item and one element per step, so `n` is the size of both lists.
ObservationOperationData make_page(std::size_t n) {
  ObservationOperationData d;
  d.page = {"page-1", "session-1", "https://example.test/katalog"};
  auto& o = d.observation;
  o.id = "obs-1";
  o.title = "Katalog – Übersicht";
  o.captured_at = "2026-05-01T10:00:00Z";
  o.viewport = {1280, 720, 0, 0, 1280, 90000};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string section = "main > section: Teil " + std::to_string(i / 20);
    // Twenty items share a section and the first is its heading: item 40 becomes the heading "Teil
    // 2" and items 41 to 59 follow under it. The others run from 6 to 35 words; item 63 is a
    // "text" of 9 words, item 64 a "paragraph" of 10.
    if (i % 20 == 0)
      o.content.push_back({"heading", std::uint8_t{2}, section, "Teil " + std::to_string(i / 20)});
    else
      o.content.push_back({i % 3 ? "paragraph" : "text", std::nullopt, section, phrase(i, 6 + i % 30)});
    ObservationElement e;
    e.ref = "e" + std::to_string(i);
    e.role = i % 4 ? "link" : "button";
    e.name = phrase(i + 5, 3 + i % 5);
    // Every fourth element is a button and keeps no destination, so both shapes of element occur
    // in the reply.
    if (i % 4) e.destination = "https://example.test/artikel/" + std::to_string(i);
    e.context = section;
    e.in_viewport = i < 40;
    e.bounds = {10, static_cast<double>(i * 20), 200, 18};
    o.elements.push_back(std::move(e));
  }
  return d;
}

// The value has meaning only as the difference of two calls made on the same thread. Work done on
// other threads is not counted.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The text item of an MCP tool result, the part a model reads.
std::size_t mcp_chars(const kit::json::Value& result) {
  // Needs a result whose first content entry has a "text" string; entries after it are not
  // counted.
  return kit::text::char_count(result.find("content")->as_array().front().find("text")->as_string());
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that `atoi` cannot read yields 0, which is raised to 1, so the loops below run at
  // least once.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%-8s %10s %10s %9s %8s %10s %8s %10s %8s %10s %10s %6s\n", "elements", "reply", "observe", "mcp",
              "ratio", "read", "ratio", "find", "ratio", "decode_ms", "shape_ms", "shape/decode");
  for (const std::size_t n : {1000u, 10000u, 50000u}) {
    const auto page = make_page(n);
    // Encoded once, outside the timed part; every run decodes this same text.
    const auto text = kit::json::to_text(Reply{"ok", "req-1", page});

    double decode = 1e300;
    double shape = 1e300;
    std::size_t observe_chars = 0;
    // Each run decodes afresh because shaping takes the decoded data by move and leaves nothing to
    // shape a second time.
    for (int k = 0; k < runs; ++k) {
      double t = cpu_ms();
      auto decoded = kit::json::from_text<Reply>(text);
      decode = std::min(decode, cpu_ms() - t);
      auto scope = ilvo::host::ObservationScope::create();
      // The id has to be read here, before the observation is moved into the shaping call. Setting
      // up the scope falls between the two timed spans and counts in neither.
      scope->replace(std::nullopt, decoded->data.observation.id);
      t = cpu_ms();
      auto out = ilvo::host::scoped_observation_tool_output(*scope, std::move(decoded->data), {}, "semantic requested");
      shape = std::min(shape, cpu_ms() - t);
      // Rendering and counting come after the clock is read, so `shape` leaves them out.
      observe_chars = kit::text::char_count(out->render());
    }
    const auto observe_mcp =
        mcp_chars(ilvo::mcp::assemble_tool_result(kit::json::to_value(Reply{"ok", "req-1", page}),
                                                  ilvo::mcp::ResultShaping::observation_image, false, "2025-06-18"));

    // The browser's reading of the same page and a find that matched every
    // element, as each program passes them on.
    const auto read = *page.read(std::nullopt, 32768, 100);
    // The same `read` goes to both programs, so the ratio compares two presentations of one
    // reading.
    const auto read_host = kit::text::char_count(ilvo::host::page_read_tool_output(read).render());
    const auto read_mcp = mcp_chars(ilvo::mcp::assemble_tool_result(
        kit::json::to_value(ilvo::client::RpcResponse<ilvo::client::PageReadData>{"ok", "req-2", read}),
        ilvo::mcp::ResultShaping::read_markdown, false, "2025-06-18"));
    ilvo::client::ObservationFindData find{.observation_id = "obs-1", .total_matches = n};
    // `in_place_type` names the alternative to build, so each entry is made as an `ElementMatch`
    // directly from the element. The list ends with `n` entries, in line with `total_matches`.
    for (const auto& e : page.observation.elements) find.matches.emplace_back(std::in_place_type<ilvo::client::ElementMatch>, e);
    auto scope = ilvo::host::ObservationScope::create();
    scope->replace(std::nullopt, "obs-1");
    const auto find_host = kit::text::char_count(ilvo::host::find_tool_output(*scope, find).render());
    const auto find_mcp = mcp_chars(ilvo::mcp::assemble_tool_result(
        kit::json::to_value(ilvo::client::RpcResponse<ilvo::client::ObservationFindData>{"ok", "req-3", find}),
        ilvo::mcp::ResultShaping::plain, false, "2025-06-18"));

    // A ratio below 1 means that the host's text is the shorter: 3,000 characters against 60,000
    // print as 0.0500.
    std::printf("%-8zu %10zu %10zu %9zu %8.4f %10zu %8.4f %10zu %8.4f %10.2f %10.2f %6.2f\n", n,
                kit::text::char_count(text), observe_chars, observe_mcp,
                static_cast<double>(observe_chars) / static_cast<double>(observe_mcp), read_host,
                static_cast<double>(read_host) / static_cast<double>(read_mcp), find_host,
                static_cast<double>(find_host) / static_cast<double>(find_mcp), decode, shape, shape / decode);
  }
  std::printf(
      "ratio: host characters over the MCP adapter's text for the same reply; goals: observe <= 6000 "
      "characters, find <= 3900, shape/decode <= 1\n");
}
