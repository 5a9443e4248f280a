// Codecs: how one C++ type is read from a JSON source (`Reader` over text or
// `ValueReader` over a Value) and written through a writer. Scalars, strings,
// lists, maps, optionals and Values are here; records, enumerations and
// tagged unions (record.h) build on the same interface.
//
// Every codec has
//   static std::string expected();                    // "a string", "u32", ...
//   template <class S> static bool read(S&, T&);      // false: error kept in S
//   template <class W> static void write(W&, const T&);
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/json/reader.h"
#include "kit/json/value.h"

namespace kit::json {

template <class T, class Enable = void>
struct Codec;  // no codec for T: declare a record, enumeration or tagged union

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t n, std::string_view expected);

// Fails with an error that takes the position where the reading stands.
template <class S>
bool fail_here(S& src, std::string message) {
  src.fail(std::move(message));
  src.fix_position();
  return false;
}

// Runs a container's body, then its end (which still consumes the closing
// bracket after a failure, deciding the error's position), then positions
// an unpositioned error there.
template <class S, class Body>
bool read_container(S& src, bool object, Body&& body) {
  const bool ok = object ? src.begin_object() : src.begin_array();
  if (!ok) return false;
  const bool body_ok = body();
  const bool end_ok = object ? src.end_object() : src.end_array();
  if (!body_ok || !end_ok) {
    src.fix_position();
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ scalars

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  template <class S>
  static bool read(S& src, bool& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::boolean) return src.invalid_type(expected());
    return src.read_bool(out);
  }
  template <class W>
  static void write(W& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  template <class S>
  static bool read(S& src, std::string& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::string) return src.invalid_type(expected());
    return src.read_string(out);
  }
  template <class W>
  static void write(W& w, const std::string& v) { w.string(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// An integer of width T, named `Name` in messages.
template <class T, class Name>
struct IntegerCodec {
  static std::string expected() { return std::string(Name::value); }
  template <class S>
  static bool read(S& src, T& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::number) return src.invalid_type(expected());
    Number num;
    if (!src.read_number(num)) return false;
    switch (num.kind()) {
    case Number::Kind::floating:
      return fail_here(src, "invalid type: " + describe_number(num) + ", expected " + expected());
    case Number::Kind::unsigned_int:
      if (num.u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      out = static_cast<T>(num.u64());
      return true;
    case Number::Kind::signed_int:
      if constexpr (std::is_signed_v<T>) {
        if (num.i64() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) break;
        out = static_cast<T>(num.i64());
        return true;
      }
      break;
    }
    return fail_here(src, invalid_value_message(describe_number(num), expected()));
  }
  template <class W>
  static void write(W& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <class T>
struct IntegerName {
  static constexpr std::string_view value = integer_name<T>();
};
struct UsizeName {
  static constexpr std::string_view value = "usize";
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : IntegerCodec<T, IntegerName<T>> {};

// A count: a u64 that messages call "usize".
using UsizeCodec = IntegerCodec<std::uint64_t, UsizeName>;

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  template <class S>
  static bool read(S& src, double& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::number) return src.invalid_type(expected());
    Number num;
    if (!src.read_number(num)) return false;
    out = num.as_double();
    return true;
  }
  template <class W>
  static void write(W& w, double v) { w.f64(v); }
};

// --------------------------------------------------------------- JSON values

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  template <class S>
  static bool read(S& src, Value& out) { return src.read_value(out); }
  template <class W>
  static void write(W& w, const Value& v) { write_value(w, v); }
};

// ------------------------------------------------------- optional and lists

template <class T, class Inner = Codec<T>>
struct OptionalCodec {
  static std::string expected() { return Inner::expected(); }
  template <class S>
  static bool read(S& src, std::optional<T>& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n == Next::null) {
      out.reset();
      return src.read_null();
    }
    return Inner::read(src, out.emplace());
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) Inner::write(w, *v);
    else w.null();
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class Inner = Codec<T>>
struct SequenceCodec {
  static std::string expected() { return "a sequence"; }
  template <class S>
  static bool read(S& src, std::vector<T>& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::array) return src.invalid_type(expected());
    out.clear();
    return read_container(src, false, [&] {
      bool more;
      while (src.next_element(more) && more)
        if (!Inner::read(src, out.emplace_back())) return false;
      return !src.failed();
    });
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Inner::write(w, e);
    w.end_array();
  }
};
template <class T>
struct Codec<std::vector<T>> : SequenceCodec<T> {};

// ------------------------------------------------------- converted forms

// T read through another type, its stored form, and converted after reading:
// Convert::from(Stored&&) gives the T, Convert::to(const T&) the form to
// write. Messages name the stored form.
template <class T, class Stored, class Convert>
struct ConvertedCodec {
  static std::string expected() { return Codec<Stored>::expected(); }
  template <class S>
  static bool read(S& src, T& out) {
    Stored stored{};
    if (!Codec<Stored>::read(src, stored)) return false;
    out = Convert::from(std::move(stored));
    return true;
  }
  template <class W>
  static void write(W& w, const T& v) {
    Codec<Stored>::write(w, Convert::to(v));
  }
};

// ------------------------------------------------------------------- maps

// A map that keeps its keys in the order read; a repeated key keeps its first
// place and takes the later value.
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> entries;

  V& operator[](std::string_view key) {
    for (auto& [k, v] : entries)
      if (k == key) return v;
    return entries.emplace_back(std::string(key), V{}).second;
  }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

template <class M, class V, class Inner = Codec<V>>
struct MapCodec {
  static std::string expected() { return "a map"; }
  template <class S>
  static bool read(S& src, M& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::object) return src.invalid_type(expected());
    out = M{};
    return read_container(src, true, [&] {
      bool more;
      std::string_view key_view;
      while (src.next_key(key_view, more) && more) {
        std::string key(key_view);
        V v{};
        if (!src.colon() || !Inner::read(src, v)) return false;
        out[key] = std::move(v);
      }
      return !src.failed();
    });
  }
  template <class W>
  static void write(W& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Inner::write(w, v);
    }
    w.end_object();
  }
};
template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>, V> {};
template <class V>
struct Codec<OrderedMap<V>> : MapCodec<OrderedMap<V>, V> {};

// A JSON object of any values, in order.
template <>
struct Codec<Object> {
  static std::string expected() { return "a map"; }
  template <class S>
  static bool read(S& src, Object& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::object) return src.invalid_type(expected());
    Value v;
    if (!src.read_value(v)) return false;
    out = std::move(v.as_object());
    return true;
  }
  template <class W>
  static void write(W& w, const Object& o) {
    w.begin_object();
    for (const auto& [k, v] : o) {
      w.key(k);
      write_value(w, v);
    }
    w.end_object();
  }
};

}  // namespace kit::json
