// What the kinds run through the network hold: their layout, tokenizer,
// network and calibration; and the loading steps they share after their
// configuration is read and checked.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarnel/decision/calibration.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/net.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner {

// A graph contract checked at load: exactly `inputs`, and `output`.
struct NetContract {
  std::string_view name;  // as messages call it: "contract P"
  std::span<const std::string> inputs;
  std::string output;
};

template <class Layout>
class NetModel : public engine::Engine {
 public:
  NetModel(Layout layout, onnx::TokenEncoder encoder, std::unique_ptr<net::Net> net,
           tarnel::decision::Calibration calibration)
      : layout_(std::move(layout)),
        encoder_(std::move(encoder)),
        net_(std::move(net)),
        calibration_(std::move(calibration)) {}

  const Layout& layout() const { return layout_; }
  const tarnel::decision::Calibration& calibration() const { return calibration_; }
  const net::Net& network() const { return *net_; }

 protected:
  // Calibration, tokenizer, network, then the contract when there is one
  // (checked under the session lock); the tokenizer's added-token texts
  // join the layout's `sanitize`.
  template <class Model>
  static std::expected<engine::EnginePtr, Error> finish_load(const ModelFiles& files, Device device, Threads threads,
                                                             Layout layout, const NetContract* contract = nullptr) {
    auto calibration = config::load_calibration(files.calibration);
    if (!calibration) return std::unexpected(calibration.error());
    auto tokenizer = onnx::load_tokenizer(files.tokenizer);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    auto network = net::load(files, device, threads);
    if (!network) return std::unexpected(network.error());
    if (contract) {
      auto session = (*network)->session().lock();
      if (!session) return std::unexpected(session.error());
      if (auto ok = config::check_contract(**session, contract->name, contract->inputs, contract->output); !ok)
        return std::unexpected(ok.error());
    }
    onnx::TokenEncoder encoder(std::move(*tokenizer));
    config::add_token_texts(layout.sanitize, encoder.added_texts());
    return std::make_unique<Model>(std::move(layout), std::move(encoder), std::move(*network), std::move(*calibration));
  }

  Layout layout_;
  onnx::TokenEncoder encoder_;
  std::unique_ptr<net::Net> net_;
  tarnel::decision::Calibration calibration_;
};

}  // namespace tarnel::runner
