/*
 * Estimates how many input tokens a model call will take and corrects itself from the usage
 * reported afterwards. Estimator::estimate runs a Tally over history and prompt, adds the sizes of
 * the preamble and active tool schemas, and converts bytes, images and framing into tokens. Images
 * follow a per-model rule where one is known and a rough patch count otherwise. record_estimate
 * logs an estimate and keeps it pending; record_usage must follow for the same call, so that the
 * shortfall can join the samples behind calibration.
 */
#include "ilvo/host/input_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/json/json.h"
#include "kit/sys/write_line.h"
#include "kit/text/base64.h"

namespace ilvo::host::input_budget {
namespace {

namespace h = brask::harness;
using kit::json::Value;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// These helpers stop at the limits of the type instead of wrapping. A wrapped sum would turn a
// huge input into a tiny estimate; here it stays at u64_max.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > u64_max - a ? u64_max : a + b; }
// The test for zero also keeps the division from dividing by zero.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > u64_max / a ? u64_max : a * b; }
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- image rules -----------------------------------------------------------

struct Patch {
  // Longest side in pixels that an image keeps; larger ones are scaled down to it.
  double side;
  // Patch count above which the image is shrunk a second time; empty means there is no such step.
  std::optional<double> budget;
  // A percentage: 120 charges 1.2 tokens per patch.
  double rate;
};
struct Tile {
  // Charged once per image, and the whole price at low detail.
  double base;
  double per_tile;
};
using Rule = std::variant<Patch, Tile>;

// Accepts the family name itself or the name followed by a hyphen and a digit, as in a dated model
// id. So gpt-5.4-2 belongs to gpt-5.4, but gpt-5.4-mini does not and needs its own entry. The size
// test keeps both index accesses in range.
bool names_family(std::string_view model, std::string_view family) {
  if (model == family) return true;
  return model.size() > family.size() + 1 && model.starts_with(family) && model[family.size()] == '-' &&
         model[family.size() + 1] >= '0' && model[family.size() + 1] <= '9';
}

template <std::size_t N>
bool any_family(std::string_view model, const std::string_view (&families)[N]) {
  return std::any_of(std::begin(families), std::end(families),
                     [&](std::string_view f) { return names_family(model, f); });
}

// Picks the image rule for a model, or nothing when no family matches; gpt-5-mini, for one,
// matches none. Because names_family demands a digit after the hyphen, a short name does not
// swallow its longer variants, and the order of the tests does not decide the result.
std::optional<Rule> family_rule(std::string_view model, Detail detail) {
  static constexpr std::string_view row1[] = {"gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"};
  static constexpr std::string_view row3[] = {"gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano"};
  static constexpr std::string_view row6[] = {"gpt-4o", "gpt-4.1"};
  static constexpr std::string_view row7[] = {"gpt-5.1", "gpt-5"};
  static constexpr std::string_view row8[] = {"o1", "o1-pro", "o3"};
  for (std::string_view f : row1) {
    if (!names_family(model, f)) continue;
    switch (detail) {
      case Detail::low:
        return Patch{512, std::nullopt, 120};
      case Detail::auto_:
        return Patch{65535, std::nullopt, 120};
      case Detail::high:
        // In this group the side limit at high detail differs for one family, hence the test on f.
        return Patch{f == "gpt-6-astra" ? 65535.0 : 2048.0, 2500, 120};
    }
  }
  if (names_family(model, "gpt-5.5")) {
    switch (detail) {
      case Detail::low:
        return Patch{512, std::nullopt, 120};
      case Detail::high:
        return Patch{2048, 2500, 120};
      case Detail::auto_:
        return Patch{6000, 10000, 120};
    }
  }
  // Here low detail raises the patch budget instead of lowering the side limit; auto and high
  // share 2500.
  if (any_family(model, row3)) return Patch{2048, detail == Detail::low ? 6144.0 : 2500.0, 120};
  if (names_family(model, "gpt-5.2")) return Patch{2048, 6144, 120};
  if (names_family(model, "gpt-4.1-mini")) return Patch{2048, 6144, 162};
  if (names_family(model, "gpt-4o-mini")) return Tile{2833, 5667};
  if (any_family(model, row6)) return Tile{85, 170};
  if (any_family(model, row7)) return Tile{70, 140};
  if (any_family(model, row8)) return Tile{75, 150};
  return std::nullopt;
}

// Scales the image to the side limit, counts 32-pixel patches, shrinks again if the budget is
// exceeded, then applies the rate. With side 2048, budget 2500 and rate 120, a 1024x1024 image has
// 32 * 32 = 1024 patches and costs 1228.8, rounded up to 1229 tokens.
std::uint64_t patch_tokens(double width, double height, const Patch& p) {
  // The cap of 1.0 means that images are never enlarged.
  const double s = std::min(p.side / std::max(width, height), 1.0);
  // A very thin image could round to zero pixels; one pixel still costs a patch.
  const double w = std::max(std::round(s * width), 1.0);
  const double h = std::max(std::round(s * height), 1.0);
  double patches = std::ceil(w / 32) * std::ceil(h / 32);
  if (p.budget && patches > *p.budget) {
    // First the factor at which the area equals the budget, then a slightly smaller one that puts
    // the tighter side on a whole number of patches. For 2048x1536 and a budget of 2500, 64 * 48 =
    // 3072 patches is too many; f is about 0.902, giving 57.7 by 43.3 patches. Rounding the width
    // down to 57 lowers f to about 0.891, and the result is 57 * 43 = 2451 patches.
    double f = std::sqrt(*p.budget * 1024 / (w * h));
    const double a = f * w / 32;
    const double b = f * h / 32;
    f = f * std::min(std::floor(a) / a, std::floor(b) / b);
    const double w2 = std::max(std::floor(f * w), 1.0);
    const double h2 = std::max(std::floor(f * h), 1.0);
    patches = std::ceil(w2 / 32) * std::ceil(h2 / 32);
  }
  return static_cast<std::uint64_t>(std::ceil(patches * p.rate / 100));
}

// Fits the image within 2048 pixels, brings the shorter side down to 768 and counts 512-pixel
// tiles. With base 85 and 170 per tile, 1024x1024 becomes 768x768, which is 2 * 2 tiles, so 85 + 4
// * 170 = 765 tokens.
std::uint64_t tile_tokens(double width, double height, const Tile& t, Detail detail) {
  if (detail == Detail::low) return static_cast<std::uint64_t>(t.base);
  const double s = std::min(2048 / std::max(width, height), 1.0);
  const double w = std::max(std::round(s * width), 1.0);
  const double h = std::max(std::round(s * height), 1.0);
  const double k = std::min(768 / std::min(w, h), 1.0);
  const double w2 = std::max(std::floor(k * w), 1.0);
  const double h2 = std::max(std::floor(k * h), 1.0);
  return static_cast<std::uint64_t>(t.base + t.per_tile * std::ceil(w2 / 512) * std::ceil(h2 / 512));
}

// ---- accounting ------------------------------------------------------------

struct Tally {
  const Configuration& config;
  Estimate& e;
  // Running total over every message visited. estimate reads it once after the history and again
  // after the prompt to tell the two apart.
  std::uint64_t text = 0;
  std::uint64_t messages = 0;
  // Reused by json_bytes so that each value need not start with a new buffer.
  std::string scratch;

  std::uint64_t json_bytes(const Value& v) {
    scratch.clear();
    kit::json::CompactWriter w(scratch);
    kit::json::write_value(w, v);
    return scratch.size();
  }

  std::optional<kit::image::Size> size_of(const h::ImageItem& image) {
    switch (image.form) {
      case h::ImageItem::Form::bytes:
        return kit::image::header_size(image.data);
      case h::ImageItem::Form::base64: {
        // Only the start of the data is decoded, as the size sits in the image header. The cut
        // falls on a multiple of four because base64 decodes in groups of four: 10 characters give
        // 8.
        const std::size_t n = std::min(image.data.size(), image_header_base64_chars) / 4 * 4;
        const auto bytes = kit::text::base64_decode(std::string_view(image.data).substr(0, n));
        if (!bytes) return std::nullopt;
        return kit::image::header_size(*bytes);
      }
      case h::ImageItem::Form::url:
      case h::ImageItem::Form::unknown:
        break;
    }
    return std::nullopt;
  }

  // Each image ends up as either documented or provisional, so those two counts add up to
  // image_count. One without readable dimensions also counts as unknown and costs a flat
  // unknown_image_tokens.
  void image(const h::ImageItem& item) {
    e.image_count = add(e.image_count, 1);
    // Counts the data as held: base64 by its encoded length, a URL by the length of its text.
    // These bytes stay out of text, so they do not raise text_tokens.
    if (item.form != h::ImageItem::Form::unknown)
      e.image_transport_bytes = add(e.image_transport_bytes, item.data.size());
    const auto size = size_of(item);
    if (!size) {
      e.image_tokens = add(e.image_tokens, unknown_image_tokens);
      e.unknown_dimension_image_count = add(e.unknown_dimension_image_count, 1);
      e.provisional_image_count = add(e.provisional_image_count, 1);
      return;
    }
    // Neutral images carry no detail level: auto.
    std::optional<std::uint64_t> documented;
    // The documented rules apply only to an OpenAI configuration, even if another provider's model
    // has a matching name.
    if (config.openai()) documented = documented_image_tokens(config.model_id(), *size, Detail::auto_);
    if (documented) {
      e.image_tokens = add(e.image_tokens, *documented);
      e.documented_image_count = add(e.documented_image_count, 1);
    } else {
      e.image_tokens = add(e.image_tokens, provisional_image_tokens(*size));
      e.provisional_image_count = add(e.provisional_image_count, 1);
    }
  }

  void ids(const std::string& call_id, const std::optional<std::string>& provider_call_id) {
    text = add(text, call_id.size());
    if (provider_call_id) text = add(text, provider_call_id->size());
  }

  void message(const h::Message& m) {
    messages = add(messages, 1);
    for (const h::Part& part : m.parts) {
      std::visit(
          [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, h::TextPart>) {
              text = add(text, p.text.size());
            } else if constexpr (std::is_same_v<P, h::ImagePart>) {
              image(p.image);
            } else if constexpr (std::is_same_v<P, h::ToolCallPart>) {
              ids(p.call_id, p.provider_call_id);
              text = add(text, json_bytes(p.arguments));
            } else {
              // Tool results land here, as does every part type not named above; a new one without
              // these members would fail to compile. Images inside a result are counted like those
              // placed directly in a message.
              ids(p.call_id, p.provider_call_id);
              for (const h::ContentItem& item : p.content) {
                if (const auto* t = std::get_if<h::TextItem>(&item))
                  text = add(text, t->text.size());
                else if (const auto* j = std::get_if<h::JsonItem>(&item))
                  text = add(text, json_bytes(j->value));
                else
                  image(std::get<h::ImageItem>(item));
              }
            }
          },
          part);
    }
  }
};

// Reduces the effort setting to a fixed set of words for the diagnostic line. An unlisted string
// becomes other_explicit and is not echoed; a missing or non-string value becomes
// provider_default.
std::string effort_label(const std::optional<kit::json::Object>& parameters) {
  static constexpr std::string_view words[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  if (!parameters) return "provider_default";
  const Value* effort = nullptr;
  if (const Value* reasoning = parameters->find("reasoning")) effort = reasoning->find("effort");
  // The flat key is read only if reasoning holds no effort entry; an entry of the wrong type still
  // blocks it.
  if (!effort) effort = parameters->find("reasoning_effort");
  const auto* text = effort ? effort->if_string() : nullptr;
  if (!text) return "provider_default";
  for (std::string_view w : words)
    if (*text == w) return std::string(w);
  return "other_explicit";
}

template <class W>
void write_components(W& w, const Estimate& e) {
  // The order here is the key order in the JSON, shared by components_json and the
  // planning_estimate line.
  const std::pair<std::string_view, std::uint64_t> fields[] = {
      {"history_text_bytes", e.history_text_bytes},
      {"prompt_text_bytes", e.prompt_text_bytes},
      {"preamble_bytes", e.preamble_bytes},
      {"active_schema_bytes", e.active_schema_bytes},
      {"active_tool_count", e.active_tool_count},
      {"text_tokens", e.text_tokens},
      {"framing_tokens", e.framing_tokens},
      {"image_count", e.image_count},
      {"image_transport_bytes", e.image_transport_bytes},
      {"image_tokens", e.image_tokens},
      {"documented_image_count", e.documented_image_count},
      {"provisional_image_count", e.provisional_image_count},
      {"unknown_dimension_image_count", e.unknown_dimension_image_count},
      {"opaque_reasoning_count", e.opaque_reasoning_count},
      {"unknown_opaque_reasoning_count", e.unknown_opaque_reasoning_count},
      {"opaque_reasoning_bytes", e.opaque_reasoning_bytes},
      {"opaque_reasoning_reserve_tokens", e.opaque_reasoning_reserve_tokens},
      {"other_media_count", e.other_media_count},
      {"other_media_reserve_tokens", e.other_media_reserve_tokens},
      {"calibration_tokens", e.calibration_tokens},
      {"estimated_input_tokens", e.estimated_input_tokens},
  };
  w.begin_object();
  for (const auto& [key, value] : fields) {
    w.key(key);
    w.u64(value);
  }
  w.end_object();
}

void optional_count(kit::json::CompactWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  // The key is written even without a value, so that an unreported count (null) can be told from a
  // reported zero.
  if (v)
    w.u64(*v);
  else
    w.null();
}

// One diagnostic line: the prefix, an object opened with "model_call" and
// "kind", the members `body` writes, and the line feed.
template <class F>
std::string diagnostic_line(std::uint64_t model_call, std::string_view kind, F&& body) {
  std::string line("ilvo_input_budget ");
  kit::json::CompactWriter w(line);
  w.begin_object();
  w.key("model_call");
  w.u64(model_call);
  w.key("kind");
  w.string(kind);
  body(w);
  w.end_object();
  line.push_back('\n');
  return line;
}

}  // namespace

// An empty result means that no rule covers the model; Tally::image then falls back to
// provisional_image_tokens.
std::optional<std::uint64_t> documented_image_tokens(std::string_view model_id, kit::image::Size size, Detail detail) {
  const auto rule = family_rule(model_id, detail);
  if (!rule) return std::nullopt;
  const double w = size.width;
  const double h = size.height;
  if (const auto* p = std::get_if<Patch>(&*rule)) return patch_tokens(w, h, *p);
  return tile_tokens(w, h, std::get<Tile>(*rule), detail);
}

std::uint64_t provisional_image_tokens(kit::image::Size size) {
  // Four tokens per started 32-pixel patch, with no scaling first: 1024x1024 gives 4 * 32 * 32 =
  // 4096. The ull suffix widens the sum to 64 bits, so adding 31 cannot wrap a 32-bit side.
  return mul(4, mul((size.width + 31ull) / 32, (size.height + 31ull) / 32));
}

std::string components_json(const Estimate& estimate) {
  std::string out;
  kit::json::CompactWriter w(out);
  write_components(w, estimate);
  return out;
}

Configuration::Configuration(std::string preamble, std::vector<h::native::ToolDefinition> tools, bool openai,
                             std::string model_id, std::string effort)
    : preamble_(std::move(preamble)),
      tools_(std::move(tools)),
      openai_(openai),
      model_id_(std::move(model_id)),
      effort_(std::move(effort)) {
  // schema_bytes_ runs parallel to tools_: entry i is the compact JSON size of tool i, and
  // estimate relies on the shared index. Measuring once here spares each estimate from writing the
  // schemas again.
  schema_bytes_.reserve(tools_.size());
  std::string text;
  for (const auto& t : tools_) {
    text.clear();
    kit::json::CompactWriter w(text);
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    w.string(t.description);
    w.key("parameters");
    kit::json::write_value(w, t.parameters);
    w.end_object();
    schema_bytes_.push_back(text.size());
  }
}

std::shared_ptr<const Configuration> Configuration::create(std::string preamble,
                                                           std::vector<h::native::ToolDefinition> tools, bool openai,
                                                           std::string model_id,
                                                           const std::optional<kit::json::Object>& request_parameters) {
  return std::make_shared<const Configuration>(std::move(preamble), std::move(tools), openai, std::move(model_id),
                                               effort_label(request_parameters));
}

LineSink standard_error_lines() {
  return [](std::string_view line) {
    // The line carries its line feed; write_line adds one of its own.
    if (line.ends_with('\n')) line.remove_suffix(1);
    kit::sys::write_line(2, line);
  };
}

Estimator::Estimator(std::shared_ptr<const Configuration> configuration, LineSink lines)
    : configuration_(std::move(configuration)), lines_(std::move(lines)) {}

// Takes the largest shortfall in the window, not the average, so one low estimate keeps later ones
// raised until its sample drops out.
std::uint64_t Estimator::calibration() const {
  return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
}

// Changes nothing in the estimator: an estimate has no effect on later ones until it is passed to
// record_estimate.
Estimate Estimator::estimate(std::span<const h::MessagePtr> history, const h::Message& prompt,
                             std::uint64_t preamble_bytes, std::span<const std::string> active_tools) const {
  Estimate e;
  Tally tally{*configuration_, e};
  for (const auto& m : history)
    if (m) tally.message(*m);
  e.history_text_bytes = tally.text;
  tally.message(prompt);
  // tally.text only grows, so this difference cannot go below zero.
  e.prompt_text_bytes = tally.text - e.history_text_bytes;
  e.preamble_bytes = preamble_bytes;
  const auto& tools = configuration_->tools();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Only tools named in active_tools are charged; an active name without a configured tool adds
    // nothing.
    if (std::find(active_tools.begin(), active_tools.end(), tools[i].name) == active_tools.end()) continue;
    e.active_schema_bytes = add(e.active_schema_bytes, configuration_->schema_bytes(i));
    e.active_tool_count = add(e.active_tool_count, 1);
  }
  const std::uint64_t bytes =
      add(add(add(e.history_text_bytes, e.prompt_text_bytes), e.preamble_bytes), e.active_schema_bytes);
  // Divides by four and rounds up without the overflow that adding 3 first could cause: 10 bytes
  // give 2 + 1 = 3 tokens.
  e.text_tokens = bytes / 4 + (bytes % 4 != 0);
  // Three messages and two active tools give 8 * 3 + 16 + 12 * 2 = 64.
  e.framing_tokens = add(add(mul(8, tally.messages), 16), mul(12, e.active_tool_count));
  // Items up to the baseline are charged the fixed reserve. Those beyond it use the largest
  // reasoning count reported so far, or the fixed reserve while none is known. std::min keeps the
  // subtraction below from wrapping.
  e.unknown_opaque_reasoning_count =
      reasoning_baseline_ ? std::min(e.opaque_reasoning_count, *reasoning_baseline_) : e.opaque_reasoning_count;
  e.opaque_reasoning_reserve_tokens = add(mul(reasoning_item_tokens, e.unknown_opaque_reasoning_count),
                                          mul(e.opaque_reasoning_count - e.unknown_opaque_reasoning_count,
                                              reasoning_maximum_.value_or(reasoning_item_tokens)));
  e.other_media_reserve_tokens = mul(other_media_tokens, e.other_media_count);
  e.calibration_tokens = calibration();
  e.estimated_input_tokens =
      add(add(add(add(add(e.text_tokens, e.framing_tokens), e.image_tokens), e.opaque_reasoning_reserve_tokens),
              e.other_media_reserve_tokens),
          e.calibration_tokens);
  return e;
}

void Estimator::record_estimate(std::uint64_t model_call, const Estimate& estimate,
                                std::uint64_t output_reserve_tokens) {
  // Set by the first recorded estimate and kept from then on.
  if (!reasoning_baseline_) reasoning_baseline_ = estimate.opaque_reasoning_count;
  lines_(diagnostic_line(model_call, "planning_estimate", [&](kit::json::CompactWriter& w) {
    w.key("text_method");
    w.string("utf8_bytes_div_4_with_positive_usage_calibration");
    w.key("undocumented_image_method");
    w.string("provisional_four_tokens_per_32px_patch_without_resize");
    w.key("reasoning_effort_setting");
    w.string(configuration_->reasoning_effort_setting());
    w.key("output_reserve_tokens");
    w.u64(output_reserve_tokens);
    w.key("components");
    write_components(w, estimate);
  }));
  // A further estimate replaces one still pending, so usage is compared with the latest.
  pending_ = estimate;
}

void Estimator::record_usage(std::uint64_t model_call, const h::TokenUsage& usage) {
  // Taking the estimate out ensures that a second usage report cannot add another sample for it.
  std::optional<Estimate> pending = std::exchange(pending_, std::nullopt);
  if (pending) {
    if (usage.reported()) {
      // The calibration is removed before comparing, or each correction would feed into the next.
      // An estimate of 1000 that includes 100 of calibration, against 1050 reported, gives 1050 -
      // 900 = 150. A report of 800 gives 0, as samples are never negative.
      const std::uint64_t expected = sub0(pending->estimated_input_tokens, pending->calibration_tokens);
      const std::uint64_t sample =
          usage.input_tokens && *usage.input_tokens >= expected ? *usage.input_tokens - expected : 0;
      samples_.push_back(sample);
      while (samples_.size() > calibration_window) samples_.pop_front();
    }
    lines_(diagnostic_line(model_call, "reported_usage", [&](kit::json::CompactWriter& w) {
      w.key("reported");
      w.boolean(usage.reported());
      w.key("estimated_input_tokens");
      w.u64(pending->estimated_input_tokens);
      optional_count(w, "reported_input_tokens", usage.input_tokens);
      optional_count(w, "reported_output_tokens", usage.output_tokens);
      optional_count(w, "reported_reasoning_tokens", usage.reasoning_tokens);
      optional_count(w, "reported_cached_input_tokens", usage.cached_input_tokens);
    }));
  }
  // Kept outside the pending test, so reported reasoning raises the maximum even when no estimate
  // was waiting.
  if (usage.reasoning_tokens && *usage.reasoning_tokens > 0)
    reasoning_maximum_ = std::max(reasoning_maximum_.value_or(0), *usage.reasoning_tokens);
}

}  // namespace ilvo::host::input_budget
