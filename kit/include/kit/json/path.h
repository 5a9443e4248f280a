// File-system paths in JSON: read from any string without a NUL byte (the
// system would see the path cut there), written as the path's bytes. A path that is not valid UTF-8 has no JSON form;
// callers that write such paths check them first (kit::text::is_valid_utf8).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "kit/json/codec.h"

template <>
struct kit::json::Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  template <class S>
  static bool read(S& src, std::filesystem::path& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::string) return src.invalid_type(expected());
    std::string text;
    if (!src.read_string(text)) return false;
    if (text.find('\0') != std::string::npos)
      return fail_here(src, invalid_value_message("string holding a NUL byte", expected()));
    out = std::filesystem::path(std::move(text));
    return true;
  }
  template <class W>
  static void write(W& w, const std::filesystem::path& v) {
    w.string(v.native());
  }
};
