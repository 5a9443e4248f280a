// A tokenizer read from a `tokenizer.json` file: its normalisers,
// pre-tokenisers, model (BPE, Unigram, WordPiece, WordLevel), the offset
// trimming of its post-processor and its added tokens. Encoding never adds
// special tokens, never truncates and never pads; ids and offsets are those
// of the reference library, offsets in Unicode scalar values of the input.
//
// A loaded tokenizer never changes: encode() is const and safe to call from
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::runner::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  // Per token, [start, end) in scalar values of the text.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
};

class Tokenizer {
 public:
  // Reads a file; a failure is "<path>: <reason>".
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  // Reads the JSON text of a file; a failure is the reason alone.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids and offsets of a text, without special tokens. Fails with the
  // model's message (an unknown token with no usable unk token), or when the
  // text is not valid UTF-8. With `match_special` off, the texts of added
  // tokens marked special are read as plain text (caller text that spells
  // "<|im_end|>" never becomes that token); other added tokens still match.
  std::expected<Encoding, std::string> encode(std::string_view text, bool match_special = true) const;

  // The same with no added token matched at all, special or not: every added
  // token's text is read as plain text. For caller text placed between a
  // prompt's own tokens.
  std::expected<Encoding, std::string> encode_plain(std::string_view text) const;

  // The texts of the added tokens marked special, each once, in file order.
  const std::vector<std::string>& special_texts() const;
  // The texts of every added token, special or not, each once, in file order.
  const std::vector<std::string>& added_texts() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::runner::tokenizer
