// UUIDs in JSON: read from a string in any form `Uuid::parse` accepts (its
// error, at the position after the string, when it does not parse), written
// lower-case hyphenated.
#pragma once

#include "kit/json/codec.h"
#include "kit/uuid/uuid.h"

template <>
struct kit::json::Codec<kit::uuid::Uuid> {
  static std::string expected() { return "a UUID string"; }
  template <class S>
  static bool read(S& src, kit::uuid::Uuid& out) {
    Next n;
    if (!src.peek(n)) return false;
    if (n != Next::string) return src.invalid_type(expected());
    std::string text;
    if (!src.read_string(text)) return false;
    auto parsed = kit::uuid::Uuid::parse(text);
    if (!parsed) return fail_here(src, parsed.error().to_string());
    out = *parsed;
    return true;
  }
  template <class W>
  static void write(W& w, const kit::uuid::Uuid& v) {
    w.string(v.to_string());
  }
};
