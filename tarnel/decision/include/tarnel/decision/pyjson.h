// JSON text exactly as Python's json.dumps writes it. Decision prompts embed
// JSON text, and a single differing character changes the tokens a model
// sees, so separators, string escapes, key order and float notation follow
// Python byte for byte:
//   - strings escape \" \\ \b \t \n \f \r, other controls as \u00xx; with
//     ensure_ascii every character from U+007F on is \uXXXX (a surrogate pair
//     above U+FFFF), without it they are written as UTF-8; "/" is never escaped;
//   - integers in plain decimal; doubles as Python's repr (shortest round-trip
//     digits, fixed notation for exponents -4 through 15, "1e+16" and "1e-05"
//     style otherwise, "NaN", "Infinity", "-Infinity");
//   - sort_keys orders members by code point (equal to UTF-8 byte order).
// Text that is not valid UTF-8 (only a Value built in code can hold it) is
// written with U+FFFD in place of each bad sequence.
#pragma once

#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace tarnel::decision::pyjson {

struct WriteOptions {
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool ensure_ascii = true;
  bool sort_keys = false;
};

// json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
std::string dumps_canonical(const kit::json::Value& v);
// json.dumps(v, ensure_ascii=ensure_ascii): blanks after separators, stored order.
std::string dumps(const kit::json::Value& v, bool ensure_ascii);

// Appends the text of one value.
void write_value(std::string& out, const kit::json::Value& v, const WriteOptions& options);
// Appends one string literal, quotes included.
void write_str(std::string& out, std::string_view text, bool ensure_ascii);

// repr(x): fixed notation while the decimal point falls at most `limit`
// digits after the first digit (Python uses 16), exponent notation beyond.
std::string float_repr_upto(int limit, double x);
void append_float_repr(std::string& out, int limit, double x);

}  // namespace tarnel::decision::pyjson
