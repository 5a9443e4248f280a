/*
 * Writes JSON values as text in the layout of Python's json module, appending to a string the
 * caller passes in. dumps and dumps_canonical choose separators, key order and escaping, then hand
 * over to write_value, which walks arrays and objects recursively and sends keys and strings
 * through write_str. Integers go through std::to_chars and doubles through append_float_repr,
 * which the model layouts also call directly. Nothing is kept between calls.
 */
#include "tarnel/decision/pyjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnel::decision::pyjson {

using kit::json::Member;
using kit::json::Number;
using kit::json::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i], advancing i. A malformed sequence
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF,
// cut off) gives U+FFFD with `valid` false and consumes its longest valid
// prefix, at least one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  valid = false;
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  int extra;
  std::uint32_t c;
  std::uint32_t min;
  // 0xC0 and 0xC1 could start only overlong forms and leads past 0xF4 exceed U+10FFFF, so they
  // fall to the last branch, as do stray continuation bytes. min is the smallest value that needs
  // this many bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    const std::uint32_t next = (c << 6) | (b & 0x3F);
    // Reject overlong forms, surrogates and values past U+10FFFF as soon as
    // the second byte shows them, so that the byte is left for the next read.
    if (k == 0) {
      // Moves the bits read so far to their final place, which gives the lowest code point this
      // prefix can lead to. ED A0 gives 0x360 << 6 = 0xD800, a surrogate, and F4 90 gives 0x110 <<
      // 12 = 0x110000, past the limit. Later bytes cannot carry the value out of a rejected range,
      // so one test is enough.
      const std::uint32_t top = next << (6 * (extra - 1));
      if (top < min || (top >= 0xD800 && top <= 0xDFFF) || top > 0x10FFFF) return kReplacement;
    }
    c = next;
    ++i;
  }
  valid = true;
  return c;
}

void append_number(std::string& out, const Number& n) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code is not looked at.
  char buf[24];
  switch (n.kind()) {
    case Number::Kind::unsigned_int: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.u64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::signed_int: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.i64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::floating:
      break;
  }
  append_float_repr(out, 16, n.f64());
}

}  // namespace

void write_str(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      // Runs of plain ASCII are copied whole.
      std::size_t j = i + 1;
      while (j < text.size()) {
        const auto b = static_cast<unsigned char>(text[j]);
        if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
        ++j;
      }
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    const std::size_t start = i;
    bool valid;
    const std::uint32_t c = next_code_point(text, i, valid);
    // Inside this switch, continue resumes the while loop, so a character with a short escape
    // skips the general handling below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // JSON forbids raw control characters in strings, so these are escaped whatever ensure_ascii
    // says.
    if (c < 0x20) {
      append_u_escape(out, c);
    } else if (ensure_ascii) {
      if (c < 0x10000) {
        append_u_escape(out, c);
      } else {
        const std::uint32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      }
    } else if (!valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(text, start, i - start);
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Value& v, const WriteOptions& options) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::number:
      append_number(out, v.as_number());
      return;
    case Value::Kind::string:
      write_str(out, v.as_string(), options.ensure_ascii);
      return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += options.item_separator;
        first = false;
        write_value(out, e, options);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      const auto& members = v.as_object().members();
      out.push_back('{');
      bool first = true;
      auto member = [&](const Member& m) {
        if (!first) out += options.item_separator;
        first = false;
        write_str(out, m.first, options.ensure_ascii);
        out += options.key_separator;
        write_value(out, m.second, options);
      };
      if (options.sort_keys) {
        // Sorts pointers so that the members are neither copied nor reordered in the value itself.
        // They stay valid because members refers to the value's own storage.
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const auto& m : members) order.push_back(&m);
        // std::string compares as unsigned bytes: UTF-8 byte order is code point order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        for (const Member* m : order) member(*m);
      } else {
        for (const auto& m : members) member(m);
      }
      out.push_back('}');
      return;
    }
  }
}

// Keys are sorted at every depth, since the options are passed down the recursion, so objects that
// differ just in the order of their distinct keys give the same text. Number kinds still show: 1
// and 1.0 differ.
std::string dumps_canonical(const Value& v) {
  std::string out;
  write_value(out, v, WriteOptions{",", ":", false, true});
  return out;
}

std::string dumps(const Value& v, bool ensure_ascii) {
  std::string out;
  write_value(out, v, WriteOptions{", ", ": ", ensure_ascii, false});
  return out;
}

// Lays out a double as Python's repr does, with limit as the largest decimal point position still
// written without an exponent. NaN and the infinities use the names Python's json writes, which
// are not valid JSON.
void append_float_repr(std::string& out, int limit, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Tested by sign bit rather than by x < 0 so that negative zero comes out as -0.0. The code
  // below works on the absolute value.
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits (nearest to the exact value among equally
  // short ones) in the form d.ddde[+-]XX; Python lays them out its own way.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  int n = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits[n++] = c;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over together with the e.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int decpt = exponent + 1;
  // decpt counts the digits before the decimal point. With a limit of 16, 1e15 has decpt 16 and is
  // written out in full while 1e16 becomes 1e+16; at the small end 0.0001 has decpt -3 and stays
  // fixed, and 0.00001 becomes 1e-05.
  if (-4 < decpt && decpt <= limit) {
    if (exponent >= 0) {
      // 123.456 has six digits and decpt 3, so the point falls inside them. 1500 has the digits 15
      // and decpt 4, so two zeros and .0 follow, which keeps it readable as a float.
      if (decpt < n) {
        out.append(digits, static_cast<std::size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, static_cast<std::size_t>(n - decpt));
      } else {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  char eb[8];
  const auto er = std::to_chars(eb, eb + sizeof eb, magnitude);
  out.append(eb, er.ptr);
}

std::string float_repr_upto(int limit, double x) {
  std::string out;
  append_float_repr(out, limit, x);
  return out;
}

}  // namespace tarnel::decision::pyjson
