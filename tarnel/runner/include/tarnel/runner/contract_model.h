// What the kinds with a checked graph contract hold: their layout, the
// contract's `seq_multiple`, the tokenizer, the session under its lock and
// the calibration; and the loading they share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarnel/decision/calibration.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner {

template <class Layout>
class ContractModel : public engine::Engine {
 public:
  ContractModel(Layout layout, std::uint64_t seq_multiple, config::Opened opened)
      : layout_(std::move(layout)),
        seq_multiple_(seq_multiple),
        encoder_(std::move(opened.encoder)),
        session_(std::move(opened.session)),
        calibration_(std::move(opened.calibration)) {}

  const Layout& layout() const { return layout_; }
  const tarnel::decision::Calibration& calibration() const { return calibration_; }
  const onnx::LockedSession& session() const { return session_; }

 protected:
  // The common load: configuration through the layout's own checks, then
  // calibration, tokenizer, session and contract; the tokenizer's
  // added-token texts (those `keep` accepts) join the layout's `sanitize`.
  template <class Model, class Frame>
  static std::expected<engine::EnginePtr, Error> load_model(
      const ModelFiles& files, Device device, Threads threads, std::string_view layout_name,
      onnx::SessionExtras (*extras)(const Frame&), std::string_view contract, std::span<const std::string> inputs,
      const std::string& output, bool (*keep)(const std::string&) = nullptr) {
    auto cfg = config::read_validated<Frame, Layout>(files.config, layout_name);
    if (!cfg) return std::unexpected(cfg.error());
    auto opened = config::open_model(files, device, threads, extras(cfg->own), contract, inputs, output);
    if (!opened) return std::unexpected(opened.error());
    std::vector<std::string> texts;
    for (const std::string& t : opened->encoder.added_texts())
      if (!keep || keep(t)) texts.push_back(t);
    config::add_token_texts(cfg->section.sanitize, texts);
    return std::make_unique<Model>(std::move(cfg->section), cfg->own.contract.seq_multiple, std::move(*opened));
  }

  Layout layout_;
  std::uint64_t seq_multiple_;
  onnx::TokenEncoder encoder_;
  onnx::LockedSession session_;
  tarnel::decision::Calibration calibration_;
};

}  // namespace tarnel::runner
