// The JSON facility in one include: read any declared type from text or from
// a Value, write it as compact text, indented text or a Value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kit/json/error.h"
#include "kit/json/reader.h"
#include "kit/json/record.h"
#include "kit/json/value.h"
#include "kit/json/writer.h"

namespace kit::json {

template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  T out{};
  Error e;
  if (read_text(text, out, e)) return out;
  return std::unexpected(std::move(e));
}

template <class T>
std::expected<T, Error> from_value(const Value& v) {
  T out{};
  Error e;
  if (read_value(v, out, e)) return out;
  return std::unexpected(std::move(e));
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  CompactWriter w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string to_text_indented(const T& v) {
  std::string out;
  IndentedWriter w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  return b.take();
}

}  // namespace kit::json
