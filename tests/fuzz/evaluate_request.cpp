// The evaluate worker's one request line. Properties: a line that reads
// writes back to a line that reads to the same input; its validation gives
// the same verdict both times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brask/decision/request.h"
#include "check.h"
#include "kit/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto input = brask::decision::parse_harness_input(line);
  if (!input) return 0;
  const std::string written = kit::json::to_text(*input) + "\n";
  const auto again = brask::decision::parse_harness_input(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *input, written);
  FUZZ_CHECK(input->validate().has_value() == again->validate().has_value(), written);
  return 0;
}
