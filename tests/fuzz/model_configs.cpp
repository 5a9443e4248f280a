// Decision model configurations, read and checked by every kind as loading
// does, then held against fixed output shapes. Properties: each kind's
// reader and checks end in a value or a message; a configuration its checks
// pass reads only inside the output width they accepted: the NLI class
// columns fit exactly the widths the scores check lets through, and every
// guard preset's options come from inside its candidate row.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "tarnel/runner/decider.h"
#include "tarnel/runner/endpoint.h"
#include "tarnel/runner/gliclass.h"
#include "tarnel/runner/guard.h"
#include "tarnel/runner/melvar.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/nli.h"
#include "tarnel/runner/tovik.h"
#include "tarnel/runner/von.h"

namespace {

namespace config = tarnel::runner::config;
namespace decision = tarnel::decision;

const std::filesystem::path path = "model.json";

template <class T>
bool refused_with_message(const T& result, std::string_view text) {
  if (result) return false;
  FUZZ_CHECK(!result.error().to_string().empty(), text);
  return true;
}

// The kinds whose layout checks itself behind a graph contract.
template <class Frame, class Layout>
void contract_kind(std::string_view text, std::string_view layout) {
  refused_with_message(config::parse_validated<Frame, Layout>(path, text, layout), text);
}

// The kinds read as the frame's two keys and a layout section.
template <class Frame, class Layout>
std::optional<config::Config<Frame, Layout>> section_kind(std::string_view text, std::string_view layout) {
  auto cfg = config::parse_config<Frame, Layout>(path, text);
  if (refused_with_message(cfg, text)) return std::nullopt;
  if (refused_with_message(config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout), text))
    return std::nullopt;
  return std::move(*cfg);
}

void nli(std::string_view text) {
  auto cfg = section_kind<config::EngineLayout, decision::nli::NliLayout>(text, tarnel::runner::nli::layout_name);
  if (!cfg) return;
  if (auto bad = cfg->section.validate()) {
    FUZZ_CHECK(!bad->to_string().empty(), text);
    return;
  }
  const auto& classes = cfg->section.classes;
  const std::uint64_t last = std::max(classes.entailment, classes.not_entailment);
  constexpr std::int64_t widths[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1, 2, 3, 1024,
                                     std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t cols : widths) {
    const bool fits = cols > 0 && last < static_cast<std::uint64_t>(cols);
    const auto checked = tarnel::runner::nli::check_scores(classes, 4, cols, 4);
    FUZZ_CHECK(checked.has_value() == fits, text);
    if (!checked) FUZZ_CHECK(!checked.error().to_string().empty(), text);
    // A batch of another row count is refused whatever the width.
    FUZZ_CHECK(!tarnel::runner::nli::check_scores(classes, 3, cols, 4), text);
  }
}

void guard(std::string_view text) {
  using decision::guard::GuardLayout;
  using decision::guard::PresetKind;
  auto cfg = section_kind<config::EngineLayout, decision::guard::GuardConfig>(text, tarnel::runner::guard::layout_name);
  if (!cfg) return;
  auto layout = GuardLayout::create(std::move(cfg->section));
  if (refused_with_message(layout, text)) return;
  // The graph's row is exactly one logit per candidate id.
  const std::vector<float> row(layout->candidate_ids().size(), 0.0f);
  for (const auto& [id, question] : layout->presets()) {
    const PresetKind kind = id == "safety"          ? PresetKind::safety
                            : id == "unsafe"        ? PresetKind::unsafe
                            : id == "unsafe_strict" ? PresetKind::unsafe_strict
                                                    : PresetKind::category;
    FUZZ_CHECK(GuardLayout::option_logits(kind, row).size() == question.option_count(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  contract_kind<config::ContractFrame, decision::decider::DeciderLayout>(text, tarnel::runner::decider::layout_name);
  contract_kind<config::ContractFrame, decision::tovik::TovikLayout>(text, tarnel::runner::tovik::layout_name);
  contract_kind<config::EngineContract, decision::endpoint::DecisionLayout>(text,
                                                                            tarnel::runner::endpoint::layout_name);
  section_kind<config::EngineLayout, decision::gliclass::GliclassLayout>(text, tarnel::runner::gliclass::layout_name);
  section_kind<config::EngineLayout, decision::layout::MelvarLayout>(text, tarnel::runner::melvar::layout_name);
  if (auto von = section_kind<config::MarkerFrame, decision::von::VonLayout>(text, tarnel::runner::von::layout_name))
    if (auto bad = von->section.validate()) FUZZ_CHECK(!bad->to_string().empty(), text);
  nli(text);
  guard(text);
  return 0;
}
