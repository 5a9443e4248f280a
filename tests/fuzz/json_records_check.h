// The property the json_records target checks on one record type, and the
// shard of the type list a translation unit instantiates (the list is long
// enough that one unit would take most of a build).
//
// - Reading from text and from the parsed Value agree: what the text reader
//   accepts the Value reader accepts with the same result, and what the
//   Value reader accepts reads the same from the Value's compact text (a
//   text may repeat a key, which only the text reader refuses).
// - What is read and written (compact or indented) and reads back again is
//   written the same: rewriting a record changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "all_records.h"
#include "check.h"
#include "kit/json/json.h"

namespace fuzz {

inline constexpr std::size_t record_shards = 8;

template <class T>
void check_record(std::string_view text) {
  namespace json = kit::json;
  const auto from_text = json::from_text<T>(text);
  json::Value value;
  json::Error error;
  const bool parsed = json::parse(text, value, error);
  if (from_text) {
    // A skipped member's number is never range-checked; a Value must hold it.
    FUZZ_CHECK(parsed || error.message == "number out of range", text);
    const std::string written = json::to_text(*from_text);
    // A default made fresh on each read (a new id for a row without one)
    // leaves nothing to compare.
    if (json::to_text(*json::from_text<T>(text)) != written) return;
    if (parsed) {
      const auto from_value = json::from_value<T>(value);
      FUZZ_CHECK(from_value.has_value(), text);
      FUZZ_CHECK(json::to_text(*from_value) == written, written);
    }

    // Some records write a normalised form their reader does not take (tool
    // arguments written for logs); what does read back must be a fixed
    // point, in both layouts.
    if (const auto again = json::from_text<T>(written)) {
      FUZZ_CHECK(json::to_text(*again) == written, written);
      const auto indented = json::from_text<T>(json::to_text_indented(*from_text));
      FUZZ_CHECK(indented.has_value(), written);
      FUZZ_CHECK(json::to_text(*indented) == written, written);
    }
  }
  if (!parsed) return;
  const auto from_value = json::from_value<T>(value);
  if (!from_value || json::to_text(*json::from_value<T>(value)) != json::to_text(*from_value)) return;
  const std::string compact = json::to_compact(value);
  const auto reread = json::from_text<T>(compact);
  FUZZ_CHECK(reread.has_value(), compact);
  FUZZ_CHECK(json::to_text(*reread) == json::to_text(*from_value), compact);
}

using Check = void (*)(std::string_view);

template <class List>
struct AsTuple;
template <class... T>
struct AsTuple<TypeList<T...>> {
  using type = std::tuple<T...>;
};
using AllRecordsTuple = AsTuple<AllRecords>::type;
inline constexpr std::size_t record_count = std::tuple_size_v<AllRecordsTuple>;

// The checks of types shard, shard + record_shards, shard + 2 record_shards...
template <std::size_t Shard, std::size_t... I>
constexpr auto shard_checks(std::index_sequence<I...>) {
  return std::array<Check, sizeof...(I)>{
      &check_record<std::tuple_element_t<Shard + I * record_shards, AllRecordsTuple>>...};
}
template <std::size_t Shard>
constexpr auto shard_checks() {
  return shard_checks<Shard>(std::make_index_sequence<(record_count + record_shards - 1 - Shard) / record_shards>{});
}

// Defined by shard K: runs the check of type `index` (index % record_shards == K).
template <std::size_t Shard>
void check_in_shard(std::size_t index, std::string_view text);

}  // namespace fuzz

#define FUZZ_RECORD_SHARD(K)                                               \
  template <>                                                              \
  void fuzz::check_in_shard<K>(std::size_t index, std::string_view text) { \
    static constexpr auto table = fuzz::shard_checks<K>();                 \
    table[index / fuzz::record_shards](text);                              \
  }
