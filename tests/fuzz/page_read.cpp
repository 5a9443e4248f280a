// Page reading over a held observation. The input's first line is
// "MAX_CHARS MAX_SECTIONS FIELD_MODE QUERY" (FIELD_MODE 1 reads a literal
// field; no query: an overview), the rest is the observation operation as
// the browser sends it. Properties: the reading holds its character budget
// (counted in Unicode scalar values, as the renderer counts) and its section
// budget, valid UTF-8 in gives valid UTF-8 out, and the same input gives the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "ilvo/client/client.h"
#include "ilvo/client/page_read.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = ilvo::client;
  const auto input = fuzz::split_first_line({reinterpret_cast<const char*>(data), size});
  std::uint64_t numbers[3] = {client::page_read_default_max_chars, client::page_read_default_max_sections, 0};
  const std::string_view query = fuzz::read_numbers(input.first_line, numbers, 3);
  const auto observation = kit::json::from_text<client::ObservationOperationData>(input.body);
  if (!observation) return 0;

  const std::uint64_t max_chars =
      fuzz::clamp(numbers[0], client::page_read_min_max_chars, client::page_read_max_max_chars);
  const std::uint64_t max_sections = fuzz::clamp(numbers[1], 1, client::page_read_max_max_sections);
  const bool field_mode = numbers[2] == 1;
  const auto read = [&] {
    return field_mode ? observation->read_field(query, max_chars, max_sections)
                      : observation->read(query.empty() ? std::nullopt : std::optional(query), max_chars, max_sections);
  };
  const auto first = read();
  if (!first) return 0;  // a field label out of bounds: refused before reading
  const std::string& markdown = first->markdown;
  FUZZ_CHECK(kit::text::char_count(markdown) <= max_chars, markdown);
  FUZZ_CHECK(first->selected_content_count <= max_sections, markdown);
  if (kit::text::is_valid_utf8(kit::json::to_text(*observation)) && kit::text::is_valid_utf8(query))
    FUZZ_CHECK(kit::text::is_valid_utf8(markdown), markdown);
  const auto second = read();
  FUZZ_CHECK(second.has_value() && *second == *first, markdown);
  return 0;
}
