// Decoding throughput of the RPC records: a 10 MiB observation reply (the
// largest body the client reads in practice: many elements with refs, roles,
// names, states and bounds, and many content items) read from text into
// records. For scale, the same text parsed into a generic Value in the same
// run.
#include <benchmark/benchmark.h>

#include <string>

#include "ilvo/client/envelope.h"
#include "ilvo/client/observation.h"

namespace {

using ilvo::client::ObservationBounds;
using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::ObservationOperationData;
using ilvo::client::RpcResponse;

constexpr std::size_t kTargetBytes = 10u << 20;

// Everything follows from `i`, so the text is the same each time. Element 14 is a textbox with the
// quoted name, no states, the value "typed text 14", and bounds of 14.5, 339.5, 120 and 18.75.
ObservationElement element(std::size_t i) {
  static constexpr const char* roles[] = {"button", "link", "textbox", "checkbox", "combobox", "menuitem"};
  ObservationElement e;
  e.ref = "e" + std::to_string(i);
  e.role = roles[i % 6];
  e.name = "Item " + std::to_string(i) + (i % 7 == 0 ? " – “quoted” \\ café" : " of the product list");
  // The assignment has to come before the append, or it would wipe out "expanded". Element 15 gets
  // both states, element 5 only the second, element 7 none.
  if (i % 3 == 0) e.states = {"focusable"};
  if (i % 5 == 0) e.states.push_back("expanded");
  if (e.role == "textbox") e.value = "typed text " + std::to_string(i);
  if (e.role == "link") e.destination = "https://shop.example/items/" + std::to_string(i) + "?ref=list&page=2";
  e.context = "main > section " + std::to_string(i / 50) + " > ul";
  e.in_viewport = i % 4 == 0;
  e.bounds =
      ObservationBounds{static_cast<double>(i % 1280) + 0.5, static_cast<double>(i) * 24.25, 120, i % 2 ? 32.0 : 18.75};
  return e;
}

// Every tenth item is a heading. As `i` is then a multiple of 10, `i % 4` is 0 or 2 and the levels
// alternate between 1 and 3. The line break and tab in the text must be escaped in JSON, so
// decoding has escapes to undo.
ObservationContent content(std::size_t i) {
  ObservationContent c;
  c.kind = i % 10 == 0 ? "heading" : "paragraph";
  if (i % 10 == 0) c.level = static_cast<std::uint8_t>(1 + i % 4);
  if (i % 2) c.context = "main > article > section " + std::to_string(i / 20);
  c.text = "Paragraph " + std::to_string(i) +
           ": the quick brown fox jumps over the lazy dog, with a line break\nand a tab\tin the text.";
  return c;
}

// An observation reply of about kTargetBytes: elements and content items in
// equal share of the text.
const std::string& reply_text() {
  // Built on the first call and kept, so both benchmarks read the very same bytes.
  static const std::string text = [] {
    RpcResponse<ObservationOperationData> r;
    r.status = "ok";
    r.request_id = "req-bench";
    r.data.page = {"page-1", "session-1", "https://shop.example/items?page=2"};
    auto& o = r.data.observation;
    o.id = "obs-1";
    o.mode = ilvo::client::ObservationMode::semantic;
    o.document_sequence = 42;
    o.captured_at = "2026-01-01T00:00:00Z";
    o.title = "Bench page";
    o.visited_node_count = 123456;
    o.semantic_bytes = kTargetBytes;
    o.viewport = {1280, 800, 0, 0, 1280, 200000};
    // Adds up the JSON size of each pair plus 2 for separators, and stops after the pair that
    // reaches the target. The reply's other fields are not counted.
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < kTargetBytes; ++i) {
      o.elements.push_back(element(i));
      o.content.push_back(content(i));
      bytes += kit::json::to_text(o.elements.back()).size() + kit::json::to_text(o.content.back()).size() + 2;
    }
    return kit::json::to_text(r);
  }();
  return text;
}

void BM_DecodeObservationReply(benchmark::State& state) {
  // Fetched before the loop so that building the text is not timed.
  const std::string& text = reply_text();
  std::size_t elements = 0;
  for (auto _ : state) {
    auto r = kit::json::from_text<RpcResponse<ObservationOperationData>>(text);
    // After `SkipWithError` the loop must be left at once, hence the return.
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    elements = r->data.observation.elements.size();
    // Keeps the compiler from dropping a decode whose result is otherwise barely used.
    benchmark::DoNotOptimize(r);
  }
  // Total bytes over all iterations, from which the library reports a rate per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["elements"] = static_cast<double>(elements);
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeObservationReply)->Unit(benchmark::kMillisecond);

void BM_ParseObservationReplyAsValue(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    // The value is created and destroyed inside the loop, as the records are above, so both
    // timings include freeing the result.
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(text, v, e)) {
      state.SkipWithError(e.to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseObservationReplyAsValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
