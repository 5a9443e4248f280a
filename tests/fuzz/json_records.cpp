// Every JSON record, tagged union and enumeration of the programs (the list
// is generated from the headers; the property is in json_records_check.h).
// The input is a type's name on the first line and a JSON text after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_records_check.h"

namespace {

template <std::size_t... K>
void dispatch(std::size_t index, std::string_view text, std::index_sequence<K...>) {
  using Run = void (*)(std::size_t, std::string_view);
  static constexpr Run shards[] = {&fuzz::check_in_shard<K>...};
  shards[index % fuzz::record_shards](index, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, newline);
  for (std::size_t i = 0; i < std::size(fuzz::all_record_names); ++i) {
    if (name == fuzz::all_record_names[i]) {
      dispatch(i, input.substr(newline + 1), std::make_index_sequence<fuzz::record_shards>{});
      break;
    }
  }
  return 0;
}
