#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::onnx {

std::expected<tokenizer::Tokenizer, Error> load_tokenizer(const std::filesystem::path& path) {
  auto t = tokenizer::Tokenizer::from_file(path);
  if (!t) return std::unexpected(Error::files(std::move(t.error())));
  return std::move(*t);
}

std::expected<tarnel::decision::layout::TokenIds, tarnel::decision::Error> TokenEncoder::encode(
    std::string_view text) const {
  auto e = tokenizer_.encode(text);
  if (!e) return std::unexpected(tarnel::decision::Error::tokenizer(std::move(e.error())));
  return std::move(e->ids);
}

std::expected<std::vector<std::size_t>, tarnel::decision::Error> TokenEncoder::char_ends(std::string_view text) const {
  auto e = tokenizer_.encode(text);
  if (!e) return std::unexpected(tarnel::decision::Error::tokenizer(std::move(e.error())));
  std::vector<std::size_t> ends;
  ends.reserve(e->offsets.size());
  for (const auto& [start, end] : e->offsets) ends.push_back(end);
  return ends;
}

}  // namespace tarnel::runner::onnx
