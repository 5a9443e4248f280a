#include "tarnel/runner/tovik.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

#include "tarnel/runner/model_config.h"

namespace tarnel::runner::tovik {

namespace {

using tarnel::decision::tovik::TovikLayout;
using tarnel::decision::tovik::TovikRow;

const std::string contract_inputs[] = {"input_ids", "decide_pos", "opt_pos"};
const std::string contract_output = "scores";

}  // namespace

std::expected<BatchInputs, Error> batch_inputs(std::span<const TovikRow* const> rows, std::uint64_t width,
                                               tarnel::decision::tovik::TokenId pad) {
  std::uint64_t options = 0;
  for (const TovikRow* r : rows) options = std::max<std::uint64_t>(options, r->opt_pos.size());
  auto tokens = config::tensor_elements(rows.size(), width);
  if (!tokens) return std::unexpected(tokens.error());
  auto slots = config::tensor_elements(rows.size(), options);
  if (!slots) return std::unexpected(slots.error());
  BatchInputs in;
  in.rows = static_cast<std::int64_t>(rows.size());
  in.width = static_cast<std::int64_t>(width);
  in.options = static_cast<std::int64_t>(options);
  in.input_ids.assign(*tokens, static_cast<std::int64_t>(pad));
  in.opt_pos.assign(*slots, 0);
  in.decide_pos.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const TovikRow& r = *rows[j];
    std::ranges::copy(r.input_ids, in.input_ids.begin() + static_cast<std::ptrdiff_t>(j * width));
    std::ranges::copy(r.opt_pos, in.opt_pos.begin() + static_cast<std::ptrdiff_t>(j * options));
    in.decide_pos.push_back(static_cast<std::int64_t>(r.decide_pos));
  }
  return in;
}

std::expected<engine::EnginePtr, Error> TovikModel::load_files(const ModelFiles& files, Device device,
                                                               Threads threads) {
  auto cfg = config::read<config::ContractFrame, TovikLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name); !ok)
    return std::unexpected(ok.error());
  if (auto bad = cfg->section.validate())
    return std::unexpected(Error::files(files.config.string() + ": " + bad->to_string()));
  if (auto ok = config::check_seq_multiple(files.config, cfg->own.contract.seq_multiple); !ok)
    return std::unexpected(ok.error());
  auto calibration = config::load_calibration(files.calibration);
  if (!calibration) return std::unexpected(calibration.error());
  auto tokenizer = onnx::load_tokenizer(files.tokenizer);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto session = onnx::session(files.graph, device, threads, onnx::SessionExtras::tovik(cfg->own.weights_in_memory));
  if (!session) return std::unexpected(session.error());
  if (auto ok = config::check_contract(*session, "tovik", contract_inputs, contract_output); !ok)
    return std::unexpected(ok.error());
  onnx::TokenEncoder encoder(std::move(*tokenizer));
  // "<|name|>" texts keep the layout's own escaping.
  std::vector<std::string> special;
  for (const std::string& t : encoder.special_texts())
    if (tarnel::decision::tovik::escape_delimiters(t) == t) special.push_back(t);
  config::add_special_texts(cfg->section.sanitize, special);
  return std::make_unique<TovikModel>(std::move(cfg->section), cfg->own.contract.seq_multiple, std::move(encoder),
                                      std::move(*session), std::move(*calibration));
}

TovikModel::TovikModel(TovikLayout layout, std::uint64_t seq_multiple, onnx::TokenEncoder encoder, ort::Session session,
                       tarnel::decision::Calibration calibration)
    : layout_(std::move(layout)),
      seq_multiple_(seq_multiple),
      encoder_(std::move(encoder)),
      session_(std::move(session)),
      calibration_(std::move(calibration)) {}

std::expected<Encoded, Error> TovikModel::encode(const kit::json::Value& state,
                                                 const engine::Questions& questions) const {
  auto encoded_state = layout_.encode_state(encoder_, state);
  if (!encoded_state) return std::unexpected(Error::decision(std::move(encoded_state.error())));
  Encoded out;
  out.state = std::move(*encoded_state);
  out.rows.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto row = layout_.encode(encoder_, out.state.ids, id, question);
    if (!row) return std::unexpected(Error::decision(std::move(row.error()).for_question(id)));
    out.rows.push_back(std::move(*row));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> TovikModel::scores(const Encoded& encoded,
                                                                         std::stop_token stop) const {
  const std::size_t n = encoded.rows.size();
  std::vector<std::vector<float>> results(n);
  if (n == 0) return results;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return encoded.rows[i].input_ids.size(); });
  std::vector<std::uint64_t> rounded;
  rounded.reserve(n);
  for (std::size_t i : order) {
    auto r = config::round_up(encoded.rows[i].input_ids.size(), seq_multiple_);
    if (!r) return std::unexpected(r.error());
    rounded.push_back(*r);
  }

  auto guard = session_.lock(stop);
  if (!guard) return std::unexpected(guard.error());
  static const std::vector<std::string> outputs = {contract_output};
  std::vector<const TovikRow*> batch_rows;
  for (const engine::Batch& b : engine::batches(rounded, max_batch_tokens, max_batch_rows)) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    batch_rows.clear();
    std::uint64_t width = 0;
    for (std::uint64_t k = b.start; k < b.end; ++k) {
      batch_rows.push_back(&encoded.rows[order[k]]);
      width = std::max(width, rounded[k]);
    }
    auto in = batch_inputs(batch_rows, width, layout_.special_tokens.pad);
    if (!in) return std::unexpected(in.error());
    const std::int64_t token_shape[] = {in->rows, in->width};
    const std::int64_t row_shape[] = {in->rows};
    const std::int64_t option_shape[] = {in->rows, in->options};
    auto ids = ort::Tensor::int64s(in->input_ids, token_shape);
    if (!ids) return std::unexpected(ids.error());
    auto decide = ort::Tensor::int64s(in->decide_pos, row_shape);
    if (!decide) return std::unexpected(decide.error());
    auto opts = ort::Tensor::int64s(in->opt_pos, option_shape);
    if (!opts) return std::unexpected(opts.error());
    std::vector<ort::Input> inputs;
    inputs.push_back({"input_ids", std::move(*ids)});
    inputs.push_back({"decide_pos", std::move(*decide)});
    inputs.push_back({"opt_pos", std::move(*opts)});
    auto out = (*guard)->run(inputs, outputs, stop);
    if (!out) return std::unexpected(out.error());
    const ort::Tensor& t = (*out)[0];
    if (t.element_type() != ort::ElementType::float32)
      return std::unexpected(Error::onnx(onnx_invalid_argument, "output scores is not a float32 tensor"));
    const std::vector<std::int64_t> shape = t.shape();
    if (shape.size() != 2)
      return std::unexpected(
          Error::files(fmt::format("scores: shape [{}] is incompatible with two dimensions", fmt::join(shape, ", "))));
    if (shape[0] != in->rows || shape[1] != in->options)
      return std::unexpected(Error::files(fmt::format("scores has shape [{}, {}] for {} rows of up to {} options",
                                                      shape[0], shape[1], in->rows, in->options)));
    const std::span<const float> values = t.floats();
    for (std::uint64_t k = b.start; k < b.end; ++k) {
      const std::size_t i = order[k];
      const auto row =
          values.subspan(static_cast<std::size_t>((k - b.start) * in->options), encoded.rows[i].opt_pos.size());
      results[i].assign(row.begin(), row.end());
    }
  }
  return results;
}

std::expected<engine::RunResult, Error> TovikModel::run(const kit::json::Value& state,
                                                        const engine::Questions& questions,
                                                        std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  auto logits = scores(*encoded, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(logits->size());
  for (auto& l : *logits) result.answers.push_back({std::move(l), std::nullopt});
  for (const TovikRow& r : encoded->rows) result.tokens += r.input_ids.size();
  result.state_tokens = encoded->state.total;
  result.truncated = encoded->state.truncated;
  return result;
}

}  // namespace tarnel::runner::tovik
