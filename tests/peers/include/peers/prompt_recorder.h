// A chat engine over a loaded tiny GGUF that keeps the prompt ids of every
// chat it is asked for and runs none: for tests of what outside text becomes
// on its way to the engine. Include only where brask/local is linked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "brask/local/engine.h"

namespace peers {

// Token texts in groups of `size`, each group one outside text: "x", then
// each text twice ("<t> x<t>") and a line break, so that the texts meet
// each other, words and line ends. Groups keep prompts inside a context.
inline std::vector<std::string> outside_texts(std::span<const std::string> texts, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t first = 0; first < texts.size(); first += size) {
    std::string outside = "x";
    for (std::size_t i = first; i < std::min(texts.size(), first + size); ++i)
      outside += texts[i] + " x" + texts[i] + "\n";
    out.push_back(std::move(outside));
  }
  return out;
}

// Each text cut anywhere, its tail then " x " then its head, so that the
// head ends an outside text and the tail starts one, beside the template's
// own text. Texts alike but for their digits ("[PAD151646]") meet the
// template alike, so one of them stands for all.
inline std::vector<std::string> cut_texts(std::span<const std::string> texts) {
  std::vector<std::string> out;
  std::set<std::string> shapes;
  for (const auto& text : texts) {
    std::string shape = text;
    std::ranges::replace_if(
        shape, [](char c) { return c >= '0' && c <= '9'; }, '0');
    if (!shapes.insert(shape).second) continue;
    for (std::size_t cut = 1; cut < text.size(); ++cut) out.push_back(text.substr(cut) + " x " + text.substr(0, cut));
  }
  return out;
}

class PromptRecorder final : public brask::local::ChatEngine {
 public:
  explicit PromptRecorder(brask::local::Model& model) : model_(model) {
    for (const auto& t : model.added_tokens()) added_.insert(t.id);
  }

  brask::local::Result<brask::local::ChatStream> chat(brask::local::ChatRequest request) override {
    auto ids = model_.prompt(std::move(request));
    if (!ids) return std::unexpected(ids.error());
    prompts.push_back(std::move(*ids));
    return std::unexpected(brask::local::Error{.kind = brask::local::Error::Kind::stopped});
  }
  std::uint32_t context_tokens() const override { return model_.context_tokens(); }

  // The texts of the vocabulary's added and control tokens, in id order.
  std::vector<std::string> token_texts() const {
    std::vector<std::string> out;
    for (const auto& t : model_.added_tokens()) out.push_back(t.text);
    return out;
  }

  // The ids of the vocabulary's added and control tokens in a prompt, in order.
  std::vector<std::int32_t> added_in(const std::vector<std::int32_t>& prompt) const {
    std::vector<std::int32_t> out;
    std::ranges::copy_if(prompt, std::back_inserter(out), [&](std::int32_t id) { return added_.contains(id); });
    return out;
  }

  std::vector<std::vector<std::int32_t>> prompts;

 private:
  brask::local::Model& model_;
  std::set<std::int32_t> added_;
};

}  // namespace peers
