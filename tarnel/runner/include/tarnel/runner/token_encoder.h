// The tokenizer of a model and the adapter through which the prompt
// layouts encode text with it. One adapter serves every model kind.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnel/decision/tokens.h"
#include "tarnel/runner/error.h"
#include "tarnel/runner/tokenizer.h"

namespace tarnel::runner::onnx {

// Loads a `tokenizer.json` (truncation and padding never apply); a failure
// is the model-files error "<path>: <reason>".
std::expected<tokenizer::Tokenizer, Error> load_tokenizer(const std::filesystem::path& path);

// Encodes without special tokens; a tokenizer failure is the decision
// library's tokenizer error ("tokenizer: <message>").
class TokenEncoder final : public tarnel::decision::von::CharOffsetEncoder {
 public:
  explicit TokenEncoder(tokenizer::Tokenizer t) : tokenizer_(std::move(t)) {}

  std::expected<tarnel::decision::layout::TokenIds, tarnel::decision::Error> encode(
      std::string_view text) const override;
  std::expected<std::vector<std::size_t>, tarnel::decision::Error> char_ends(std::string_view text) const override;

  // The texts of the special added tokens.
  const std::vector<std::string>& special_texts() const { return tokenizer_.special_texts(); }
  // The texts of every added token, special or not, for the layouts'
  // cleaning: caller text that spells one would otherwise encode as it.
  const std::vector<std::string>& added_texts() const { return tokenizer_.added_texts(); }

 private:
  tokenizer::Tokenizer tokenizer_;
};

}  // namespace tarnel::runner::onnx
