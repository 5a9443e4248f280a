#include "kit/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/json/number_text.h"

namespace kit::json {

namespace {

void append_number(std::string& out, const Number& n) {
  char buf[32];
  switch (n.kind()) {
  case Number::Kind::unsigned_int: {
    auto r = std::to_chars(buf, buf + sizeof buf, n.u64());
    out.append(buf, r.ptr);
    return;
  }
  case Number::Kind::signed_int: {
    auto r = std::to_chars(buf, buf + sizeof buf, n.i64());
    out.append(buf, r.ptr);
    return;
  }
  case Number::Kind::floating: break;
  }
  if (!std::isfinite(n.f64()))
    out += "null";
  else
    append_double(out, n.f64());
}

// The JSON escape of each byte that needs one: the quote, the backslash and
// U+0000-U+001F (\b \f \n \r \t short, \u00xx otherwise).
struct Escape {
  char text[6];
  unsigned char length;  // 0: written as it is
};
constexpr std::array<Escape, 256> escapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
  const auto short_form = [&](unsigned char c, char letter) { table[c] = {{'\\', letter}, 2}; };
  short_form('"', '"');
  short_form('\\', '\\');
  short_form('\b', 'b');
  short_form('\f', 'f');
  short_form('\n', 'n');
  short_form('\r', 'r');
  short_form('\t', 't');
  return table;
}();

// Escapes `s` into `d`, which has room for 6 bytes per input byte; returns
// the end of what it wrote. Long strings are mostly plain (answers, page
// text, base64 images), so 16 bytes go at a time: a block is stored whole,
// then cut back to its first byte that needs escaping, whose escape is
// written from the table without branching on its kind.
char* escape_into(char* d, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const auto put = [&d](unsigned char c) {
    const Escape& e = escapes[c];
    std::memcpy(d, e.text, sizeof e.text);
    d += e.length;
  };
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const int mask = _mm_movemask_epi8(special);
    if (mask == 0) {
      p += 16;
      d += 16;
      continue;
    }
    const int plain = __builtin_ctz(static_cast<unsigned>(mask));
    p += plain;
    d += plain;
    put(static_cast<unsigned char>(*p++));
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (escapes[c].length)
      put(c);
    else
      *d++ = static_cast<char>(c);
  }
  return d;
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view s) {
  // Pieces bound the room asked for beyond the text: the worst case is 6
  // bytes a byte, and a 50 MB string must not ask for 300 MB.
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t i = 0; i < s.size(); i += piece) {
    const std::string_view part = s.substr(i, piece);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 6 * part.size(), [&](char* buffer, std::size_t) {
      return static_cast<std::size_t>(escape_into(buffer + at, part) - buffer);
    });
  }
}

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped_text(out, s);
  out.push_back('"');
}

void CompactWriter::number(const Number& n) {
  item();
  append_number(out_, n);
}

void IndentedWriter::number(const Number& n) {
  item();
  append_number(out_, n);
}

void IndentedWriter::newline() {
  out_.push_back('\n');
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void IndentedWriter::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  newline();
}

void IndentedWriter::open(char c) {
  item();
  out_.push_back(c);
  first_.push_back(true);
}

void IndentedWriter::close(char c) {
  const bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline();
  out_.push_back(c);
}

Value* ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (Array* a = top->if_array()) {
    a->push_back(std::move(v));
    return &a->back();
  }
  return &top->as_object().insert_or_assign(std::move(key_), std::move(v));
}

void append_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
  case Value::Kind::null: out += "null"; return;
  case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
  case Value::Kind::number: append_number(out, v.as_number()); return;
  case Value::Kind::string: append_escaped(out, v.as_string()); return;
  case Value::Kind::array: {
    out.push_back('[');
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      append_compact(out, a[i]);
    }
    out.push_back(']');
    return;
  }
  case Value::Kind::object: {
    out.push_back('{');
    const auto& o = v.as_object();
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i) out.push_back(',');
      append_escaped(out, o[i].first);
      out.push_back(':');
      append_compact(out, o[i].second);
    }
    out.push_back('}');
    return;
  }
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_compact_line_safe(const Value& v) {
  std::string out = to_compact(v);
  make_line_safe(out);
  return out;
}

void make_line_safe(std::string& text) {
  // C2 and E2 are lead bytes, so a match is always a whole character.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto needs = [&](std::size_t i) {
    if (at(i) == 0x7F) return true;
    if (at(i) == 0xC2) return i + 1 < text.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F;
    return at(i) == 0xE2 && i + 2 < text.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9);
  };
  std::size_t i = 0;
  while (i < text.size() && !needs(i)) ++i;
  if (i == text.size()) return;
  constexpr char hex[] = "0123456789abcdef";
  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    if (!needs(i)) {
      out.push_back(text[i++]);
      continue;
    }
    const unsigned lead = at(i);
    const unsigned code = lead == 0x7F ? 0x7Fu : lead == 0xC2 ? at(i + 1) : 0x2000u | (at(i + 2) - 0x80u);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 0xF]);
    i += lead == 0x7F ? 1 : lead == 0xC2 ? 2 : 3;
  }
  text = std::move(out);
}

std::string to_indented(const Value& v) {
  std::string out;
  IndentedWriter w(out);
  write_value(w, v);
  return out;
}

}  // namespace kit::json
