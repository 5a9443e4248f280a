#include "kit/json/writer.h"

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

// The index of the first byte at or after `i` that needs escaping (a quote,
// a backslash or a control character), or s.size(). Long strings are
// mostly plain (base64 images, page text), so this runs 16 bytes a step.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (true) {
    const std::size_t end = plain_run_end(s, i);
    out.append(s.data() + i, end - i);
    if (end == s.size()) break;
    const auto c = static_cast<unsigned char>(s[end]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i = end + 1;
  }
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

std::string to_indented(const Value& v) {
  std::string out;
  IndentedWriter w(out);
  write_value(w, v);
  return out;
}

}  // namespace kit::json
