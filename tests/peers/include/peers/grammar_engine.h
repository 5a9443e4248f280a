// The tiny random-weight GGUF behind brask::local's engine interface with
// its output fixed call by call: random weights never write a sensible
// answer, so a grammar fixes what the model says while everything else
// (prompt rendering, the context, streaming, parsing) is the real engine.
// Include only where brask::local is linked.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brask/local/engine.h"
#include "kit/json/json.h"

namespace peers {

class GrammarScripted final : public brask::local::ChatEngine {
 public:
  // `outputs[i]` is the text of the i-th chat; the last repeats.
  GrammarScripted(std::shared_ptr<brask::local::ChatEngine> model, std::vector<std::string> outputs)
      : model_(std::move(model)), outputs_(std::move(outputs)) {}

  brask::local::Result<brask::local::ChatStream> chat(brask::local::ChatRequest request) override {
    requests.push_back(request);
    const auto& text = outputs_.at(std::min(requests.size(), outputs_.size()) - 1);
    request.grammar = "root ::= " + kit::json::to_text(kit::json::Value(text));
    return model_->chat(std::move(request));
  }
  std::uint32_t context_tokens() const override { return model_->context_tokens(); }

  std::vector<brask::local::ChatRequest> requests;

 private:
  std::shared_ptr<brask::local::ChatEngine> model_;
  std::vector<std::string> outputs_;
};

}  // namespace peers
