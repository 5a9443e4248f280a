#include "tarnel/runner/token_encoder.h"

#include "tarnel/runner/model_config.h"

namespace tarnel::runner::onnx {

std::expected<tokenizer::Tokenizer, Error> load_tokenizer(const std::filesystem::path& path) {
  // Read here rather than by the tokenizer, so that a directory or an
  // unreadable file gives the system's reason like the other model files.
  auto text = config::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto t = tokenizer::Tokenizer::from_json(*text);
  if (!t) return std::unexpected(Error::files(path.string() + ": " + t.error()));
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
