// kit::json's reader and writers. Property: whatever the reader accepts, the
// compact and the indented writers write a text that reads back to an equal
// Value (same kinds of numbers, same key order).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kit::json::Value value;
  kit::json::Error error;
  if (!kit::json::parse(text, value, error)) return 0;
  for (const auto& written : {kit::json::to_compact(value), kit::json::to_indented(value)}) {
    kit::json::Value again;
    FUZZ_CHECK(kit::json::parse(written, again, error), written);
    FUZZ_CHECK(again == value, written);
  }
  return 0;
}
