// The loading steps every model kind shares: its configuration read with
// the kind's own record and its layout section from the same text, the
// engine and layout check, the contract check, the calibration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/json.h"
#include "tarnel/decision/calibration.h"
#include "tarnel/runner/error.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

template <>
inline constexpr auto kit::json::enumeration<tarnel::runner::onnx::WeightsInMemory> =
    kit::json::Enum<tarnel::runner::onnx::WeightsInMemory, 2>{
        "WeightsInMemory",
        {{{"fp32", tarnel::runner::onnx::WeightsInMemory::fp32},
          {"bf16", tarnel::runner::onnx::WeightsInMemory::bf16}}}};

namespace tarnel::runner::config {

// The frame's two keys, read by kinds that read every other key through
// their layout section.
struct EngineLayout {
  std::string engine;
  std::string layout;
};

// The frame of the option-marker kind: a floor for the marker axis.
struct MarkerFrame {
  std::string engine;
  std::string layout;
  std::uint64_t min_markers = 1;
};

// The graph contract of the kinds that round their rows.
struct Contract {
  std::uint64_t seq_multiple = 0;
};

// The frame of the kinds with a contract and no choice of precision.
struct EngineContract {
  std::string engine;
  std::string layout;
  Contract contract;
};

// The frame of the kinds with a contract and a choice of weight precision.
struct ContractFrame {
  std::string engine;
  std::string layout;
  onnx::WeightsInMemory weights_in_memory = onnx::WeightsInMemory::fp32;
  Contract contract;
};

}  // namespace tarnel::runner::config

template <>
inline constexpr auto kit::json::record<tarnel::runner::config::EngineLayout> =
    kit::json::Record{"EngineLayout", field("engine", &tarnel::runner::config::EngineLayout::engine),
                      field("layout", &tarnel::runner::config::EngineLayout::layout)};

template <>
inline constexpr auto kit::json::record<tarnel::runner::config::MarkerFrame> = [] {
  using namespace kit::json;
  using T = tarnel::runner::config::MarkerFrame;
  return Record{"MarkerFrame", field("engine", &T::engine), field("layout", &T::layout),
                defaulted("min_markers", &T::min_markers, [] { return std::uint64_t{1}; })};
}();

template <>
inline constexpr auto kit::json::record<tarnel::runner::config::Contract> =
    kit::json::Record{"Contract", field("seq_multiple", &tarnel::runner::config::Contract::seq_multiple)};

template <>
inline constexpr auto kit::json::record<tarnel::runner::config::EngineContract> = [] {
  using namespace kit::json;
  using T = tarnel::runner::config::EngineContract;
  return Record{"EngineContract", field("engine", &T::engine), field("layout", &T::layout),
                field("contract", &T::contract)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::runner::config::ContractFrame> = [] {
  using namespace kit::json;
  using T = tarnel::runner::config::ContractFrame;
  return Record{"ContractFrame", field("engine", &T::engine), field("layout", &T::layout),
                defaulted("weights_in_memory", &T::weights_in_memory), field("contract", &T::contract)};
}();

namespace tarnel::runner::config {

// The whole file as text, or "<path>: <the system's reason>".
std::expected<std::string, Error> read_file(const std::filesystem::path& path);

// `T` read from a configuration text (unknown keys skipped, only blanks
// after the document); a failure is "<path>: <the JSON reader's reason>".
template <class T>
std::expected<T, Error> parse(const std::filesystem::path& path, std::string_view text) {
  auto v = kit::json::from_text<T>(text);
  if (!v) return std::unexpected(Error::files(path.string() + ": " + v.error().to_string()));
  return std::move(*v);
}

// The kind's own keys and its layout section, read from the same text: the
// own keys first, so that their missing-key errors come first.
template <class Own, class Section>
struct Config {
  Own own;
  Section section;
};
template <class Own, class Section>
std::expected<Config<Own, Section>, Error> parse_config(const std::filesystem::path& path, std::string_view text) {
  auto own = parse<Own>(path, text);
  if (!own) return std::unexpected(own.error());
  auto section = parse<Section>(path, text);
  if (!section) return std::unexpected(section.error());
  return Config<Own, Section>{std::move(*own), std::move(*section)};
}
template <class Own, class Section>
std::expected<Config<Own, Section>, Error> read(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_config<Own, Section>(path, *text);
}

// `engine` must be "onnx" and `layout` the kind's own, byte for byte. The
// message says "this <who> serves" (kinds word it differently).
std::expected<void, Error> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view own_layout, std::string_view who = "engine");

// Appends to a layout's `sanitize` list the tokenizer's added-token texts it
// does not hold yet (nor `skip`), longest first, so that caller text can
// spell no added or control token of that tokenizer.
void add_token_texts(std::vector<std::string>& sanitize, std::span<const std::string> token_texts,
                     std::span<const std::string_view> skip = {});

// Names as messages list them: each quoted, ", " between, in brackets.
std::string quoted_list(std::span<const std::string> names);

// The graph must take exactly the `inputs` named (in any order) and give
// `output` among its outputs; otherwise the model-files error "graph inputs
// [...] do not match <contract> ([...] -> "<output>")", <contract> naming
// it as "the tovik contract" or "contract P".
std::expected<void, Error> check_contract(const ort::Session& session, std::string_view contract,
                                          std::span<const std::string> inputs, const std::string& output);

// What the kinds with a checked graph contract open after their
// configuration: the calibration, the tokenizer, the session, then the
// contract check, in this order.
struct Opened {
  tarnel::decision::Calibration calibration;
  onnx::TokenEncoder encoder;
  ort::Session session;
};
std::expected<Opened, Error> open_model(const ModelFiles& files, Device device, Threads threads,
                                        onnx::SessionExtras extras, std::string_view contract,
                                        std::span<const std::string> inputs, const std::string& output);

// `length` rounded up to a multiple of `multiple` (at least 1), refused
// when the result would not fit.
std::expected<std::uint64_t, Error> round_up(std::uint64_t length, std::uint64_t multiple);

// Elements of a [rows, cols] tensor, refused with a model-files error when
// the count overflows or the tensor could not reasonably be allocated.
std::expected<std::size_t, Error> tensor_elements(std::uint64_t rows, std::uint64_t cols);

// A contract's `seq_multiple` must be at least 1.
std::expected<void, Error> check_seq_multiple(const std::filesystem::path& config, std::uint64_t seq_multiple);

// The configuration steps of the kinds with a contract whose layout checks
// itself: read, engine and layout, the layout's own checks ("<path>:
// <message>"), then `seq_multiple`; `parse_validated` takes the text
// already read from `path`.
template <class Frame, class Section>
std::expected<Config<Frame, Section>, Error> parse_validated(const std::filesystem::path& path, std::string_view text,
                                                             std::string_view own_layout) {
  auto cfg = parse_config<Frame, Section>(path, text);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = check_engine_layout(cfg->own.engine, cfg->own.layout, own_layout); !ok)
    return std::unexpected(ok.error());
  if (auto bad = cfg->section.validate()) return std::unexpected(Error::files(path.string() + ": " + bad->to_string()));
  if (auto ok = check_seq_multiple(path, cfg->own.contract.seq_multiple); !ok) return std::unexpected(ok.error());
  return cfg;
}
template <class Frame, class Section>
std::expected<Config<Frame, Section>, Error> read_validated(const std::filesystem::path& path,
                                                            std::string_view own_layout) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_validated<Frame, Section>(path, *text, own_layout);
}

// The calibration of the model: the identity when no file is named.
std::expected<tarnel::decision::Calibration, Error> load_calibration(const std::optional<std::filesystem::path>& path);

}  // namespace tarnel::runner::config
