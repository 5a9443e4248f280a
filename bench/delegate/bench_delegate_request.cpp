// What one delegate step costs to describe beside writing its observation
// once: for an observation of 5,000 content blocks and 255 exposed controls
// (one in five a textbox), one step's decision request (passages, structured
// page, decision space, questions, the request object and its compact text)
// against kit::json's compact write of the same observation. Best of several
// runs, thread CPU time. Goal: the request within 2x the write.
//
//   bench_delegate_request [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ilvo/host/delegate/page.h"
#include "ilvo/host/delegate/records.h"
#include "ilvo/host/delegate/space.h"
#include "kit/json/json.h"

namespace {

namespace d = ilvo::host::delegate;
using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::PageObservation;

// CPU time used so far by the calling thread, in milliseconds, so time spent waiting for a core
// doesn't count, and neither would work handed to another thread. Only the difference of two
// readings means something; 2 s and 500,000,000 ns read as 2500.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Page {
  PageObservation observation;
  std::set<std::string> exposed;
};

Page make_page() {
  Page p;
  auto& o = p.observation;
  o.id = "obs-bench";
  o.title = "Pricing — plans and features";
  o.document_sequence = 42;
  o.viewport = {.css_width = 1280, .css_height = 800, .document_width = 1280, .document_height = 40000};
  // Fifty blocks share a section, giving sections 0 to 99, and each tenth block is a heading, 500
  // in all. The umlauts and the euro sign put multi-byte UTF-8 in every block.
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    o.content.push_back(ObservationContent{
        .kind = i % 10 == 0 ? "heading" : "paragraph",
        .context = "main > section " + std::to_string(i / 50),
        .text = "Plan " + n + ": Übersicht der Funktionen, Preis " + n + " € pro Monat, jährlich kündbar."});
  }
  // The multiple-of-5 test comes first, so i = 5 is a textbox although it is odd. That gives 51
  // textboxes, 102 links and 102 buttons.
  for (int i = 0; i < 255; ++i) {
    const std::string n = std::to_string(i);
    ObservationElement e{.ref = "e" + n,
                         .role = i % 5 == 0 ? "textbox"
                                 : i % 2    ? "link"
                                            : "button",
                         .name = "Control " + n + " „Auswahl“",
                         .states = i % 7 == 0 ? std::vector<std::string>{"focused"} : std::vector<std::string>{},
                         .context = "main > form " + std::to_string(i / 20),
                         .in_viewport = i < 30};
    if (i % 2) e.destination = "https://shop.test/plans/" + n;
    if (i % 5 == 0) e.value = "";
    o.elements.push_back(std::move(e));
    // The ref is built again from n because e has just been moved from. It must equal the ref
    // given above, since exposed names controls by that string.
    p.exposed.insert("e" + n);
  }
  return p;
}

// Builds everything derived from the page anew on each call, so a timed run pays for the passages,
// the decision space and the questions as well as the final text. The passages are computed once
// and handed to the structured page.
std::string step_request(const Page& p, const d::Args& args) {
  const auto passages = d::passages(p.observation);
  const d::Space space = d::Space::build(p.observation, p.exposed);
  kit::json::Object state;
  state.push_back_unchecked("user_request", "What does the Pro plan cost?");
  state.push_back_unchecked("goal", args.goal);
  state.push_back_unchecked("host_instructions", "Stay on this site.");
  state.push_back_unchecked("url", "https://shop.test/pricing");
  state.push_back_unchecked("untrusted_page", d::structured_page(p.observation, p.exposed, passages));
  state.push_back_unchecked("text_values", d::text_values_value(args.text_values));
  state.push_back_unchecked("completed_actions", kit::json::Array{});
  kit::json::Object request;
  request.push_back_unchecked("model", "qeth-latest");
  // Moves the finished state into the request, so any further state field has to be added above
  // this line.
  request.push_back_unchecked("state", std::move(state));
  request.push_back_unchecked("questions", space.questions(args));
  return kit::json::to_text(kit::json::Value(std::move(request)));
}

// Keeps the fastest run, since interference can only add time. With runs below 1 it would return
// the 1e300 start value; main clamps the count to prevent that.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double start = cpu_ms();
    f();
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the clamp turns into one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const Page page = make_page();
  const d::Args args{.goal = "open the pricing section",
                     .text_values = {{"email", "ann@example.com"}, {"city", "Oslo"}}};
  // The sizes leave the lambdas and are printed, so the built texts count as used. The page is
  // made before either timing.
  std::size_t request_bytes = 0, observation_bytes = 0;
  const double request_ms = best_ms(runs, [&] { request_bytes = step_request(page, args).size(); });
  const double write_ms = best_ms(runs, [&] { observation_bytes = kit::json::to_text(page.observation).size(); });
  std::printf("step request:      %8.3f ms  (%zu bytes)\n", request_ms, request_bytes);
  std::printf("observation write: %8.3f ms  (%zu bytes)\n", write_ms, observation_bytes);
  // The goal is only printed; the exit code stays 0 when the ratio is above it.
  std::printf("ratio: %.2f (goal <= 2.00)\n", request_ms / write_ms);
  return 0;
}
