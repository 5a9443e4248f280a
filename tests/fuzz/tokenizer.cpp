// The tokenizer on `tokenizer.json` files and texts: the input is the file, a
// NUL byte, then the text. Properties: a file that does not load fails with a
// message; an encoding, with added tokens matched or with none, has one
// offset per token, each inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "tarnel/runner/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto tokenizer = tarnel::runner::tokenizer::Tokenizer::from_json(input.substr(0, nul));
  if (!tokenizer) {
    FUZZ_CHECK(!tokenizer.error().empty(), input.substr(0, nul));
    return 0;
  }
  const std::string_view text = input.substr(nul + 1);
  for (const bool plain : {false, true}) {
    const auto encoding = plain ? tokenizer->encode_plain(text) : tokenizer->encode(text);
    if (!encoding) {
      FUZZ_CHECK(!encoding.error().empty(), text);
      continue;
    }
    FUZZ_CHECK(encoding->ids.size() == encoding->offsets.size(), text);
    for (const auto& [start, end] : encoding->offsets) {
      FUZZ_CHECK(start <= end, text);
      FUZZ_CHECK(end <= text.size(), text);
    }
  }
  return 0;
}
