// What a local decision step costs through the `evaluate` child, as the
// delegate makes it (start the program, one line each way, wait for its
// exit), against the same decision answered in this process by the same
// local backend (the worker's own evaluation, the model loaded per request
// in both). The request is one step's: the decision state of a small page and
// its questions, on the generated "melvar-en" set. Median wall time of the
// runs, interleaved. What the child adds is the step less the in-process
// decision; goal: that overhead at most half of what it was when first
// measured (44 ms step, 7 ms in process: 37 ms, 5.3x the decision), i.e. at
// most 2.6x the in-process decision.
//
//   bench_delegate_local_step ILVO_AI_HOST_EXE MELVAR_DIR [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brask/config/decision_models.h"
#include "brask/decision/harness.h"
#include "ilvo/host/delegate/dispatch.h"
#include "ilvo/host/delegate/page.h"
#include "ilvo/host/delegate/records.h"
#include "ilvo/host/delegate/space.h"
#include "kit/json/json.h"

namespace {

namespace d = ilvo::host::delegate;
namespace fs = std::filesystem;
using kit::json::Object;
using kit::json::Value;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One step's request on a page of a few paragraphs and controls.
Value step_request() {
  ilvo::client::PageObservation o;
  o.id = "o1";
  o.title = "Plans";
  o.viewport = {.css_width = 1280, .css_height = 800};
  std::set<std::string> exposed;
  for (int i = 0; i < 2; ++i) {
    o.content.push_back({.kind = "paragraph", .text = "Plan " + std::to_string(i)});
    const std::string ref = "e" + std::to_string(i);
    o.elements.push_back({.ref = ref, .role = "button", .name = "Control " + ref, .in_viewport = true});
    exposed.insert(ref);
  }
  const d::Args args{"open the pricing section", std::nullopt, {}, std::nullopt};
  const d::Space space = d::Space::build(o, exposed);
  const auto passages = d::passages(o);
  Object state;
  state.insert_or_assign("user_request", Value("What does the Pro plan cost?"));
  state.insert_or_assign("goal", Value(args.goal));
  state.insert_or_assign("host_instructions", Value(""));
  state.insert_or_assign("url", Value("https://shop.test/plans"));
  state.insert_or_assign("untrusted_page", d::structured_page(o, exposed, passages));
  state.insert_or_assign("text_values", d::text_values_value(args.text_values));
  state.insert_or_assign("completed_actions", Value(kit::json::Array{}));
  return Value(
      Object{{"model", Value("melvar-en")}, {"state", Value(std::move(state))}, {"questions", space.questions(args)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ILVO_AI_HOST_EXE MELVAR_DIR [runs]\n", argv[0]);
    return 64;
  }
  const fs::path exe = argv[1];
  const fs::path melvar = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 30;

  const fs::path store = fs::temp_directory_path() / ("bench-delegate-store-" + std::to_string(::getpid()));
  fs::create_directories(store);
  // Files the generated set lacks are only checked for presence.
  for (const auto& f : brask::decision::local::manifest("melvar-en").value()->files) {
    if (fs::exists(melvar / f.file))
      fs::copy_file(melvar / f.file, store / f.file, fs::copy_options::overwrite_existing);
    else
      std::ofstream(store / f.file) << "placeholder";
  }
  const d::LocalBackend backend{exe, brask::config::ModelStore(store)};
  const Value request = step_request();
  const auto worker = brask::decision::harness::settings_from_environment();

  const auto in_process = [&] {
    auto typed = kit::json::from_value<brask::decision::DecisionRequest>(request);
    auto prepared = d::prepare_request(std::move(*typed));
    if (!prepared) return false;
    const brask::decision::HarnessInput input{prepared->request, brask::decision::TarnelBackend{}, std::nullopt,
                                              backend.store.configuration()};
    auto response = brask::decision::harness::evaluate_input(input, worker, {});
    if (!response) std::fprintf(stderr, "%s\n", response.error().to_string().c_str());
    if (!response || !response->validate_for(prepared->request)) return false;
    for (auto& [id, answer] : prepared->deterministic) response->answers.insert_or_assign(id, answer);
    return kit::json::to_value(*response).is_object();
  };
  const auto child = [&] {
    auto reply = d::local_decision(request, backend);
    if (!reply) std::fprintf(stderr, "%s\n", reply.error().to_string().c_str());
    return reply.has_value();
  };

  if (!in_process() || !child()) {
    std::fprintf(stderr, "the decision failed\n");
    return 1;
  }
  std::vector<double> child_ms, process_ms;
  for (int i = 0; i < runs; ++i) {
    double t = now_ms();
    child();
    child_ms.push_back(now_ms() - t);
    t = now_ms();
    in_process();
    process_ms.push_back(now_ms() - t);
  }
  fs::remove_all(store);
  const double c = median(child_ms), p = median(process_ms);
  std::printf("request %zu bytes, %d runs each\n", kit::json::to_text(request).size(), runs);
  std::printf("evaluate child   %8.2f ms\n", c);
  std::printf("in process       %8.2f ms\n", p);
  const double overhead = c - p, ratio = overhead / p;
  std::printf("overhead         %8.2f ms\n", overhead);
  std::printf("overhead ratio   %8.2f of the in-process decision (goal <= 2.6: %s)\n", ratio,
              ratio <= 2.6 ? "met" : "NOT met");
  return 0;
}
